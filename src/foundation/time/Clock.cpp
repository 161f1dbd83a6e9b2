/*
 * Implements the clock over the Windows layer, with each virtual call forwarding to one Win32
 * function. Events are auto-reset Win32 events whose handle is owned by SystemClockEvent.
 * WaitForEvent accepts only events of that type. WaitUntil, shared by every Clock, turns a
 * tick-count deadline into a bounded WaitForEvent call. SystemClock hands out one shared instance.
 */
#include "foundation/time/Clock.h"

#include <algorithm>
#include <chrono>

#include "foundation/com/UniqueHandle.h"

namespace Ambertide {
namespace {

// A Win32 auto-reset event, closed with the object.
class SystemClockEvent final : public ClockEvent {
public:
    explicit SystemClockEvent(HANDLE handle) : handle_(handle) {}

    void Set() override { SetEvent(handle_.Get()); }
    HANDLE handle() const { return handle_.Get(); }

private:
    UniqueHandle<> handle_;
};

class SystemClockImpl final : public Clock {
public:
    ULONGLONG TickCount() override { return GetTickCount64(); }

    ULONGLONG InterruptTime() override {
        ULONGLONG now = 0;
        if (!QueryUnbiasedInterruptTime(&now)) {
            return 0;
        }
        // The interrupt time counts 100-ns units, so dividing by 10000 gives milliseconds; for
        // example, 123456789 becomes 12345.
        return now / 10000;
    }

    ULONGLONG UnixSeconds() override {
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        return static_cast<ULONGLONG>(
            std::chrono::duration_cast<std::chrono::seconds>(since).count());
    }

    SYSTEMTIME LocalTime() override {
        SYSTEMTIME now{};
        GetLocalTime(&now);
        return now;
    }

    void Sleep(DWORD milliseconds) override { ::Sleep(milliseconds); }

    std::unique_ptr<ClockEvent> CreateEvent() override {
        HANDLE handle = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (handle == nullptr) {
            return nullptr;
        }
        return std::make_unique<SystemClockEvent>(handle);
    }

    bool WaitForEvent(ClockEvent& event, DWORD milliseconds) override {
        // An event made by a different clock is refused with ERROR_INVALID_HANDLE instead of being
        // waited on.
        auto* own = dynamic_cast<SystemClockEvent*>(&event);
        if (own == nullptr) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        // A timeout and a failed wait both give false.
        return WaitForSingleObject(own->handle(), milliseconds) == WAIT_OBJECT_0;
    }

    bool WaitFor(ClockWaitable& waitable, ULONGLONG milliseconds) override {
        // Longer waits are cut to about a century, so a deadline computed from the steady clock
        // cannot overflow.
        constexpr ULONGLONG kLongest = 100ull * 365 * 24 * 3600 * 1000;
        return waitable.WaitReal(std::chrono::milliseconds(std::min(milliseconds, kLongest)));
    }
};

}  // namespace

bool Clock::WaitUntil(ClockEvent& event, ULONGLONG deadline) {
    const ULONGLONG now = TickCount();
    // INFINITE is the one 32-bit value a finite wait may not use.
    const ULONGLONG left = deadline > now ? deadline - now : 0;
    // For example, with deadline 5000 and now 7000, left is 0 and the wait only polls; a remainder
    // above 32 bits is capped at INFINITE - 1.
    return WaitForEvent(event, DWORD(std::min<ULONGLONG>(left, INFINITE - 1)));
}

std::shared_ptr<Clock> SystemClock() {
    // The object is created once, on first call, and every caller shares it.
    static const std::shared_ptr<Clock> clock = std::make_shared<SystemClockImpl>();
    return clock;
}

}  // namespace Ambertide
