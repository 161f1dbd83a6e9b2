// Test clock: time moves only when a test advances it or a reply waits on it. A wait on a
// future that is not ready advances the clock by the waited time (at least 1 ms, as real time
// would pass) instead of sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

#include "framework/bus/ReplyClock.h"

namespace Ostrand::testing {

class FakeReplyClock : public ReplyClock {
public:
    explicit FakeReplyClock(ULONGLONG start = 5000) : now_(start) {}

    ULONGLONG nowMilliseconds() override { return now_.load(); }

    bool waitForReady(ReplyFuture& future, ULONGLONG milliseconds) override {
        ++waits_;
        if (onWait) {
            onWait(now_.load());
        }
        if (future.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
            return true;
        }
        now_ += milliseconds > 0 ? milliseconds : 1;
        return future.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
    }

    void advance(ULONGLONG milliseconds) { now_ += milliseconds; }
    int waits() const { return waits_.load(); }

    // Runs at the start of every wait, with the time then; a test can settle the future here.
    std::function<void(ULONGLONG)> onWait;

private:
    std::atomic<ULONGLONG> now_;
    std::atomic<int> waits_{0};
};

// A monotonic clock that a test sets by hand.
class FakeMonotonicClock : public MonotonicClock {
public:
    explicit FakeMonotonicClock(ULONGLONG start = 0) : now_(start) {}
    ULONGLONG nowMilliseconds() override { return now_.load(); }
    void set(ULONGLONG now) { now_ = now; }
    void advance(ULONGLONG milliseconds) { now_ += milliseconds; }

private:
    std::atomic<ULONGLONG> now_;
};

}  // namespace Ostrand::testing
