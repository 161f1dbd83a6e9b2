/*
 * Carries out one exception report. It logs the caller's message, asks the report limit whether
 * this report may go out, then builds an "Exception" telemetry event and sends it. The client and
 * registry object come from the current factories. The factories live in a function-local static
 * guarded by g_lock. Readers copy them under the lock and call them outside it, so
 * SetReportFactories never changes the factories a report is using.
 */
#include "diagnostics/exception/ExceptionReporter.h"

#include <mutex>

#include "diagnostics/exception/AutoCOMController.h"
#include "diagnostics/names/ZelConstants.h"
#include "diagnostics/ETWLogging.h"
#include "diagnostics/exception/ProductVersion.h"
#include "diagnostics/exception/ReportLimit.h"
#include "diagnostics/telemetry/TelemetryReporter.h"

namespace ExceptionReporting {

namespace {

constexpr char16_t kHeaderFile[] = u"QnException";
constexpr char16_t kFunction[] = u"LogException";
constexpr size_t kMessageChars = 2080;
constexpr size_t kSuffixChars = 260;

ReportFactories Defaults() {
    return {[] { return Ostrand::MarlClientAPI::Create(); },
            [] { return std::make_shared<Ostrand::QnRegAPI>(); }};
}

std::mutex g_lock;
ReportFactories& Factories() {
    static ReportFactories factories = Defaults();
    return factories;
}

ReportFactories CurrentFactories() {
    std::lock_guard<std::mutex> guard(g_lock);
    return Factories();
}

}  // namespace

// Empty members are filled from Defaults() before the lock is taken. After the swap, `factories`
// holds the previous set, which is returned.
ReportFactories SetReportFactories(ReportFactories factories) {
    ReportFactories defaults = Defaults();
    if (!factories.createMarlClient) {
        factories.createMarlClient = std::move(defaults.createMarlClient);
    }
    if (!factories.createRegistry) {
        factories.createRegistry = std::move(defaults.createRegistry);
    }
    std::lock_guard<std::mutex> guard(g_lock);
    std::swap(Factories(), factories);
    return factories;
}

void Report(LPCWSTR file, LPCWSTR function, int line, LPCWSTR errorId, LPCWSTR severity,
            int headerLine, LPCWSTR format, std::span<const Ambertide::text::FormatArg> args) {
    // COM stays initialised on this thread until Report returns, which covers client creation,
    // Initialize and the send.
    AutoCOMController com;

    char16_t message[kMessageChars];
    Ambertide::text::FormatToBuffer(message, kMessageChars, format != nullptr ? format : u"", args);
    char16_t lineSuffix[kSuffixChars];
    char16_t errorSuffix[kSuffixChars];
    Ambertide::text::FormatTo(lineSuffix, kSuffixChars, u" ;Line Number %d", line);
    // The thread's last error is read here, before the logging and admission calls below, which
    // may change it.
    Ambertide::text::FormatTo(errorSuffix, kSuffixChars, u" ;OS Error %d",
                              static_cast<int>(GetLastError()));

    if (ETWLogging::IsLogLevelEnabled(ETWLogging::LevelError)) {
        ETWLogging::LogFormatArgs(ETWLogging::LevelError, kHeaderFile, kFunction, headerLine,
                                  format != nullptr ? format : u"", args);
    }
    // What goes wrong with the report itself is logged, but the failure stays the one reported.
    const ETWLogging::FailureReasonHeld reported;

    const auto text = [](LPCWSTR value) { return std::u16string(value != nullptr ? value : u""); };
    // The limit key joins file, function, line suffix and message with newlines. The same text
    // from another line is therefore a different report.
    const internal::Admission admission = internal::AdmitReport(
        text(file) + u"\n" + text(function) + u"\n" + lineSuffix + u"\n" + message);
    if (!admission.send) {
        return;  // logged above; counted for the next one that goes out
    }

    // This copy is taken under g_lock, so the factory calls below run without holding it.
    const ReportFactories factories = CurrentFactories();
    std::shared_ptr<Ostrand::MarlClientAPI> client = factories.createMarlClient();
    // A null client and a failed Initialize end the report the same way: one error line and no
    // event.
    if (!client || FAILED(client->Initialize())) {
        if (ETWLogging::IsLogLevelEnabled(ETWLogging::LevelError)) {
            ETWLogging::LogMessage(ETWLogging::LevelError, kHeaderFile, kFunction, __LINE__,
                                   u"Failed to Initialize Marl.");
        }
        return;
    }

    Ostrand::TelemetryEventData data(8);
    data.max_load_factor(1.0f);
    data[u"ErrorId"] = text(errorId);
    data[u"Severity"] = text(severity);
    data[u"Component"] = text(file);
    data[u"MethodName"] = text(function);
    const std::shared_ptr<Ostrand::QnRegAPI> registry = factories.createRegistry();
    // For example, a registry "Version" of "1.2" gives "ZEL.1.2"; a null registry object gives
    // "ZEL.0.0".
    data[u"AppDomainName"] = u"ZEL." + (registry ? ReadProductVersion(*registry) : u"0.0");
    data[u"AdditionalInfo"] =
        std::u16string(message) + std::u16string(lineSuffix) + std::u16string(errorSuffix);
    // heldBack counts the reports like this one held back since the last one sent. For example, 3
    // appends " ;Held back 3 time(s) since its last report".
    if (admission.heldBack > 0) {
        char16_t repeated[kSuffixChars];
        Ambertide::text::FormatTo(repeated, kSuffixChars,
                                  u" ;Held back %llu time(s) since its last report",
                                  static_cast<unsigned long long>(admission.heldBack));
        data[u"AdditionalInfo"] += repeated;
    }

    Ostrand::TelemetryReporter reporter(client, Messaging::Constants::kMessagingApplicationId);
    reporter.Report(u"Exception", data);
}

}  // namespace ExceptionReporting
