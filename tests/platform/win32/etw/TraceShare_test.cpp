#include "etw/TraceShare.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>

#include "zeltrace.h"

namespace {

using win32::etw::TraceShare;
using namespace std::chrono_literals;

TraceShare::Limits SmallLimits() {
    TraceShare::Limits limits;
    limits.perUserPerSecond = 10;
    limits.perUserBurst = 20;
    limits.allUsersPerSecond = 30;
    limits.allUsersBurst = 50;
    limits.maxUsers = 1024;
    limits.reportInterval = 60s;
    return limits;
}

// Charges `lines` lines of one user at one time; what was written and what was reported.
struct Outcome {
    int written = 0;
    uint64_t reported = 0;
    int reports = 0;
};
Outcome ChargeLines(TraceShare& share, uint32_t uid, int lines, TraceShare::Clock::time_point at) {
    Outcome outcome;
    for (int i = 0; i < lines; ++i) {
        const TraceShare::Decision decision = share.Charge(uid, at);
        outcome.written += decision.write ? 1 : 0;
        if (decision.notWritten != 0) {
            outcome.reported += decision.notWritten;
            ++outcome.reports;
        }
    }
    return outcome;
}

TEST(TraceShareTest, EachUserAndAllOfThemTogetherWriteWithinTheirShareAndLossesAreCounted) {
    struct Step {
        const char* what;
        std::chrono::seconds at;
        uint32_t uid;
        int lines;
        int written;
        uint64_t reported;  // the count of the report lines these lines brought
    };
    const Step steps[] = {
        // The burst is written; the first line past it is reported at once.
        {"a user past its burst", 0s, 1000, 25, 20, 1},
        {"a second user still writes", 0s, 1001, 20, 20, 0},
        // 40 of the 50 lines of every user together are taken.
        {"a third user meets the bound of all users", 0s, 1002, 20, 10, 1},
        // A second refills 10 of the user's lines (and 30 of all users'); the next report is a
        // minute after the last, so these losses are only counted.
        {"the refill after a second", 1s, 1000, 20, 10, 0},
        {"the buckets refill no further than the burst", 30s, 1001, 30, 20, 1},
        // 4 of the first second and 10 of the next, in one line.
        {"a minute after the first report", 61s, 1000, 1, 1, 14},
        {"no report twice in a minute", 62s, 1000, 30, 20, 0},
        {"the next minute's report", 122s, 1000, 1, 1, 10},
    };
    TraceShare share(SmallLimits());
    const TraceShare::Clock::time_point start{};
    for (const Step& step : steps) {
        const Outcome outcome = ChargeLines(share, step.uid, step.lines, start + step.at);
        EXPECT_EQ(outcome.written, step.written) << step.what;
        EXPECT_EQ(outcome.reported, step.reported) << step.what;
        EXPECT_LE(outcome.reports, 1) << step.what;
    }
}

TEST(TraceShareTest, TracksABoundedNumberOfUsersForgettingTheOneUsedLongestAgo) {
    TraceShare::Limits limits = SmallLimits();
    limits.maxUsers = 2;
    limits.allUsersBurst = 1000;
    TraceShare share(limits);
    const TraceShare::Clock::time_point now{};
    EXPECT_EQ(ChargeLines(share, 1, 20, now).written, 20);
    EXPECT_EQ(ChargeLines(share, 2, 20, now).written, 20);
    EXPECT_EQ(ChargeLines(share, 1, 1, now).written, 0);  // 1 used last, 2 longest ago
    EXPECT_EQ(ChargeLines(share, 3, 1, now).written, 1);
    EXPECT_EQ(share.Users(), 2u);
    // 1 is still tracked with its bucket empty; 2 was forgotten and starts again.
    EXPECT_EQ(ChargeLines(share, 1, 1, now).written, 0);
    EXPECT_EQ(ChargeLines(share, 2, 1, now).written, 1);
    EXPECT_EQ(share.Users(), 2u);
}

// The process's share, through the exports the bus and the logger call.
TEST(TraceShareTest, OnlyLinesServingAnotherUserAreCharged) {
    const uint32_t own = static_cast<uint32_t>(::geteuid());
    const uint32_t other = own == 0 ? 65534 : own + 1;
    ASSERT_EQ(ZelSetTraceServingUser(ZEL_TRACE_SERVING_NONE), ZEL_TRACE_SERVING_NONE);
    const size_t users = win32::etw::ProcessTraceShare().Users();
    // Root's and the process's own lines: far past any share, never counted.
    for (const DWORD uid : {DWORD(ZEL_TRACE_SERVING_NONE), DWORD(0), DWORD(own)}) {
        ZelSetTraceServingUser(uid);
        int refused = 0;
        for (int i = 0; i < 5000; ++i) {
            DWORD user = 0;
            ULONG64 notWritten = 7;
            refused += ZelAdmitTraceLine(&user, &notWritten) ? 0 : 1;
            EXPECT_EQ(notWritten, 0u);
        }
        EXPECT_EQ(refused, 0) << uid;
    }
    EXPECT_EQ(win32::etw::ProcessTraceShare().Users(), users);

    // Another user's lines stop at its burst, and a scope names the user it replaced again.
    EXPECT_EQ(ZelSetTraceServingUser(other), ZEL_TRACE_SERVING_NONE);
    int written = 0;
    uint64_t reported = 0;
    for (int i = 0; i < 5000; ++i) {
        DWORD user = 0;
        ULONG64 notWritten = 0;
        written += ZelAdmitTraceLine(&user, &notWritten) ? 1 : 0;
        if (notWritten != 0) {
            EXPECT_EQ(user, other);
            reported += notWritten;
        }
    }
    EXPECT_GE(written, 300);
    EXPECT_LT(written, 1000);
    EXPECT_GE(reported, 1u);
    EXPECT_EQ(ZelSetTraceServingUser(ZEL_TRACE_SERVING_NONE), other);
    DWORD user = 0;
    ULONG64 notWritten = 0;
    EXPECT_TRUE(ZelAdmitTraceLine(&user, &notWritten));
}

}  // namespace
