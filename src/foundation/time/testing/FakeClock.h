// A clock for tests: its tick count moves only when the test calls Advance, so sleeps and timed
// waits of the code under test end when the test says, never after real time. A test can wait
// until a number of threads block in the clock (to know the code reached its sleep or wait),
// read the lengths those threads asked for, and release every waiting thread at the end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/time/Clock.h"

namespace Ambertide::testing {

class FakeClock final : public Clock {
public:
    // What a blocked thread asked for.
    enum class WaitKind { Sleep, Event };
    struct Wait {
        WaitKind kind;
        DWORD milliseconds;  // INFINITE for an event wait without a limit
    };

    explicit FakeClock(ULONGLONG start = 1000000) : state_(std::make_shared<State>()) {
        state_->now = start;
    }
    // Waits still blocked end as released: a test that forgets to release them cannot hang
    // its threads' shutdown.
    ~FakeClock() override { ReleaseAll(); }

    ULONGLONG TickCount() override {
        std::lock_guard lock(state_->mutex);
        return state_->now;
    }

    void Sleep(DWORD milliseconds) override {
        std::unique_lock lock(state_->mutex);
        const ULONGLONG deadline = state_->now + milliseconds;
        Block(lock, {WaitKind::Sleep, milliseconds}, [&] { return state_->now >= deadline; });
    }

    std::unique_ptr<ClockEvent> CreateEvent() override { return std::make_unique<Event>(state_); }

    bool WaitForEvent(ClockEvent& event, DWORD milliseconds) override {
        auto* own = dynamic_cast<Event*>(&event);
        if (own == nullptr || own->state_ != state_) {
            return false;
        }
        std::unique_lock lock(state_->mutex);
        const bool limited = milliseconds != INFINITE;
        const ULONGLONG deadline = state_->now + milliseconds;
        Block(lock, {WaitKind::Event, milliseconds},
              [&] { return own->set_ || (limited && state_->now >= deadline); });
        const bool set = own->set_;
        own->set_ = false;
        return set;
    }

    // Moves the tick count on and ends the sleeps and waits whose time has come.
    void Advance(ULONGLONG milliseconds) {
        {
            std::lock_guard lock(state_->mutex);
            state_->now += milliseconds;
        }
        state_->changed.notify_all();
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

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        ULONGLONG now = 0;
        size_t blocked = 0;
        bool released = false;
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
