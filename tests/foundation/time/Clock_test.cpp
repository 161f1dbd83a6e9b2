#include "foundation/time/Clock.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "foundation/time/testing/FakeClock.h"

namespace {

using Ambertide::Clock;
using Ambertide::SystemClock;
using Ambertide::testing::FakeClock;
using namespace std::chrono_literals;

TEST(SystemClockTest, TickCountIsTheSystemsAndNeverGoesBack) {
    const auto clock = SystemClock();
    const ULONGLONG before = GetTickCount64();
    const ULONGLONG first = clock->TickCount();
    const ULONGLONG second = clock->TickCount();
    EXPECT_LE(before, first);
    EXPECT_LE(first, second);
    EXPECT_LE(second, GetTickCount64());
}

TEST(SystemClockTest, AnEventSetBeforeTheWaitIsTakenOnceAndAnUnsetOneTimesOut) {
    const auto clock = SystemClock();
    auto event = clock->CreateEvent();
    ASSERT_NE(event, nullptr);
    event->Set();
    EXPECT_TRUE(clock->WaitForEvent(*event, 0));
    EXPECT_FALSE(clock->WaitForEvent(*event, 0));  // auto-reset
    EXPECT_FALSE(clock->WaitUntil(*event, clock->TickCount()));
}

TEST(SystemClockTest, ASetFromAnotherThreadEndsAnUnlimitedWait) {
    const auto clock = SystemClock();
    auto event = clock->CreateEvent();
    ASSERT_NE(event, nullptr);
    auto waiter =
        std::async(std::launch::async, [&] { return clock->WaitForEvent(*event, INFINITE); });
    event->Set();
    EXPECT_TRUE(waiter.get());
}

TEST(SystemClockTest, AnEventOfAnotherClockIsRefused) {
    FakeClock fake;
    auto foreign = fake.CreateEvent();
    foreign->Set();
    EXPECT_FALSE(SystemClock()->WaitForEvent(*foreign, 0));
    EXPECT_FALSE(fake.WaitForEvent(*SystemClock()->CreateEvent(), 0));
}

TEST(FakeClockTest, ASleepEndsOnlyWhenTheTestAdvancesFarEnough) {
    FakeClock clock(500);
    auto sleeper = std::async(std::launch::async, [&] { clock.Sleep(5000); });
    ASSERT_TRUE(clock.WaitForBlocked(1));
    clock.Advance(4999);
    EXPECT_EQ(sleeper.wait_for(20ms), std::future_status::timeout);
    clock.Advance(1);
    sleeper.get();
    EXPECT_EQ(clock.TickCount(), 5500u);
    ASSERT_EQ(clock.Waits().size(), 1u);
    EXPECT_EQ(clock.Waits()[0].kind, FakeClock::WaitKind::Sleep);
    EXPECT_EQ(clock.Waits()[0].milliseconds, 5000u);
}

TEST(FakeClockTest, AWaitEndsOnItsEventOrItsDeadline) {
    FakeClock clock;
    auto event = clock.CreateEvent();
    auto signalled =
        std::async(std::launch::async, [&] { return clock.WaitForEvent(*event, 60000); });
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
    EXPECT_TRUE(clock.WaitForEvent(*event, INFINITE));
    EXPECT_FALSE(clock.WaitForEvent(*event, 0));
}

TEST(FakeClockTest, WaitUntilCountsFromTheDeadline) {
    FakeClock clock(1000);
    auto event = clock.CreateEvent();
    auto waiter = std::async(std::launch::async, [&] { return clock.WaitUntil(*event, 1300); });
    ASSERT_TRUE(clock.WaitForBlocked(1));
    EXPECT_EQ(clock.Waits().back().milliseconds, 300u);
    clock.Advance(300);
    EXPECT_FALSE(waiter.get());
    event->Set();
    EXPECT_TRUE(clock.WaitUntil(*event, 10));  // a passed deadline still takes a set event
}

TEST(FakeClockTest, ReleaseAllEndsEveryBlockedThreadAndLaterOnes) {
    FakeClock clock;
    auto event = clock.CreateEvent();
    auto sleeper = std::async(std::launch::async, [&] { clock.Sleep(300000); });
    auto waiter =
        std::async(std::launch::async, [&] { return clock.WaitForEvent(*event, INFINITE); });
    ASSERT_TRUE(clock.WaitForBlocked(2));
    clock.ReleaseAll();
    sleeper.get();
    EXPECT_FALSE(waiter.get());
    clock.Sleep(60000);  // returns at once
    EXPECT_EQ(clock.Blocked(), 0u);
}

}  // namespace
