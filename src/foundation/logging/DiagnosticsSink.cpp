/*
 * Lets the process install one diagnostics sink that takes over system-log and exception reports.
 * With no sink, both fall back to CLogger: levels at or above SystemLogError become errors, and
 * lower levels become information.
 */
#include "foundation/logging/DiagnosticsSink.h"

#include <atomic>

#include "foundation/logging/CLogger.h"

namespace Ambertide {
namespace {

std::atomic<const DiagnosticsSink*> g_sink{nullptr};

}  // namespace

const DiagnosticsSink* SetDiagnosticsSink(const DiagnosticsSink* sink) {
    // Returns the sink it replaced so a caller can restore it; null returns reporting to the
    // CLogger fallback.
    return g_sink.exchange(sink);
}

bool SystemLogEnabled(DWORD level) {
    const DiagnosticsSink* sink = g_sink.load();
    // With no sink installed, every level counts as enabled.
    return sink == nullptr || sink->logEnabled(level);
}

void SystemLogArgs(DWORD level, LPCWSTR file, LPCWSTR function, int line, LPCWSTR format,
                   std::span<const text::FormatArg> args) {
    if (const DiagnosticsSink* sink = g_sink.load()) {
        sink->log(level, file, function, line, format, args);
        return;
    }
    CLogger::ReportArgs(level >= SystemLogError ? LOG_LEVEL_ERROR : LOG_LEVEL_INFO, file, function,
                        static_cast<DWORD>(line), format, args);
}

void ReportException(LPCWSTR file, LPCWSTR function, int line, LPCWSTR errorId, LPCWSTR severity,
                     const std::u16string& message) {
    if (const DiagnosticsSink* sink = g_sink.load()) {
        sink->reportException(file, function, line, errorId, severity, message);
        return;
    }
    // The message is passed as a "%s" argument, so its percent signs are not read as format codes;
    // the error id and severity are left out.
    CLogger::Report(LOG_LEVEL_ERROR, file, function, static_cast<DWORD>(line), u"%s", message);
}

}  // namespace Ambertide
