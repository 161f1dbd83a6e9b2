#include "http/LowSpeedMeter.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using std::chrono::milliseconds;
using win32::http::LowSpeedMeter;

// One call as an exchange makes it: the time passed since the previous one, whether the caller
// was away in between (an interrupt first), the bytes moved meanwhile and whether the exchange is
// moving now.
struct Step {
    int advanceMs;
    bool moving;
    uint64_t bytes;
    bool interrupted = false;
};

// Runs the steps against a meter of 50 bytes a second over one second (50 bytes a window) and
// returns the index of the first step that finds the exchange too slow, or -1.
int FirstTooSlow(const std::vector<Step>& steps, uint32_t bytesPerSecond = 50) {
    LowSpeedMeter meter(bytesPerSecond, milliseconds(1000));
    LowSpeedMeter::Clock::time_point now{};
    uint64_t total = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].interrupted) {
            meter.Interrupt();
        }
        now += milliseconds(steps[i].advanceMs);
        total += steps[i].bytes;
        if (meter.Tick(now, steps[i].moving, total)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::vector<Step> Repeat(int count, Step step) {
    return std::vector<Step>(static_cast<size_t>(count), step);
}

std::vector<Step> Join(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(LowSpeedMeterTest, AnExchangeIsTooSlowAfterOneWindowOfMovingTimeBelowTheRate) {
    const Step trickle{200, true, 1};  // five bytes a second
    const struct {
        const char* name;
        std::vector<Step> steps;
        int firstTooSlow;
    } cases[] = {
        {"a trickle fails once a whole window of it lies behind", Repeat(20, trickle), 5},
        {"a steady rate above the minimum never fails", Repeat(100, {100, true, 10}), -1},
        {"exactly the minimum in every window passes", Repeat(100, {200, true, 10}), -1},
        // An average since the start would pass this for seconds; the last window does not.
        {"a burst buys one window, not an average",
         Join({{0, true, 0}, {100, true, 200}}, Repeat(20, trickle)), 6},
        {"waiting for the answer does not count",
         Join(Repeat(5, {1000, false, 0}), Repeat(20, trickle)), 10},
        // The time up to a call counts as the previous call found the exchange: the pause
        // begins with a call that finds it no longer moving.
        {"a paused stretch does not count",
         Join(Join(Repeat(3, trickle), Join({{0, false, 0}}, Repeat(30, {1000, false, 0}))),
              Repeat(20, trickle)),
         37},
        {"the caller's time between calls does not count", Repeat(20, {5000, true, 1, true}), -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FirstTooSlow(c.steps), c.firstTooSlow) << c.name;
    }
    // Each call of the exchange: back from the caller, then 200 ms of polling that brings a
    // byte. The caller's five seconds never count; the polling adds up to a window.
    std::vector<Step> calls;
    for (int k = 0; k < 10; ++k) {
        calls.push_back({5000, true, 0, true});
        calls.push_back({200, true, 1});
    }
    EXPECT_EQ(FirstTooSlow(calls), 9);
    EXPECT_EQ(FirstTooSlow(Repeat(100, {1000, true, 0}), 0), -1) << "no minimum rate";
}

TEST(LowSpeedMeterTest, AWindowAsksForTheRateTimesItsLengthRoundedUp) {
    const struct {
        uint32_t bytesPerSecond;
        int windowMs;
        uint64_t minimum;
    } cases[] = {
        {50, 1000, 50}, {1024, 15000, 15360}, {1, 500, 1}, {3, 1500, 5}, {0, 1000, 0}, {10, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LowSpeedMeter(c.bytesPerSecond, milliseconds(c.windowMs)).MinimumBytes(),
                  c.minimum)
            << c.bytesPerSecond << " bytes/s over " << c.windowMs << " ms";
    }
    // Without a window nothing is ever too slow.
    LowSpeedMeter meter(10, milliseconds(0));
    LowSpeedMeter::Clock::time_point now{};
    for (int i = 0; i < 10; ++i) {
        now += milliseconds(1000);
        EXPECT_FALSE(meter.Tick(now, true, 0));
    }
}

TEST(LowSpeedMeterTest, ARestartForgetsTheEarlierExchange) {
    LowSpeedMeter meter(50, milliseconds(1000));
    LowSpeedMeter::Clock::time_point now{};
    EXPECT_FALSE(meter.Tick(now, true, 0));
    now += milliseconds(900);
    EXPECT_FALSE(meter.Tick(now, true, 0));
    meter.Restart();
    now += milliseconds(200);  // a whole second since the first tick, but a new exchange
    EXPECT_FALSE(meter.Tick(now, true, 0));
    now += milliseconds(900);
    EXPECT_FALSE(meter.Tick(now, true, 0));
    now += milliseconds(100);
    EXPECT_TRUE(meter.Tick(now, true, 0));
}

}  // namespace
