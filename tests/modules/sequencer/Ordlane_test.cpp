/*
 * Tests the request host's single slot and the Ordlane sequencer, which takes requests from it on
 * its own thread. After publishing a request, the sequencer completes, reschedules, retries or
 * drops it by the code its web request's Publish returns. ScriptedResults makes those codes
 * scriptable: the fixture's services give each hosted request a web request whose Publish pops the
 * next code. A test sets the script, hands over one request with Hand and waits with Finished
 * until the slot is empty and the sequencer idle. Every retry wait goes through the fake clock, so
 * tests can read the asked duration and end it by advancing time, by wakeRetry or by Stop.
 */
#include "modules/sequencer/sequence/Ordlane.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <thread>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/ExceptionCapture.h"
#include "diagnostics/testing/LogCapture.h"
#include "modules/sequencer/testing/SequencerFakes.h"
#include "modules/sequencer/sequence/CMsgRequestHost.h"

namespace {

using ETWLogging::LevelError;
using ETWLogging::LevelInformation;
using Messaging::CMsgRequestHost;
using Messaging::Ordlane;
using sequencertest::MakeRequest;

// Waits in real time (briefly) for something the sequencer thread does.
bool Eventually(const std::function<bool()>& condition) {
    // Polls about once a millisecond for up to 10000 tries, then checks once more, so a missed
    // condition fails after roughly ten seconds instead of hanging.
    for (int i = 0; i < 10000; ++i) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

// Web requests whose Publish answers the next scripted code (0 once the script is empty) and
// counts its executions.
struct ScriptedResults {
    std::mutex mutex;
    std::deque<uint32_t> codes;
    int executions = 0;
    // Run on the sequencer thread at the start of each Publish, before the mutex is taken, so it
    // may call into the sequencer without holding that lock.
    std::function<void()> duringPublish;

    class Request : public Messaging::IZelWebRequest {
    public:
        explicit Request(ScriptedResults& results) : results_(results) {}
        // Execute always answers 0, so the scripted Publish code alone drives the sequencer's
        // decision.
        uint32_t Execute() override { return 0; }
        uint32_t Publish() override {
            if (results_.duringPublish) {
                results_.duringPublish();
            }
            std::lock_guard lock(results_.mutex);
            ++results_.executions;
            if (results_.codes.empty()) {
                return 0;
            }
            const uint32_t code = results_.codes.front();
            results_.codes.pop_front();
            return code;
        }

    private:
        ScriptedResults& results_;
    };

    int Executions() {
        std::lock_guard lock(mutex);
        return executions;
    }
};

class OrdlaneTest : public ::testing::Test {
protected:
    OrdlaneTest() {
        // Every web request the services create for a hosted request draws on this fixture's
        // script.
        fakes.services->createWebRequest = [this](IMsgRequest&) {
            return std::make_unique<ScriptedResults::Request>(results);
        };
    }

    // A request with the alert manager's retry settings (seconds), handed to the host.
    void Hand(uint32_t retryDelaySeconds = 0, uint32_t retryMax = 1) {
        auto made = MakeRequest(fakes.services);
        made->setAmretryDelay(retryDelaySeconds);
        made->setAmretryMaxCount(retryMax);
        // Ownership moves into RequestPtr and then into the host; the assertion fails if the slot
        // is still occupied.
        RequestPtr request(made.release());
        ASSERT_TRUE(host->SetRequest(request));
    }
    // The sequencer finished the hosted request and is idle again.
    bool Finished() {
        // Waiting for idle as well as an empty slot keeps the next case from handing a request
        // while the sequencer is still finishing this one.
        return Eventually([&] { return host->getRequest() == nullptr && sequencer.isIdle(); });
    }

    sequencertest::Services fakes;
    ScriptedResults results;
    std::shared_ptr<CMsgRequestHost> host = std::make_shared<CMsgRequestHost>();
    ETWLogging::testing::LogCapture log;
    ExceptionReporting::testing::ExceptionCapture reports;
    // Declared last so it is built after the host and fakes it uses and destroyed before them,
    // ending its thread first.
    Ordlane sequencer{host, fakes.clock};
};

TEST(CMsgRequestHostTest, TheSlotTakesOneRequestAndRefusesASecond) {
    sequencertest::Services fakes;
    ETWLogging::testing::LogCapture log;
    CMsgRequestHost host;
    RequestPtr none;
    EXPECT_FALSE(host.SetRequest(none));
    EXPECT_TRUE(log.Contains(LevelError, u"Invalid request object is passed"));

    RequestPtr first(MakeRequest(fakes.services).release());
    IMsgRequest* held = first.get();
    ASSERT_TRUE(host.SetRequest(first));
    // A successful SetRequest takes the pointer, leaving the caller's null.
    EXPECT_EQ(first, nullptr);
    RequestPtr second(MakeRequest(fakes.services).release());
    EXPECT_FALSE(host.SetRequest(second));
    EXPECT_NE(second, nullptr);  // the caller keeps it
    EXPECT_EQ(host.getRequest(), held);

    // The wait returns at once while a request is held.
    host.waitForRequest();
    // Rescheduling moves the held request into the fake queue and empties the slot.
    host.RescheduleRequest();
    EXPECT_EQ(host.getRequest(), nullptr);
    ASSERT_EQ(fakes.queue.requests.size(), 1u);
    EXPECT_EQ(fakes.queue.requests[0].get(), held);
    EXPECT_TRUE(log.Contains(LevelInformation, u"Hosted request rescheduled"));

    ASSERT_TRUE(host.SetRequest(second));
    host.completeRequest();
    EXPECT_EQ(host.getRequest(), nullptr);
    // Nothing held: the completion operations change nothing.
    host.completeRequest();
    host.onAbortRequest();
    // With nothing held, the abort does not log.
    EXPECT_FALSE(log.Contains(LevelInformation, u"Aborted a hosted request"));
}

TEST(CMsgRequestHostTest, AWakeGivenBeforeTheWaitIsNotMissed) {
    CMsgRequestHost host;
    host.wake();
    host.waitForRequest();  // returns at once
    // The join finishes only if this second wait also returns, so the earlier wake is not used up
    // by the first wait.
    std::thread waiter([&] { host.waitForRequest(); });
    waiter.join();
}

TEST_F(OrdlaneTest, EachResultEndsTheRequestItsWay) {
    struct Case {
        std::deque<uint32_t> codes;
        int executions;
        size_t requeued;
        const char16_t* logged;
    } cases[] = {
        {{0}, 1, 0, u"Request executed with success"},
        {{449}, 1, 1, u"Rescheduling request with error 449"},
        // No web request, a message without text, a bad message or payload: dropped at once.
        {{6}, 1, 0, u"No need to retry, publish failed with 6 release request"},
        {{31}, 1, 0, u"No need to retry, publish failed with 31 release request"},
        {{1359}, 1, 0, u"No need to retry, publish failed with 1359 release request"},
        {{13}, 1, 0, u"No need to retry, publish failed with 13 release request"},
        // A refusal is retried once (limit 1), then dropped with the counter at 2.
        {{1201, 1201},
         2,
         0,
         u"Max retry reached. publish failed with 1201 release request, attempt 2"},
        {{71, 0}, 2, 0, u"Request executed with success"},
        {{1237, 449}, 2, 1, u"Rescheduling request with error 449"},
    };
    // Retry waits pass at once, so retried cases run both attempts unaided.
    fakes.clock->AdvanceOnWait();  // the retries' waits pass at once
    sequencer.Start();
    // Script and counter are reset under the mutex because the sequencer thread reads them; 449
    // requeues the request, 6, 31, 1359 and 13 drop it after one run, and 1201, 71 and 1237 are
    // retried once before the next code decides.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.executions);
        log.Clear();
        fakes.queue.requests.clear();
        {
            std::lock_guard lock(results.mutex);
            results.codes = c.codes;
            results.executions = 0;
        }
        Hand();
        ASSERT_TRUE(Finished());
        EXPECT_EQ(results.Executions(), c.executions);
        EXPECT_EQ(fakes.queue.requests.size(), c.requeued);
        EXPECT_TRUE(log.Contains(LevelInformation, c.logged));
    }
}

TEST_F(OrdlaneTest, ARefusedRequestIsDroppedWithItsAttemptAndCode) {
    results.codes = {1201, 1201};
    fakes.clock->AdvanceOnWait();
    sequencer.Start();
    Hand();
    ASSERT_TRUE(Finished());
    // The drop is also reported once as an exception event naming the attempt and code.
    ASSERT_EQ(reports.client->events.size(), 1u);
    const std::u16string text = reports.client->events[0];
    EXPECT_NE(text.find(u"Request Dropped"), std::u16string::npos);
    EXPECT_NE(text.find(u"attempt: 2 errorcode: 1201"), std::u16string::npos);
}

TEST_F(OrdlaneTest, ALimitOfZeroDropsTheFirstRefusal) {
    results.codes = {1237};
    sequencer.Start();
    // With a limit of 0 the first retriable code drops the request at attempt 1, with no second
    // run.
    Hand(0, 0);
    ASSERT_TRUE(Finished());
    EXPECT_EQ(results.Executions(), 1);
    EXPECT_TRUE(
        log.Contains(LevelInformation,
                     u"Max retry reached. publish failed with 1237 release request, attempt 1"));
}

TEST_F(OrdlaneTest, TheRetryWaitEndsAtItsDeadlineOrOnAWakeDuringIt) {
    sequencer.Start();
    // A wake while no retry wait runs is not kept.
    sequencer.wakeRetry();
    results.codes = {1201, 1201};
    Hand(60, 1);
    // The sequencer thread blocks in the fake clock after the first refused run, asking 60 s as
    // 60000 ms.
    ASSERT_TRUE(fakes.clock->WaitForBlocked(1));
    EXPECT_EQ(fakes.clock->Waits().back().milliseconds, 60000u);
    EXPECT_FALSE(sequencer.isIdle());
    // One millisecond short of the deadline nothing has run again; the last millisecond ends the
    // wait as a timeout and brings the second run.
    fakes.clock->Advance(59999);
    EXPECT_EQ(results.Executions(), 1);
    fakes.clock->Advance(1);
    ASSERT_TRUE(Finished());
    EXPECT_TRUE(log.Contains(LevelInformation, u"Retry timed out"));
    EXPECT_EQ(results.Executions(), 2);

    // A wake during the wait starts the retry at once.
    log.Clear();
    results.codes = {1237, 0};
    Hand(60, 1);
    ASSERT_TRUE(fakes.clock->WaitForBlocked(1));
    // The wake ends the wait without any clock movement, and the second run's 0 completes the
    // request.
    sequencer.wakeRetry();
    ASSERT_TRUE(Finished());
    EXPECT_TRUE(log.Contains(LevelInformation, u"Retrying the request attempt 1"));
    EXPECT_FALSE(log.Contains(LevelInformation, u"Retry timed out"));
}

TEST_F(OrdlaneTest, ARetryWaitsAtLeastASecondAndNeverLessThanAsked) {
    // Past the milliseconds' 32 bits the wait is the longest one that ends (one short of
    // INFINITE), never a wrapped short one.
    const struct {
        uint32_t seconds;
        uint32_t waited;  // milliseconds
    } cases[] = {
        {0, 1000}, {4294967, 4294967000u}, {4294968, 4294967294u}, {2147483647, 4294967294u}};
    // Seconds are multiplied by 1000, with 0 raised to 1000 ms: 4294967 s gives 4294967000 ms,
    // which fits, while 4294968 s would be 4294968000 and is capped at 4294967294, as is
    // 2147483647 s.
    sequencer.Start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        {
            std::lock_guard lock(results.mutex);
            results.codes = {1201, 0};
            results.executions = 0;
        }
        Hand(c.seconds, 1);
        ASSERT_TRUE(fakes.clock->WaitForBlocked(1));
        EXPECT_EQ(fakes.clock->Waits().back().milliseconds, c.waited);
        EXPECT_EQ(results.Executions(), 1);
        // The clock never advances in this test, so the wake is what ends each wait.
        sequencer.wakeRetry();
        ASSERT_TRUE(Finished());
    }
}

TEST_F(OrdlaneTest, TheSequencerIsBusyWhileItExecutes) {
    std::atomic<bool> idleDuringExecution{true};
    results.duringPublish = [&] { idleDuringExecution = sequencer.isIdle(); };
    // Before Start the sequencer does not report idle.
    EXPECT_FALSE(sequencer.isIdle());  // not started
    sequencer.Start();
    ASSERT_TRUE(Eventually([&] { return sequencer.isIdle(); }));
    Hand();
    ASSERT_TRUE(Finished());
    // The value seen inside Publish shows the sequencer was busy while executing.
    EXPECT_FALSE(idleDuringExecution);
    // An acknowledgment makes it idle whatever it does.
    sequencer.Stop();
    EXPECT_FALSE(sequencer.isIdle());
    sequencer.ResetSequence();
    EXPECT_TRUE(sequencer.isIdle());
}

TEST_F(OrdlaneTest, AStopBeforeTheThreadWaitsEndsItAndAbortsAHeldRequest) {
    Hand();
    // The stop is given before the thread starts, so it takes effect before the held request is
    // run, and the request is aborted instead.
    sequencer.Stop();
    sequencer.Start();
    // The thread ends without executing; the destructor joins it. The slot empties before the
    // abort is logged, so wait for the log line.
    ASSERT_TRUE(
        Eventually([&] { return log.Contains(LevelInformation, u"Aborted a hosted request"); }));
    EXPECT_EQ(host->getRequest(), nullptr);
    EXPECT_EQ(results.Executions(), 0);
}

TEST_F(OrdlaneTest, AStopDuringOrBeforeARetryWaitEndsItAndAbortsTheRequest) {
    struct Case {
        const char* name;
        bool stopDuringExecution;  // else during the 300 s wait
    } cases[] = {{"stop during the wait", false}, {"stop before the wait", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        reports.client->events.clear();
        results.codes = {1201, 0};
        results.executions = 0;
        {
            // A separate host and sequencer in this scope, so leaving it destroys the sequencer
            // and joins its thread before the checks that follow.
            auto own = std::make_shared<CMsgRequestHost>();
            Ordlane stopping{own, fakes.clock};
            // When set, the stop is issued inside the first Publish, so it is already pending when
            // the retry wait would begin.
            results.duringPublish = [&] {
                if (c.stopDuringExecution) {
                    stopping.Stop();
                }
            };
            stopping.Start();
            auto made = MakeRequest(fakes.services);
            made->setAmretryDelay(300);
            made->setAmretryMaxCount(1);
            RequestPtr request(made.release());
            ASSERT_TRUE(own->SetRequest(request));
            if (!c.stopDuringExecution) {
                ASSERT_TRUE(fakes.clock->WaitForBlocked(1));
                // The 300 s retry delay is asked as 300000 ms.
                EXPECT_EQ(fakes.clock->Waits().back().milliseconds, 300000u);
                stopping.Stop();
            }
            // The clock never moves: the thread ends only because the stop ended the wait.
            const bool ended = Eventually(
                [&] { return log.Contains(LevelInformation, u"Exiting from sequencer"); });
            EXPECT_TRUE(ended);
            if (!ended) {
                fakes.clock->ReleaseAll();  // so the join below cannot hang the test
            }
            EXPECT_EQ(own->getRequest(), nullptr);
        }
        // Cleared once the sequencer is gone, because the lambda refers to it.
        results.duringPublish = nullptr;
        // Either way the stop ends the wait without a second run, and the abort is reported once.
        EXPECT_EQ(results.Executions(), 1);
        EXPECT_TRUE(log.Contains(LevelInformation, u"Retry wait ended by a stop"));
        EXPECT_FALSE(log.Contains(LevelInformation, u"Retry timed out"));
        ASSERT_EQ(reports.client->events.size(), 1u);
        EXPECT_NE(reports.client->events[0].find(u"Request Aborted"), std::u16string::npos);
    }
}

}  // namespace
