/*
 * Times a named stretch of work on the given clock, or on the system clock when none is given. It
 * logs start, end and elapsed time once, from stop() or from the destructor.
 */
#include "framework/performance/PerfTimer.h"

#include "diagnostics/ETWLogging.h"
#include "framework/Guard.h"

namespace Ostrand::internal {

PerfTimer::PerfTimer(std::u16string name, std::shared_ptr<Ambertide::Clock> clock)
    : name_(std::move(name)), clock_(clock ? std::move(clock) : Ambertide::SystemClock()) {
    start_ = clock_->InterruptTime();
}

PerfTimer::~PerfTimer() {
    // Runs while an exception may be unwinding: the log line must not throw out of here.
    guardedCall(u"Ostrand::internal::PerfTimer::~PerfTimer", [&]() -> ModuleStatus {
        stop();
        return MODULE_STATUS_SUCCESS;
    });
    name_.clear();
}

void PerfTimer::stop() {
    // stopped_ makes the log line one-shot, so an explicit stop() followed by destruction logs
    // only once.
    if (stopped_) {
        return;
    }
    stopped_ = true;
    const ULONGLONG end = clock_->InterruptTime();
    ZEL_LOG(ETWLogging::LevelNormal, u"Ostrand::internal::PerfTimer::stop",
            u"M12NPerfTimer|%ls|%lld|%lld|%lld", name_, static_cast<LONGLONG>(start_),
            static_cast<LONGLONG>(end), static_cast<LONGLONG>(end - start_));
}

}  // namespace Ostrand::internal
