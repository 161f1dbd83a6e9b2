// A clock for tests: its tick count moves only when the test calls Advance, so sleeps and timed
// waits of the code under test end when the test says, never after real time. A test can wait
// until a number of threads block in the clock (to know the code reached its sleep or wait),
// read the lengths those threads asked for, and release every waiting thread at the end.
//
// For code that sleeps or waits on the test's own thread, AdvanceOnWait makes every wait pass at
// once instead, moving the clock on by the time waited, as real time would pass.
//
// The interrupt time reads the same count as the tick count. The wall clock starts at a fixed
// time (SetUnixSeconds, SetLocalTime) and moves with Advance; the fake's local time is UTC.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/time/Clock.h"

namespace Ambertide::testing {

class FakeClock final : public Clock {
public:
    // What a blocked thread asked for.
    enum class WaitKind { Sleep, Event, Outside };
    struct Wait {
        WaitKind kind;
        ULONGLONG milliseconds;  // INFINITE for an event wait without a limit
    };

    // Seconds since 1970 the wall clock starts at: 2023-11-14 22:13:20 UTC.
    static constexpr ULONGLONG kDefaultUnixSeconds = 1700000000;

    explicit FakeClock(ULONGLONG start = 1000000) : state_(std::make_shared<State>()) {
        state_->now = start;
        state_->wallAtSet = kDefaultUnixSeconds * 1000;
        state_->tickAtSet = start;
    }
    // A shared clock whose waits pass at once (AdvanceOnWait).
    static std::shared_ptr<FakeClock> AdvancingOnWait(ULONGLONG start = 1000000) {
        auto clock = std::make_shared<FakeClock>(start);
        clock->AdvanceOnWait();
        return clock;
    }

    // Waits still blocked end as released: a test that forgets to release them cannot hang
    // its threads' shutdown.
    ~FakeClock() override { ReleaseAll(); }

    // Runs on the waiting thread at the start of every sleep and wait, polls included, before
    // the wait looks at its event or future; a test can settle what is waited for here.
    std::function<void(const Wait&)> onWait;

    // Runs on the reading thread at every read of the tick count (the interrupt time's too),
    // before it reads; a test can move the clock on here, or learn how far the code got.
    std::function<void()> onRead;

    ULONGLONG TickCount() override {
        if (onRead) {
            onRead();
        }
        std::lock_guard lock(state_->mutex);
        return state_->now;
    }

    ULONGLONG InterruptTime() override { return TickCount(); }

    ULONGLONG UnixSeconds() override {
        std::lock_guard lock(state_->mutex);
        return WallMilliseconds() / 1000;
    }

    SYSTEMTIME LocalTime() override {
        using namespace std::chrono;
        ULONGLONG wall = 0;
        {
            std::lock_guard lock(state_->mutex);
            wall = WallMilliseconds();
        }
        const sys_days day{days(wall / 86400000)};
        const year_month_day date{day};
        const ULONGLONG ofDay = wall % 86400000;
        SYSTEMTIME time{};
        time.wYear = static_cast<WORD>(int(date.year()));
        time.wMonth = static_cast<WORD>(unsigned(date.month()));
        time.wDayOfWeek = static_cast<WORD>(weekday(day).c_encoding());
        time.wDay = static_cast<WORD>(unsigned(date.day()));
        time.wHour = static_cast<WORD>(ofDay / 3600000);
        time.wMinute = static_cast<WORD>(ofDay / 60000 % 60);
        time.wSecond = static_cast<WORD>(ofDay / 1000 % 60);
        time.wMilliseconds = static_cast<WORD>(ofDay % 1000);
        return time;
    }

    // Sets the wall clock; it moves on from there with Advance.
    void SetUnixSeconds(ULONGLONG seconds) { SetWall(seconds * 1000); }
    void SetLocalTime(const SYSTEMTIME& time) {
        using namespace std::chrono;
        const sys_days day{year(time.wYear) / month(time.wMonth) / time.wDay};
        const ULONGLONG wall = ULONGLONG(day.time_since_epoch().count()) * 86400000 +
                               time.wHour * 3600000ull + time.wMinute * 60000ull +
                               time.wSecond * 1000ull + time.wMilliseconds;
        SetWall(wall);
    }

    void Sleep(DWORD milliseconds) override {
        const Wait wait{WaitKind::Sleep, milliseconds};
        RunHook(wait);
        std::unique_lock lock(state_->mutex);
        if (state_->advanceOnWait) {
            Pass(lock, wait, milliseconds);
            return;
        }
        const ULONGLONG deadline = state_->now + milliseconds;
        Block(lock, wait, [&] { return state_->now >= deadline; });
    }

    std::unique_ptr<ClockEvent> CreateEvent() override { return std::make_unique<Event>(state_); }

    bool WaitForEvent(ClockEvent& event, DWORD milliseconds) override {
        auto* own = dynamic_cast<Event*>(&event);
        if (own == nullptr || own->state_ != state_) {
            return false;
        }
        const Wait wait{WaitKind::Event, milliseconds};
        RunHook(wait);
        std::unique_lock lock(state_->mutex);
        const bool limited = milliseconds != INFINITE;
        if (state_->advanceOnWait && limited && !own->set_) {
            Pass(lock, wait, std::max<ULONGLONG>(milliseconds, 1));
        } else {
            const ULONGLONG deadline = state_->now + milliseconds;
            Block(lock, wait, [&] { return own->set_ || (limited && state_->now >= deadline); });
        }
        const bool set = own->set_;
        own->set_ = false;
        return set;
    }

    // Blocking: ends when the test has advanced the clock far enough (or released it), and then
    // reports whether the waitable was settled meanwhile.
    bool WaitFor(ClockWaitable& waitable, ULONGLONG milliseconds) override {
        constexpr std::chrono::milliseconds kLook{0};
        const Wait wait{WaitKind::Outside, milliseconds};
        RunHook(wait);
        if (waitable.WaitReal(kLook)) {
            return true;
        }
        std::unique_lock lock(state_->mutex);
        if (state_->advanceOnWait) {
            const ULONGLONG grace = static_cast<ULONGLONG>(state_->outsideGrace.count());
            if (grace > 0) {
                lock.unlock();
                if (waitable.WaitReal(std::chrono::milliseconds(std::min(milliseconds, grace)))) {
                    return true;
                }
                lock.lock();
            }
            Pass(lock, wait, std::max<ULONGLONG>(milliseconds, 1));
        } else {
            const ULONGLONG deadline =
                milliseconds > ~0ull - state_->now ? ~0ull : state_->now + milliseconds;
            Block(lock, wait, [&] { return state_->now >= deadline; });
        }
        lock.unlock();
        return waitable.WaitReal(kLook);
    }

    // Moves the tick count on and ends the sleeps and waits whose time has come.
    void Advance(ULONGLONG milliseconds) {
        {
            std::lock_guard lock(state_->mutex);
            state_->now += milliseconds;
        }
        state_->changed.notify_all();
    }

    // From now on a sleep or a limited wait does not block: unless what it waits for is there,
    // it moves the clock on by its length (at least 1 ms, as real time would pass) and returns.
    // A wait for something outside the clock (a reply's future) first waits up to
    // `outsideGrace` of real time for it: for tests whose answers come from real processes.
    void AdvanceOnWait(std::chrono::milliseconds outsideGrace = std::chrono::milliseconds(0)) {
        std::lock_guard lock(state_->mutex);
        state_->advanceOnWait = true;
        state_->outsideGrace = outsideGrace;
    }

    // Ends every sleep and wait now and later at once (a wait for an event then reports the
    // event only when it is set).
    void ReleaseAll() {
        {
            std::lock_guard lock(state_->mutex);
            state_->released = true;
        }
        state_->changed.notify_all();
    }

    // Waits (in real time, at most `limit`) until `count` threads are blocked in the clock;
    // false when they did not get there.
    bool WaitForBlocked(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, limit, [&] { return state_->blocked >= count; });
    }

    // Threads blocked in the clock now.
    size_t Blocked() {
        std::lock_guard lock(state_->mutex);
        return state_->blocked;
    }

    // Every sleep and wait asked for so far, oldest first; polls (0 ms) are left out.
    std::vector<Wait> Waits() {
        std::lock_guard lock(state_->mutex);
        return state_->waits;
    }

    // The lengths of the sleeps asked for so far, oldest first (polls left out).
    std::vector<DWORD> Sleeps() {
        std::vector<DWORD> sleeps;
        for (const Wait& wait : Waits()) {
            if (wait.kind == WaitKind::Sleep) {
                sleeps.push_back(static_cast<DWORD>(wait.milliseconds));
            }
        }
        return sleeps;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        ULONGLONG now = 0;
        ULONGLONG wallAtSet = 0;  // Unix milliseconds when the tick count was tickAtSet
        ULONGLONG tickAtSet = 0;
        size_t blocked = 0;
        bool released = false;
        bool advanceOnWait = false;
        std::chrono::milliseconds outsideGrace{0};
        std::vector<Wait> waits;
    };

    class Event final : public ClockEvent {
    public:
        explicit Event(std::shared_ptr<State> state) : state_(std::move(state)) {}
        void Set() override {
            {
                std::lock_guard lock(state_->mutex);
                set_ = true;
            }
            state_->changed.notify_all();
        }

    private:
        friend class FakeClock;
        std::shared_ptr<State> state_;
        bool set_ = false;  // guarded by the state's mutex
    };

    // Needs the state's mutex.
    ULONGLONG WallMilliseconds() const {
        return state_->wallAtSet + (state_->now - state_->tickAtSet);
    }

    void SetWall(ULONGLONG unixMilliseconds) {
        std::lock_guard lock(state_->mutex);
        state_->wallAtSet = unixMilliseconds;
        state_->tickAtSet = state_->now;
    }

    void RunHook(const Wait& wait) {
        // A copy: the hook may replace itself.
        const auto hook = onWait;
        if (hook) {
            hook(wait);
        }
    }

    // A wait that passes at once, moving the clock on by `length`.
    void Pass(std::unique_lock<std::mutex>& lock, const Wait& wait, ULONGLONG length) {
        if (wait.milliseconds != 0) {
            state_->waits.push_back(wait);
        }
        state_->now += length;
        lock.unlock();
        state_->changed.notify_all();
        lock.lock();
    }

    template <typename Done>
    void Block(std::unique_lock<std::mutex>& lock, Wait wait, Done done) {
        if (wait.milliseconds == 0) {
            return;  // a poll: nothing to wait for, and nothing a test counts
        }
        state_->waits.push_back(wait);
        ++state_->blocked;
        state_->changed.notify_all();
        state_->changed.wait(lock, [&] { return state_->released || done(); });
        --state_->blocked;
        state_->changed.notify_all();
    }

    std::shared_ptr<State> state_;
};

}  // namespace Ambertide::testing
