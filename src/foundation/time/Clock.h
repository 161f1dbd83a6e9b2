// The clock seam of the system: a monotonic millisecond tick count, sleeping, and waiting for an
// event until a deadline. Code that counts, sleeps or waits in seconds and minutes takes a
// Clock, so tests can run it under a fake clock they advance by hand
// (foundation/time/testing/FakeClock.h) instead of waiting for real.
#pragma once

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

class Clock {
public:
    virtual ~Clock() = default;

    // Milliseconds since the system started (GetTickCount64); never goes back.
    virtual ULONGLONG TickCount() = 0;

    // Sleeps for the given time.
    virtual void Sleep(DWORD milliseconds) = 0;

    // A new unsignalled event; none when it cannot be made (the thread's last error says why).
    virtual std::unique_ptr<ClockEvent> CreateEvent() = 0;

    // Waits for `event` (made by this clock) at most `milliseconds` (INFINITE: without a
    // limit). True when the event was set (and is reset again), false when the time ran out or
    // the wait failed.
    virtual bool WaitForEvent(ClockEvent& event, DWORD milliseconds) = 0;

    // Waits for `event` until the tick count reaches `deadline`; a deadline already passed
    // still takes an event that is set.
    bool WaitUntil(ClockEvent& event, ULONGLONG deadline);
};

// The machine's clock over the Windows layer: GetTickCount64, Sleep, and Win32 auto-reset
// events with WaitForSingleObject. Shared and stateless.
std::shared_ptr<Clock> SystemClock();

}  // namespace Ambertide
