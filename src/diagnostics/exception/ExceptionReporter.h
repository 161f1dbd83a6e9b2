// The work behind LogException (diagnostics/exception/QnException.h): log the caller's message at
// level 4 and send it as an "Exception" telemetry event to the service platform, inside a COM scope
// of its own. The Marl client and the registry object (for the product version) are made per report
// through a process-wide factory, which tests replace.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>

#include <windows.h>

#include "foundation/text/WideFormat.h"
#include "foundation/registry/QnRegAPI.h"
#include "platformclient/MarlClientAPI.h"

namespace ExceptionReporting {

struct ReportFactories {
    std::function<std::shared_ptr<Ostrand::MarlClientAPI>()> createMarlClient;
    // The registry the product version ("Version" under HKLM Software\Quillon\ZEL) is read from.
    std::function<std::shared_ptr<Ostrand::QnRegAPI>()> createRegistry;
};

// Replaces the factories (an empty member restores its default); returns the previous ones.
ReportFactories SetReportFactories(ReportFactories factories);

// One report. headerLine is the line of the reporting header, which the level-4 log line
// carries together with the header's file name and the function name "LogException".
void Report(LPCWSTR file, LPCWSTR function, int line, LPCWSTR errorId, LPCWSTR severity,
            int headerLine, LPCWSTR format, std::span<const Ambertide::text::FormatArg> args);

}  // namespace ExceptionReporting
