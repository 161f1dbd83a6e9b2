// Reports made on behalf of a sender the process does not trust. Such a sender can make a process
// report as often as it sends: a failure that persists (a policy object that cannot be read, say)
// would add one "Exception" event per message. While a LimitedReports scope is active on a thread,
// a report made there (the same component, method, line and text) goes out at most once per
// window; the ones held back are still logged and are counted, and the next one that goes out
// says how many were held back. Reports made outside such a scope always go out.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/time/Clock.h"

namespace ExceptionReporting {

inline constexpr std::chrono::milliseconds kRepeatWindow = std::chrono::minutes(1);
// At most this many different reports are remembered; while every place is taken by one sent
// within its window, a new one is held back too (and counted with the next one that goes out).
inline constexpr size_t kRememberedReports = 256;

class LimitedReports {
public:
    // Limits this thread's reports while it lives, when `active`.
    explicit LimitedReports(bool active);
    ~LimitedReports();
    LimitedReports(const LimitedReports&) = delete;
    LimitedReports& operator=(const LimitedReports&) = delete;

private:
    bool active_;
};

// Replaces the clock the window is measured with (the system clock when null) and forgets the
// reports sent so far; the previous clock.
std::shared_ptr<Ambertide::Clock> SetReportLimitClock(std::shared_ptr<Ambertide::Clock> clock);

namespace internal {

struct Admission {
    bool send = true;
    uint64_t heldBack = 0;  // reports like it held back since the last one sent
};
// Whether the report (identified by key) made on this thread goes out now.
Admission AdmitReport(const std::u16string& key);

}  // namespace internal
}  // namespace ExceptionReporting
