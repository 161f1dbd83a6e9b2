/*
 * Tests for ReplyImpl, which waits on a future of a Message until a deadline of clock time plus
 * timeout plus 1000, clamped at the ULONGLONG maximum. It maps how the promise was settled onto a
 * REPLY_STATUS. Once a status other than pending is reached it is stored, so later wait or waitFor
 * calls neither wait again nor change it. A FakeClock that reads 5000 and moves forward as
 * ReplyImpl waits on it makes each deadline predictable.
 */
#include "framework/bus/Reply.h"

#include <gtest/gtest.h>

#include <limits>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/LogCapture.h"
#include "framework/ModuleStatus.h"
#include "foundation/time/testing/FakeClock.h"

namespace {

using namespace Ostrand;
using Ambertide::testing::FakeClock;

class ReplyTest : public ::testing::Test {
protected:
    // Every fixture deadline adds to this starting reading of 5000.
    std::shared_ptr<FakeClock> clock = FakeClock::AdvancingOnWait(5000);
    std::promise<std::shared_ptr<Message>> promise;
    ETWLogging::testing::LogCapture log;

    // std::promise allows get_future once, so each fixture test builds at most one ReplyImpl from
    // this promise.
    ReplyImpl Make(ULONGLONG timeout) { return ReplyImpl(promise.get_future(), timeout, clock); }
};

TEST_F(ReplyTest, WaitForZeroOnPendingReplyStaysPending) {
    ReplyImpl reply = Make(30000);
    // waitFor(0) on an unsettled future logs a warning and leaves the status pending, so a later
    // settlement can still be read.
    EXPECT_EQ(reply.waitFor(0), REPLY_STATUS_PENDING);
    EXPECT_EQ(reply.getStatus(), REPLY_STATUS_PENDING);
    EXPECT_FALSE(reply.getMessage());
    EXPECT_TRUE(log.Contains(ETWLogging::LevelWarning, u"Reply waitFor timed out. Returning."));
    // A later settlement is still received.
    promise.set_value(Message::create(u"r", u"s", u""));
    EXPECT_EQ(reply.waitFor(0), REPLY_STATUS_RECEIVED);
    ASSERT_TRUE(reply.getMessage());
    EXPECT_EQ(reply.getMessage()->getName(), u"r");
}

TEST_F(ReplyTest, UnsettledReplyTimesOutOneSecondAfterItsTimeout) {
    ReplyImpl reply = Make(0);
    // Even a zero timeout gets the extra 1000: 5000 + 0 + 1000 = 6000.
    EXPECT_EQ(reply.getDeadline(), 6000u);
    EXPECT_EQ(reply.wait(), REPLY_STATUS_TIMED_OUT);
    // wait returns just past the deadline once the advancing clock crosses it.
    EXPECT_GT(clock->InterruptTime(), 6000u);
    EXPECT_LE(clock->InterruptTime(), 6002u);
    EXPECT_TRUE(log.Contains(ETWLogging::LevelError,
                             u"Reply future did not get fulfilled on time. Returning."));
    // Settled once: later waits return the stored status without waiting again.
    const size_t waits = clock->Waits().size();
    EXPECT_EQ(reply.wait(), REPLY_STATUS_TIMED_OUT);
    EXPECT_EQ(reply.waitFor(100), REPLY_STATUS_TIMED_OUT);
    EXPECT_EQ(clock->Waits().size(), waits);
}

TEST_F(ReplyTest, DeadlineCountsTheRequestTimeout) {
    ReplyImpl reply = Make(30000);
    // The deadline is 5000 + 30000 + 1000 = 36000.
    EXPECT_EQ(reply.getDeadline(), 5000u + 30000u + 1000u);
    EXPECT_EQ(reply.wait(), REPLY_STATUS_TIMED_OUT);
    EXPECT_GE(clock->InterruptTime(), 36000u);
}

TEST_F(ReplyTest, HugeTimeoutDoesNotWrapTheDeadline) {
    // 5000 plus this timeout would overflow, so the deadline saturates at the maximum. A
    // zero-length poll therefore stays pending rather than timing out.
    ReplyImpl reply = Make(std::numeric_limits<ULONGLONG>::max() - 10);
    EXPECT_EQ(reply.getDeadline(), std::numeric_limits<ULONGLONG>::max());
    EXPECT_EQ(reply.waitFor(0), REPLY_STATUS_PENDING);
}

TEST_F(ReplyTest, SettledBeforeTheDeadlineIsReceived) {
    ReplyImpl reply = Make(2000);
    // Advance(500) brings the clock to 5500, so the first wait settles the promise. The hook then
    // clears itself, because a second set_value would throw.
    clock->onWait = [this](const FakeClock::Wait&) {
        if (clock->InterruptTime() >= 5500) {
            promise.set_value(Message::create(u"late", u"s", u""));
            clock->onWait = nullptr;
        }
    };
    clock->Advance(500);
    EXPECT_EQ(reply.wait(), REPLY_STATUS_RECEIVED);
    EXPECT_EQ(reply.getMessage()->getName(), u"late");
}

// A value gives RECEIVED and a null message gives NO_REPLY. A failure with MODULE_STATUS_TIMEOUT
// gives TIMED_OUT, and any other failure gives NO_REPLY. A promise destroyed unsettled also gives
// NO_REPLY.
TEST_F(ReplyTest, SettlementsGiveTheirStatuses) {
    const struct {
        const char* what;
        std::function<void(std::promise<std::shared_ptr<Message>>&)> settle;
        DWORD status;
        bool hasMessage;
    } cases[] = {
        {"message", [](auto& p) { p.set_value(Message::create(u"r", u"s", u"")); },
         REPLY_STATUS_RECEIVED, true},
        {"empty message", [](auto& p) { p.set_value(nullptr); }, REPLY_STATUS_NO_REPLY, false},
        {"bus timeout", [](auto& p) { p.set_exception(makeReplyFailure(MODULE_STATUS_TIMEOUT)); },
         REPLY_STATUS_TIMED_OUT, false},
        {"other failure",
         [](auto& p) { p.set_exception(makeReplyFailure(MODULE_STATUS_NOT_SUPPORTED)); },
         REPLY_STATUS_NO_REPLY, false},
        {"no subscribers",
         [](auto& p) { p.set_exception(makeReplyFailure(MODULE_STATUS_NO_SUBSCRIBERS)); },
         REPLY_STATUS_NO_REPLY, false},
        {"abandoned", [](auto& p) { std::promise<std::shared_ptr<Message>> gone = std::move(p); },
         REPLY_STATUS_NO_REPLY, false},
    };
    for (const auto& c : cases) {
        // wait and waitFor must reach the same status for each kind of settlement.
        for (bool useWaitFor : {false, true}) {
            // A fresh promise per round, since each promise hands out one future.
            std::promise<std::shared_ptr<Message>> p;
            ReplyImpl reply(p.get_future(), 30000, clock);
            EXPECT_FALSE(reply.getMessage()) << c.what;
            c.settle(p);
            EXPECT_EQ(useWaitFor ? reply.waitFor(0) : reply.wait(), c.status) << c.what;
            EXPECT_EQ(reply.getStatus(), c.status) << c.what;
            EXPECT_EQ(static_cast<bool>(reply.getMessage()), c.hasMessage) << c.what;
            // Settled once; asking again changes nothing.
            EXPECT_EQ(reply.waitFor(0), c.status) << c.what;
            EXPECT_EQ(reply.wait(), c.status) << c.what;
        }
    }
}

TEST_F(ReplyTest, ReplyWithoutFutureHasNoReply) {
    // A default ReplyFuture has no shared state. wait reports NO_REPLY at once and logs an error.
    ReplyImpl waited(ReplyFuture(), 100, clock);
    EXPECT_EQ(waited.wait(), REPLY_STATUS_NO_REPLY);
    EXPECT_TRUE(
        log.Contains(ETWLogging::LevelError, u"Reply future is in an invalid state. Returning."));
    log.Clear();
    ReplyImpl polled(ReplyFuture(), 100, clock);
    // waitFor logs exactly one record, named after waitFor itself.
    EXPECT_EQ(polled.waitFor(10), REPLY_STATUS_NO_REPLY);
    const auto records = log.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].function, u"Ostrand::ReplyImpl::waitFor");
}

// With the real clock, an already settled future returns at once instead of waiting out the 60000
// timeout.
TEST(ReplyRealClockTest, SettledReplyReturnsAtOnce) {
    std::promise<std::shared_ptr<Message>> p;
    ReplyImpl reply(p.get_future(), 60000);
    p.set_value(Message::create(u"r", u"s", u""));
    EXPECT_EQ(reply.wait(), REPLY_STATUS_RECEIVED);
}

}  // namespace
