/*
 * Exercises the Clock interface through two implementations. The clock from SystemClock() is
 * checked against the platform's own tick, interrupt and wall-time readings and against real
 * waits. FakeClock's time moves only when a test calls Advance, SetUnixSeconds or SetLocalTime. A
 * fake wait blocks a worker started with std::async: the test calls WaitForBlocked(n) to know the
 * worker is parked, then advances time or sets an event, and reads the recorded Waits()
 * afterwards. Events belong to the clock that created them, and waiting on another clock's event
 * fails.
 */
#include "foundation/time/Clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include "foundation/time/testing/FakeClock.h"

namespace {

using Ambertide::Clock;
using Ambertide::SystemClock;
using Ambertide::testing::FakeClock;
using namespace std::chrono_literals;

// Each system reading is bracketed between two direct GetTickCount64 calls, so the test holds
// without knowing the exact value. Two successive reads show the count never decreases.
TEST(SystemClockTest, TickCountIsTheSystemsAndNeverGoesBack) {
    const auto clock = SystemClock();
    const ULONGLONG before = GetTickCount64();
    const ULONGLONG first = clock->TickCount();
    const ULONGLONG second = clock->TickCount();
    EXPECT_LE(before, first);
    EXPECT_LE(first, second);
    EXPECT_LE(second, GetTickCount64());
}

TEST(SystemClockTest, InterruptTimeAndWallClockAreTheSystems) {
    const auto clock = SystemClock();
    ULONGLONG before = 0;
    ASSERT_TRUE(QueryUnbiasedInterruptTime(&before));
    const ULONGLONG interrupt = clock->InterruptTime();
    ULONGLONG after = 0;
    ASSERT_TRUE(QueryUnbiasedInterruptTime(&after));
    // QueryUnbiasedInterruptTime counts 100-nanosecond units, so dividing by 10000 gives
    // milliseconds. For example, 12345678900 units gives a lower bound of 1234567 ms, and
    // InterruptTime must lie between the two converted readings.
    EXPECT_LE(before / 10000, interrupt);
    EXPECT_LE(interrupt, after / 10000);

    // Whole seconds since the Unix epoch from the standard system_clock. Reading before and after
    // UnixSeconds keeps a second boundary between reads from failing the check.
    const auto seconds = [] {
        return ULONGLONG(std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count());
    };
    const ULONGLONG wallBefore = seconds();
    const ULONGLONG wall = clock->UnixSeconds();
    EXPECT_LE(wallBefore, wall);
    EXPECT_LE(wall, seconds());

    const SYSTEMTIME local = clock->LocalTime();
    // The real date is unknown, so only a sane range is checked: a year from 2024 on and a month
    // from 1 to 12.
    EXPECT_GE(local.wYear, 2024);
    EXPECT_GE(local.wMonth, 1);
    EXPECT_LE(local.wMonth, 12);
}

TEST(SystemClockTest, AFutureIsWaitedForUntilItIsReadyOrTheTimeRunsOut) {
    const auto clock = SystemClock();
    std::promise<int> unset;
    std::future<int> pending = unset.get_future();
    // The promise is never set, so both a zero wait and a 1 ms wait must report that the future is
    // not ready.
    EXPECT_FALSE(clock->WaitForFuture(pending, 0));
    EXPECT_FALSE(clock->WaitForFuture(pending, 1));

    // The longest wait does not overflow into one that ends at once.
    std::promise<int> later;
    std::future<int> settled = later.get_future();
    auto waiter = std::async(std::launch::async, [&] {
        return clock->WaitForFuture(settled, std::numeric_limits<ULONGLONG>::max());
    });
    // This set may land before or after the worker starts waiting; in both orders the wait must
    // end with true.
    later.set_value(7);
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(settled.get(), 7);
}

TEST(SystemClockTest, AnEventSetBeforeTheWaitIsTakenOnceAndAnUnsetOneTimesOut) {
    const auto clock = SystemClock();
    auto event = clock->CreateEvent();
    ASSERT_NE(event, nullptr);
    event->Set();
    EXPECT_TRUE(clock->WaitForEvent(*event, 0));
    EXPECT_FALSE(clock->WaitForEvent(*event, 0));  // auto-reset
    // The previous wait consumed the event, and a deadline equal to the current tick is already
    // reached, so this returns false at once.
    EXPECT_FALSE(clock->WaitUntil(*event, clock->TickCount()));
}

TEST(SystemClockTest, ASetFromAnotherThreadEndsAnUnlimitedWait) {
    const auto clock = SystemClock();
    auto event = clock->CreateEvent();
    ASSERT_NE(event, nullptr);
    // Set may run before the worker blocks; a set that nobody waits on is kept, so the INFINITE
    // wait ends with true in either order.
    auto waiter =
        std::async(std::launch::async, [&] { return clock->WaitForEvent(*event, INFINITE); });
    event->Set();
    EXPECT_TRUE(waiter.get());
}

// A set FakeClock event still gives false on the system clock, and a system event gives false on
// the fake, so neither clock accepts the other's events.
TEST(SystemClockTest, AnEventOfAnotherClockIsRefused) {
    FakeClock fake;
    auto foreign = fake.CreateEvent();
    foreign->Set();
    EXPECT_FALSE(SystemClock()->WaitForEvent(*foreign, 0));
    EXPECT_FALSE(fake.WaitForEvent(*SystemClock()->CreateEvent(), 0));
}

TEST(FakeClockTest, ASleepEndsOnlyWhenTheTestAdvancesFarEnough) {
    // The tick starts at 500, so the 5000 ms sleep ends at 5500. Advancing 4999 leaves it one
    // millisecond short, which the 20 ms real-time wait_for confirms; Advance(1) then releases it.
    FakeClock clock(500);
    auto sleeper = std::async(std::launch::async, [&] { clock.Sleep(5000); });
    // Advancing before the sleeper is parked would let the sleep count its deadline from the
    // already advanced time, so the test waits until one thread is blocked.
    ASSERT_TRUE(clock.WaitForBlocked(1));
    clock.Advance(4999);
    EXPECT_EQ(sleeper.wait_for(20ms), std::future_status::timeout);
    clock.Advance(1);
    sleeper.get();
    EXPECT_EQ(clock.TickCount(), 5500u);
    // Each blocking call is recorded with its kind and the length it asked for.
    ASSERT_EQ(clock.Waits().size(), 1u);
    EXPECT_EQ(clock.Waits()[0].kind, FakeClock::WaitKind::Sleep);
    EXPECT_EQ(clock.Waits()[0].milliseconds, 5000u);
}

TEST(FakeClockTest, AWaitEndsOnItsEventOrItsDeadline) {
    FakeClock clock;
    auto event = clock.CreateEvent();
    auto signalled =
        std::async(std::launch::async, [&] { return clock.WaitForEvent(*event, 60000); });
    // The first worker ends early with true on Set. The second wait on the same event finds it
    // consumed, so only the 60000 ms deadline ends it, with false.
    ASSERT_TRUE(clock.WaitForBlocked(1));
    event->Set();
    EXPECT_TRUE(signalled.get());

    auto timed = std::async(std::launch::async, [&] { return clock.WaitForEvent(*event, 60000); });
    ASSERT_TRUE(clock.WaitForBlocked(1));
    clock.Advance(60000);
    EXPECT_FALSE(timed.get());
    EXPECT_EQ(clock.Waits().back().milliseconds, 60000u);
}

TEST(FakeClockTest, ASetWhileNobodyWaitsEndsTheNextWaitAtOnce) {
    FakeClock clock;
    auto event = clock.CreateEvent();
    event->Set();
    // The earlier Set is remembered, so even an INFINITE wait returns true without blocking. That
    // consumes it, so a zero wait after it gives false.
    EXPECT_TRUE(clock.WaitForEvent(*event, INFINITE));
    EXPECT_FALSE(clock.WaitForEvent(*event, 0));
}

TEST(FakeClockTest, WaitUntilCountsFromTheDeadline) {
    FakeClock clock(1000);
    auto event = clock.CreateEvent();
    auto waiter = std::async(std::launch::async, [&] { return clock.WaitUntil(*event, 1300); });
    ASSERT_TRUE(clock.WaitForBlocked(1));
    // WaitUntil records deadline minus now: 1300 - 1000 = 300 ms.
    EXPECT_EQ(clock.Waits().back().milliseconds, 300u);
    clock.Advance(300);
    EXPECT_FALSE(waiter.get());
    event->Set();
    // Deadline 10 lies before the current tick of 1300.
    EXPECT_TRUE(clock.WaitUntil(*event, 10));  // a passed deadline still takes a set event
}

TEST(FakeClockTest, ReleaseAllEndsEveryBlockedThreadAndLaterOnes) {
    FakeClock clock;
    auto event = clock.CreateEvent();
    auto sleeper = std::async(std::launch::async, [&] { clock.Sleep(300000); });
    auto waiter =
        std::async(std::launch::async, [&] { return clock.WaitForEvent(*event, INFINITE); });
    ASSERT_TRUE(clock.WaitForBlocked(2));
    // Both parked threads wake: the sleep returns, and the INFINITE wait gives false because its
    // event was never set. The release also lasts, so later waits on this thread do not block.
    clock.ReleaseAll();
    sleeper.get();
    EXPECT_FALSE(waiter.get());
    clock.Sleep(60000);  // returns at once
    EXPECT_EQ(clock.Blocked(), 0u);
}

TEST(FakeClockTest, AFutureWaitEndsWhenTheTestAdvancesAndSeesWhatWasSettledMeanwhile) {
    FakeClock clock(100);
    std::promise<int> promise;
    std::future<int> future = promise.get_future();
    auto waiter = std::async(std::launch::async, [&] { return clock.WaitForFuture(future, 2000); });
    ASSERT_TRUE(clock.WaitForBlocked(1));
    // A future wait is recorded as kind Outside.
    EXPECT_EQ(clock.Waits().back().kind, FakeClock::WaitKind::Outside);
    promise.set_value(1);
    // The fake checks the future only when time moves, so the settled promise alone does not wake
    // the worker. After Advance reaches the 2000 ms deadline, it sees the value and returns true.
    EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout);  // the clock has not moved
    clock.Advance(2000);
    EXPECT_TRUE(waiter.get());
}

TEST(FakeClockTest, AdvancingOnWaitEveryWaitPassesAtOnceAndMovesTheClock) {
    // Each wait returns at once and moves the tick by its length. Sleep(250) takes the tick from
    // 1000 to 1250, and an unset event's 500 ms wait takes it to 1750 with false.
    auto clock = FakeClock::AdvancingOnWait(1000);
    clock->Sleep(250);
    EXPECT_EQ(clock->TickCount(), 1250u);

    auto event = clock->CreateEvent();
    EXPECT_FALSE(clock->WaitForEvent(*event, 500));
    EXPECT_EQ(clock->TickCount(), 1750u);
    event->Set();
    EXPECT_TRUE(clock->WaitForEvent(*event, 500));  // a set event costs no time
    EXPECT_EQ(clock->TickCount(), 1750u);

    std::promise<int> promise;
    std::future<int> future = promise.get_future();
    EXPECT_FALSE(clock->WaitForFuture(future, 0));  // real time passes, 1 ms at least
    EXPECT_EQ(clock->TickCount(), 1751u);
    EXPECT_FALSE(clock->WaitForFuture(future, 30000));
    // A 30000 ms future wait takes the tick from 1751 to 31751.
    EXPECT_EQ(clock->TickCount(), 31751u);
    // Interrupt time moves together with the tick count on this clock.
    EXPECT_EQ(clock->InterruptTime(), clock->TickCount());

    // The hook runs first and may settle what is waited for: then no time passes.
    std::vector<FakeClock::WaitKind> seen;
    clock->onWait = [&](const FakeClock::Wait& wait) {
        seen.push_back(wait.kind);
        if (wait.kind == FakeClock::WaitKind::Outside) {
            promise.set_value(5);
        }
    };
    // The hook settles the promise before the wait, so the future is ready, the result is true,
    // and the tick stays at 31751.
    EXPECT_TRUE(clock->WaitForFuture(future, 30000));
    EXPECT_EQ(clock->TickCount(), 31751u);
    clock->Sleep(0);
    // The hook sees only the waits made after it was installed: the future wait, then Sleep(0).
    EXPECT_EQ(seen, (std::vector<FakeClock::WaitKind>{FakeClock::WaitKind::Outside,
                                                      FakeClock::WaitKind::Sleep}));
    // Sleeps() holds only the 250 ms sleep; the Sleep(0) above is not among them.
    EXPECT_EQ(clock->Sleeps(), (std::vector<DWORD>{250}));
}

TEST(FakeClockTest, TheWallClockIsSetByHandAndMovesWithTheTickCount) {
    // Each case is checked on two clocks, one set by Unix seconds and one set by local time, and
    // both must read back the same seconds and the same SYSTEMTIME fields. The fields are year,
    // month, day of week, day, hour, minute, second and milliseconds. Second 0 reads as midnight
    // on Thursday 1 January 1970, so the fake's local time carries no offset from UTC.
    const struct {
        const char* what;
        ULONGLONG unixSeconds;
        SYSTEMTIME local;
    } cases[] = {
        {"default", FakeClock::kDefaultUnixSeconds, {2023, 11, 2, 14, 22, 13, 20, 0}},
        {"epoch", 0, {1970, 1, 4, 1, 0, 0, 0, 0}},
        {"leap day", 1709164800, {2024, 2, 4, 29, 0, 0, 0, 0}},
        {"afternoon", 1709647629, {2024, 3, 2, 5, 14, 7, 9, 0}},
    };
    for (const auto& c : cases) {
        FakeClock byUnix;
        // A new FakeClock already holds kDefaultUnixSeconds, so the default row checks the
        // starting value without setting it.
        if (c.unixSeconds != FakeClock::kDefaultUnixSeconds) {
            byUnix.SetUnixSeconds(c.unixSeconds);
        }
        FakeClock byLocal;
        byLocal.SetLocalTime(c.local);
        for (FakeClock* clock : {&byUnix, &byLocal}) {
            const SYSTEMTIME t = clock->LocalTime();
            EXPECT_EQ(clock->UnixSeconds(), c.unixSeconds) << c.what;
            EXPECT_EQ((std::vector<WORD>{t.wYear, t.wMonth, t.wDayOfWeek, t.wDay, t.wHour,
                                         t.wMinute, t.wSecond, t.wMilliseconds}),
                      (std::vector<WORD>{c.local.wYear, c.local.wMonth, c.local.wDayOfWeek,
                                         c.local.wDay, c.local.wHour, c.local.wMinute,
                                         c.local.wSecond, c.local.wMilliseconds}))
                << c.what;
        }
    }

    FakeClock clock;
    clock.SetLocalTime({2024, 12, 2, 31, 23, 59, 59, 900});
    // 23:59:59.900 plus 150 ms is 1050 ms past the last second. One second is carried with 50 ms
    // left, rolling the minute, hour, day, month and year into 1 January 2025, and the day of week
    // goes from 2 to 3.
    clock.Advance(150);
    const SYSTEMTIME next = clock.LocalTime();
    EXPECT_EQ(next.wYear, 2025);
    EXPECT_EQ(next.wMonth, 1);
    EXPECT_EQ(next.wDay, 1);
    EXPECT_EQ(next.wDayOfWeek, 3);
    EXPECT_EQ(next.wMilliseconds, 50);
}

}  // namespace
