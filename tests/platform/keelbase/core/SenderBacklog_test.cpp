#include "core/SenderBacklog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/ReportThrottle.h"

namespace tidewire {
namespace {

using namespace std::chrono_literals;
using Clock = SenderBacklog::Clock;

std::string Line(uint64_t dropped, uint32_t uid, size_t perSenderKiB = 1024,
                 size_t totalKiB = 1024) {
    return "dropped " + std::to_string(dropped) + " message(s) from uid " + std::to_string(uid) +
           ": its share of this process's callbacks was taken (at most 3 deliveries or " +
           std::to_string(perSenderKiB) + " KiB waiting per user, " + std::to_string(totalKiB) +
           " KiB for all other users)";
}

// One step on a backlog of three places per sender, at a time in seconds: admit or finish a
// delivery of a uid (of some bytes), or flush, with what it must answer.
struct Step {
    enum Kind { Admit, Done, Flush } kind;
    int at;
    uint32_t uid;
    bool admitted;                   // Admit
    std::vector<std::string> lines;  // Done and Flush
    size_t bytes = 1;
};

Step Admitted(int at, uint32_t uid, bool admitted, size_t bytes = 1) {
    return {Step::Admit, at, uid, admitted, {}, bytes};
}
Step Finished(int at, uint32_t uid, std::vector<std::string> lines = {}, size_t bytes = 1) {
    return {Step::Done, at, uid, false, std::move(lines), bytes};
}
Step Flushed(std::vector<std::string> lines) {
    return {Step::Flush, 0, 0, false, std::move(lines)};
}

void RunSteps(SenderBacklog& backlog, const std::vector<Step>& steps) {
    const Clock::time_point start{};
    int index = 0;
    for (const Step& step : steps) {
        const Clock::time_point now = start + std::chrono::seconds(step.at);
        switch (step.kind) {
            case Step::Admit:
                EXPECT_EQ(backlog.Admit(step.uid, step.bytes, now), step.admitted)
                    << "step " << index;
                break;
            case Step::Done:
                EXPECT_EQ(backlog.Done(step.uid, step.bytes, now), step.lines) << "step " << index;
                break;
            case Step::Flush:
                EXPECT_EQ(backlog.Flush(), step.lines) << "step " << index;
                break;
        }
        ++index;
    }
}

TEST(SenderBacklogTest, EachSenderHasItsPlacesAndItsDropsMakeALineAMinuteAtMost) {
    const std::vector<Step> steps = {
        Admitted(0, 1000, true),
        Admitted(0, 1000, true),
        Admitted(0, 1000, true),
        Admitted(0, 1000, false),
        // Another user is not held up by the first one's backlog.
        Admitted(0, 2000, true),
        Admitted(0, 1000, false),
        Finished(1, 1000),
        // A freed place is taken again; the burst goes on while the backlog has not drained.
        Admitted(1, 1000, true),
        Finished(1, 1000),
        Finished(1, 1000),
        Finished(1, 2000),
        Finished(2, 1000, {Line(2, 1000)}),
        // A finish without a delivery is no burst.
        Finished(2, 1000),
        // The next burst, within the minute, is counted and waits for it.
        Admitted(10, 1000, true),
        Admitted(10, 1000, true),
        Admitted(10, 1000, true),
        Admitted(10, 1000, false),
        Finished(11, 1000),
        Finished(11, 1000),
        Finished(11, 1000),
        Admitted(20, 1000, true),
        Admitted(20, 1000, true),
        Admitted(20, 1000, true),
        Admitted(20, 1000, false),
        Admitted(20, 1000, false),
        Finished(21, 1000),
        Finished(21, 1000),
        Finished(21, 1000),
        // Any delivery that ends after the minute reports the senders that waited for it.
        Admitted(62, 2000, true),
        Finished(62, 2000, {Line(3, 1000)}),
        // What is counted when the handle closes is reported then.
        Admitted(70, 1000, true),
        Admitted(70, 1000, true),
        Admitted(70, 1000, true),
        Admitted(70, 1000, false),
        Flushed({Line(1, 1000)}),
        Flushed({}),
    };
    SenderBacklog backlog(3, size_t(1) << 20, size_t(1) << 20);
    RunSteps(backlog, steps);
}

// Bytes: each sender has its share and all of them one in common; a sender with nothing waiting
// has one message of any size admitted (within the common share); bytes come back as the
// deliveries end.
TEST(SenderBacklogTest, SendersHoldTheirBytesAndAllTogetherTheirsInCommon) {
    constexpr size_t KiB = 1024;
    const std::vector<Step> steps = {
        Admitted(0, 1000, true, 6 * KiB),
        Admitted(0, 1000, true, 4 * KiB),  // 10 KiB: the share is full
        Admitted(0, 1000, false, 1),
        // Another sender is not held up by the first one's bytes.
        Admitted(0, 2000, true, 10 * KiB),
        Finished(1, 1000, {}, 6 * KiB),
        Admitted(1, 1000, true, 6 * KiB),
        Admitted(1, 1000, false, 1),
        Finished(2, 1000, {}, 4 * KiB),
        Finished(2, 1000, {Line(2, 1000, 10, 32)}, 6 * KiB),
        Finished(2, 2000, {}, 10 * KiB),
        // Alone, a message larger than the sender's share passes; nothing more while it waits.
        Admitted(3, 1000, true, 20 * KiB),
        Admitted(3, 1000, false, 1),
        // The common share (32 KiB) holds 20 KiB: a third sender gets what is left, and a
        // sender with nothing waiting gets no more than that either.
        Admitted(3, 3000, true, 10 * KiB),
        Admitted(3, 4000, false, 4 * KiB),
        Admitted(3, 4000, true, 2 * KiB),
        Finished(4, 1000, {}, 20 * KiB),
        Admitted(4, 4000, true, 8 * KiB),
        // A sender's count in the common share is what it has waiting, however large a message
        // it gives back (a Done past its bytes takes no one else's).
        Finished(5, 3000, {}, 64 * KiB),
        Admitted(5, 5000, true, 10 * KiB),
        Admitted(5, 5000, false, 10 * KiB),
        Finished(6, 4000, {}, 2 * KiB),
        Finished(6, 4000, {Line(1, 4000, 10, 32)}, 8 * KiB),
        Finished(6, 5000, {Line(1, 5000, 10, 32)}, 10 * KiB),
        Flushed({Line(1, 1000, 10, 32)}),
    };
    SenderBacklog backlog(3, 10 * KiB, 32 * KiB);
    RunSteps(backlog, steps);
    EXPECT_EQ(backlog.Bytes(), 0u);
}

// A sender that keeps every place taken for ten minutes, sending a hundred messages a second,
// makes one line a minute with the count, and every drop is counted in some line.
TEST(SenderBacklogTest, AFloodThatNeverDrainsMakesALineAMinute) {
    SenderBacklog backlog(3, size_t(1) << 20, size_t(1) << 20);
    const Clock::time_point start{};
    constexpr int kSeconds = 600;
    constexpr int kPerSecond = 100;
    std::vector<std::string> lines;
    uint64_t dropped = 0;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(backlog.Admit(1000, 1, start));
    }
    for (int tick = 0; tick < kSeconds * kPerSecond; ++tick) {
        const Clock::time_point now = start + tick * 10ms;
        if (!backlog.Admit(1000, 1, now)) {
            ++dropped;
        }
        // One delivery ends and its place is taken again at once.
        for (std::string& line : backlog.Done(1000, 1, now)) {
            lines.push_back(std::move(line));
        }
        ASSERT_TRUE(backlog.Admit(1000, 1, now));
    }
    for (std::string& line : backlog.Flush()) {
        lines.push_back(std::move(line));
    }
    EXPECT_LE(lines.size(), size_t(kSeconds / 60 + 1));
    uint64_t reported = 0;
    for (const std::string& line : lines) {
        reported += std::stoull(line.substr(std::string("dropped ").size()));
    }
    EXPECT_EQ(reported, dropped);
    EXPECT_GT(dropped, uint64_t(kSeconds * kPerSecond - 10));
}

TEST(ReportThrottleTest, EachKeyPassesOnceAMinuteAndCountsWhatItHeldBack) {
    ReportThrottle throttle;
    const ReportThrottle::Clock::time_point start{};
    const uint64_t flood = ReportThrottle::Key(1, 1000);
    const uint64_t other = ReportThrottle::Key(1, 2000);
    EXPECT_EQ(throttle.Take(flood, start), 1u);
    // Ten thousand more within the minute write nothing, and another sender is not held back.
    uint64_t written = 0;
    for (int i = 1; i <= 10000; ++i) {
        written += throttle.Take(flood, start + i * 5ms) > 0;
    }
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(throttle.Take(other, start + 1s), 1u);
    EXPECT_EQ(throttle.Take(flood, start + 61s), 10001u);
    EXPECT_EQ(ReportThrottle::Repeats(10001), " (and 10000 more like it since the last such line)");
    EXPECT_EQ(ReportThrottle::Repeats(1), "");
}

TEST(ReportThrottleTest, ManyKeysShareOneLineOnceTheBoundIsReached) {
    ReportThrottle throttle;
    const ReportThrottle::Clock::time_point start{};
    uint64_t written = 0;
    for (uint32_t uid = 0; uid < 20000; ++uid) {
        written += throttle.Take(ReportThrottle::Key(1, uid), start) > 0;
    }
    EXPECT_LE(written, ReportThrottle::kMaxKeys + 1);
    // A minute later the old keys make room again.
    EXPECT_EQ(throttle.Take(ReportThrottle::Key(2, 7), start + 61s), 1u);
}

}  // namespace
}  // namespace tidewire
