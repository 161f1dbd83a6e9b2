// An error report of an outside caller, sent as "Exception" telemetry on a worker thread of its
// own while the caller's thread waits in slices and keeps its window messages moving.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <windows.h>

#include "diagnostics/telemetry/TelemetryReporter.h"
#include "platformclient/MarlClientAPI.h"

namespace ZelLog {

// The report's arguments as owned values (a null text is empty); it belongs to the worker.
struct TraceRecord {
    INT32 line = 0;
    INT32 errorCode = 0;
    std::u16string component;
    std::u16string methodName;
    std::u16string errorId;
    std::u16string severity;
    std::u16string additionalInfo;
};

TraceRecord MakeTraceRecord(LPCWSTR component, LPCWSTR methodName, INT32 line, INT32 errorCode,
                            LPCWSTR errorId, LPCWSTR severity, LPCWSTR additionalInfo);

// The six entries of the error event.
Ostrand::TelemetryEventData BuildErrorEvent(const TraceRecord& record);

using MarlClientFactory = std::function<std::shared_ptr<Ostrand::MarlClientAPI>()>;

// The worker's job: a COM apartment of its own, the service platform's client, the event.
// Every failure only means that nothing is sent.
void ReportTrace(const TraceRecord& record, const MarlClientFactory& createClient);

// Takes every pending message of the calling thread and dispatches it.
void PumpWindowMessages();

inline constexpr DWORD kSliceMilliseconds = 250;
inline constexpr DWORD kMaxSlices = 10000;

struct TraceSeams {
    // The worker's body, run on the worker thread with the worker's own record.
    std::function<void(const TraceRecord&)> report;
    // One slice of the wait: the wait's answer for the worker's thread handle.
    std::function<DWORD(HANDLE thread, DWORD milliseconds)> waitSlice;
    // Run after every slice that ended without the worker having finished.
    std::function<void()> pumpMessages;
};

// The process's own: the service platform's client, WaitForSingleObject, PumpWindowMessages.
TraceSeams DefaultTraceSeams();

// Starts the worker with the record and waits for it: at most kMaxSlices slices, pumping after
// each unfinished one. A worker still running after the limit goes on alone with its record.
void RunTrace(TraceRecord record, const TraceSeams& seams);

}  // namespace ZelLog
