// The clock seam of the system: a monotonic millisecond tick count, the unbiased interrupt time,
// the wall clock (UTC seconds and the local time of day), sleeping, and waiting for an event or
// for something settled outside the clock (a std::future) until a deadline. Code that reads the
// time, or counts, sleeps or waits in seconds and minutes, takes a Clock, so tests can run it
// under a fake clock they advance by hand (foundation/time/testing/FakeClock.h) instead of
// waiting for real.
#pragma once

#include <chrono>
#include <future>
#include <memory>

#include <windows.h>

namespace Ambertide {

// An auto-reset event made by a clock and waited for through that clock: Set wakes one wait
// (or the next one, when nobody waits) and the wait consumes it.
class ClockEvent {
public:
    virtual ~ClockEvent() = default;
    virtual void Set() = 0;
};

// Something another party settles (a reply's std::future), waited for through a clock.
class ClockWaitable {
public:
    virtual ~ClockWaitable() = default;
    // True when it is settled, waiting at most `wait` of real time for it (0: only looks).
    virtual bool WaitReal(std::chrono::milliseconds wait) = 0;
};

class Clock {
public:
    virtual ~Clock() = default;

    // Milliseconds since the system started (GetTickCount64); never goes back.
    virtual ULONGLONG TickCount() = 0;

    // QueryUnbiasedInterruptTime in milliseconds, the remainder dropped: a monotonic count that
    // does not advance while the machine sleeps; 0 when it cannot be read.
    virtual ULONGLONG InterruptTime() = 0;

    // The wall clock: seconds since 1970-01-01 UTC.
    virtual ULONGLONG UnixSeconds() = 0;

    // The wall clock as local time of day (GetLocalTime).
    virtual SYSTEMTIME LocalTime() = 0;

    // Sleeps for the given time.
    virtual void Sleep(DWORD milliseconds) = 0;

    // A new unsignalled event; none when it cannot be made (the thread's last error says why).
    virtual std::unique_ptr<ClockEvent> CreateEvent() = 0;

    // Waits for `event` (made by this clock) at most `milliseconds` (INFINITE: without a
    // limit). True when the event was set (and is reset again), false when the time ran out or
    // the wait failed.
    virtual bool WaitForEvent(ClockEvent& event, DWORD milliseconds) = 0;

    // Waits for `waitable` at most `milliseconds`; true when it is settled.
    virtual bool WaitFor(ClockWaitable& waitable, ULONGLONG milliseconds) = 0;

    // Waits for `event` until the tick count reaches `deadline`; a deadline already passed
    // still takes an event that is set.
    bool WaitUntil(ClockEvent& event, ULONGLONG deadline);

    // Waits for `future` at most `milliseconds`; true when it is ready.
    template <typename T>
    bool WaitForFuture(std::future<T>& future, ULONGLONG milliseconds) {
        FutureWaitable<T> waitable(future);
        return WaitFor(waitable, milliseconds);
    }

private:
    template <typename T>
    class FutureWaitable final : public ClockWaitable {
    public:
        explicit FutureWaitable(std::future<T>& future) : future_(future) {}
        bool WaitReal(std::chrono::milliseconds wait) override {
            return future_.wait_for(wait) == std::future_status::ready;
        }

    private:
        std::future<T>& future_;
    };
};

// The machine's clock over the Windows layer: GetTickCount64, QueryUnbiasedInterruptTime, the
// system and local time, Sleep, and Win32 auto-reset events with WaitForSingleObject. Shared
// and stateless.
std::shared_ptr<Clock> SystemClock();

}  // namespace Ambertide
