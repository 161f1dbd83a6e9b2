/*
 * Sends one error event to the service platform on a worker thread, while the caller waits in
 * slices and keeps its window messages flowing. MakeTraceRecord copies the C strings into a
 * TraceRecord, and RunTrace hands a heap job holding that record to a new thread. The thread runs
 * the report seam, which by default initialises COM, creates and initialises a platform client and
 * reports the event BuildErrorEvent builds. The seams let tests replace the report, the wait and
 * the message pump.
 */
#include "libs/logging/trace/TraceReport.h"

#include <objbase.h>
#include <winuser.h>
#include <zelcrt.h>

#include "diagnostics/names/ZelConstants.h"
#include "foundation/com/UniqueHandle.h"
#include "zelguard.h"

namespace ZelLog {
namespace {

// A null string counts as empty, as zellog.h promises for Trace.
std::u16string Text(LPCWSTR text) {
    return text != nullptr ? std::u16string(text) : std::u16string();
}

// What the worker thread owns: its record and what it does with it.
struct WorkerJob {
    TraceRecord record;
    std::function<void(const TraceRecord&)> report;
};

unsigned WINAPI TraceThreadProc(void* argument) {
    // Takes ownership back, so the job is freed when the thread ends, even if the report escapes.
    std::unique_ptr<WorkerJob> job(static_cast<WorkerJob*>(argument));
    zel::GuardWith(
        [&] {
            job->report(job->record);
            return 0;
        },
        [](zel::Escape, const char*) { return 0; });
    return 0;
}

}  // namespace

TraceRecord MakeTraceRecord(LPCWSTR component, LPCWSTR methodName, INT32 line, INT32 errorCode,
                            LPCWSTR errorId, LPCWSTR severity, LPCWSTR additionalInfo) {
    return TraceRecord{.line = line,
                       .errorCode = errorCode,
                       .component = Text(component),
                       .methodName = Text(methodName),
                       .errorId = Text(errorId),
                       .severity = Text(severity),
                       .additionalInfo = Text(additionalInfo)};
}

Ostrand::TelemetryEventData BuildErrorEvent(const TraceRecord& record) {
    const auto number = [](INT32 value) {
        // The digits and sign are ASCII, so widening each char to char16_t is exact.
        const std::string digits = std::to_string(value);
        return std::u16string(digits.begin(), digits.end());
    };
    Ostrand::TelemetryEventData event;
    event[u"ErrorId"] = record.errorId;
    event[u"Severity"] = record.severity;
    event[u"Component"] = record.component;
    event[u"MethodName"] = record.methodName;
    event[u"AppDomainName"] = u"ZEL";
    event[u"AdditionalInfo"] = record.additionalInfo + u" Line: " + number(record.line) +
                               u" Error: " + number(record.errorCode);
    return event;
}

void ReportTrace(const TraceRecord& record, const MarlClientFactory& createClient) {
    // Apartment-threaded COM on the worker thread; if that fails nothing is reported and nothing
    // is uninitialised.
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        return;
    }
    {
        // A missing factory or a failed Initialize skips the report; the client's scope closes
        // before CoUninitialize, so it is released while COM is still up.
        std::shared_ptr<Ostrand::MarlClientAPI> client = createClient ? createClient() : nullptr;
        if (client && SUCCEEDED(client->Initialize())) {
            Ostrand::TelemetryReporter reporter(client,
                                                Messaging::Constants::kMessagingApplicationId);
            reporter.ReportException(BuildErrorEvent(record));
        }
    }
    CoUninitialize();
}

// Drains every queued message for the calling thread without blocking.
void PumpWindowMessages() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

TraceSeams DefaultTraceSeams() {
    return TraceSeams{
        .report =
            [](const TraceRecord& record) {
                ReportTrace(record, [] { return Ostrand::MarlClientAPI::Create(); });
            },
        .waitSlice = [](HANDLE thread,
                        DWORD milliseconds) { return WaitForSingleObject(thread, milliseconds); },
        .pumpMessages = PumpWindowMessages,
    };
}

void RunTrace(TraceRecord record, const TraceSeams& seams) {
    auto job = std::make_unique<WorkerJob>(WorkerJob{std::move(record), seams.report});
    // _beginthreadex rather than CreateThread, so the C runtime is set up for the new thread.
    const uintptr_t started = _beginthreadex(nullptr, 0, TraceThreadProc, job.get(), 0, nullptr);
    if (started == 0) {
        return;  // the job is freed here
    }
    job.release();  // the worker owns it now
    // The handle closes when RunTrace returns; closing it does not stop the worker.
    const Ambertide::UniqueHandle<> thread(reinterpret_cast<HANDLE>(started));
    // The caller waits at most kMaxSlices slices of kSliceMilliseconds each; after that it returns
    // while the worker runs on with its job.
    for (DWORD slice = 0; slice < kMaxSlices; ++slice) {
        if (seams.waitSlice(thread.Get(), kSliceMilliseconds) != WAIT_TIMEOUT) {
            break;  // ended (or the wait itself failed: waiting on would not end either)
        }
        // Pumping between slices keeps the calling thread's windows responsive during the wait.
        seams.pumpMessages();
    }
}

}  // namespace ZelLog
