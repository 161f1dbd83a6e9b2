/*
 * Drives CMsgRequestDispatchThread against a fake clock, a fake environment detector and a fake
 * host that takes handed-over requests. Some tests start the real thread and steer it by advancing
 * the clock and watching the waits it records. Others call Iterate directly for one pass without
 * starting the thread. Publications go to a shared recording list instead of a message bus. The
 * fixture points the fake services' queue at the dispatch thread, so a request that reschedules
 * itself lands back in that same queue.
 */
#include "modules/sequencer/dispatch/CMsgRequestDispatchThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/ExceptionCapture.h"
#include "diagnostics/testing/LogCapture.h"
#include "modules/sequencer/testing/SequencerFakes.h"

namespace {

using namespace std::chrono_literals;
using Ambertide::testing::FakeClock;
using sequencertest::MakeRequest;

// The dispatch thread with its publications recorded instead of sent.
class RecordingDispatchThread : public CMsgRequestDispatchThread {
public:
    using CMsgRequestDispatchThread::CMsgRequestDispatchThread;

    // Every bus client the thread creates writes into the same shared list, so names published
    // through short-lived clients remain readable here.
    std::vector<std::u16string> Published() { return published_->Names(); }
    std::unique_ptr<Ostrand::MessageBus> getMessageBusClient() override {
        return std::make_unique<sequencertest::PublishRecordingBus>(published_);
    }

private:
    std::shared_ptr<sequencertest::PublishedNames> published_ =
        std::make_shared<sequencertest::PublishedNames>();
};

class DispatchThreadTest : public ::testing::Test {
protected:
    // The services' queue must point at dispatch for reschedule to re-enqueue, and the event is
    // initialised before any thread can wait on it.
    DispatchThreadTest() {
        EXPECT_TRUE(event.Init());
        dispatch.setRequestHost(host);
        fakes.services->queue = &dispatch;
    }
    // Releasing every fake-clock wait first means a started thread is not left blocked in a fake
    // wait when Shutdown runs.
    ~DispatchThreadTest() override {
        fakes.clock->ReleaseAll();
        dispatch.Shutdown();
    }
    // A never-expiring timeout keeps the request from timing out while tests advance the fake
    // clock; ownership passes from MakeRequest's pointer into a RequestPtr.
    RequestPtr Request(const std::u16string& line = u"/application_id:a") {
        auto made = MakeRequest(fakes.services, line);
        made->setTimeout(CMsgRequest::kNever);
        return RequestPtr(made.release());
    }
    // The thread's n-th wait (counted from 1) began; its length.
    DWORD NthWait(size_t n) {
        EXPECT_TRUE(WaitForWaits(n)) << "wait " << n << " never began";
        // Waits() keeps every wait in the order it began, so the n-th wait is at index n - 1.
        return fakes.clock->Waits()[n - 1].milliseconds;
    }
    // Polls every 5 ms for up to 2000 rounds, about ten seconds. It needs both n recorded waits
    // and a blocked waiter, not just the recorded count.
    bool WaitForWaits(size_t n) {
        for (int i = 0; i < 2000; ++i) {
            if (fakes.clock->Waits().size() >= n && fakes.clock->Blocked() > 0) {
                return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    sequencertest::Services fakes;
    ETWLogging::testing::LogCapture log;
    ExceptionReporting::testing::ExceptionCapture reports;
    sequencertest::FakeDetector detector;
    // Members are built in declaration order, so the clock, detector, event and host exist before
    // dispatch uses them, and dispatch is destroyed first.
    CWaitableEvent event{fakes.clock};
    std::shared_ptr<sequencertest::FakeHost> host = std::make_shared<sequencertest::FakeHost>();
    RecordingDispatchThread dispatch{event, detector, fakes.clock};
};

// Seven one-minute idle waits pass. Once the eighth wait begins, exactly one unload publication
// has been recorded, so later idle wakes do not repeat it.
TEST_F(DispatchThreadTest, AnEmptyQueueWaitsAMinuteAndAfterFiveIdleWakesAsksForUnloadOnce) {
    ASSERT_TRUE(dispatch.Start());
    for (size_t wake = 1; wake <= 7; ++wake) {
        EXPECT_EQ(NthWait(wake), 60000u);
        fakes.clock->Advance(60000);
    }
    ASSERT_TRUE(WaitForWaits(8));
    EXPECT_EQ(dispatch.Published(), (std::vector<std::u16string>{u"zel.sequencer.unload"}));
}

TEST_F(DispatchThreadTest, ABusySequencerResetsTheIdleCountdown) {
    ASSERT_TRUE(dispatch.Start());
    for (size_t wake = 1; wake <= 4; ++wake) {
        NthWait(wake);
        fakes.clock->Advance(60000);
    }
    NthWait(5);
    // A busy detector during the fifth wake resets the countdown: four further idle wakes
    // afterwards publish nothing.
    detector.gateIdle = false;
    fakes.clock->Advance(60000);
    NthWait(6);
    detector.gateIdle = true;
    for (size_t wake = 6; wake <= 9; ++wake) {
        NthWait(wake);
        fakes.clock->Advance(60000);
    }
    ASSERT_TRUE(WaitForWaits(10));
    EXPECT_TRUE(dispatch.Published().empty());
}

TEST_F(DispatchThreadTest, AQueuedRequestIsHandedOverAndARescheduledOneWaitsItsDelay) {
    ASSERT_TRUE(dispatch.Start());
    NthWait(1);
    // Enqueue ends the one-minute wait early; the pass hands the request to the host and empties
    // the queue before the second wait begins.
    dispatch.Enqueue(Request());
    NthWait(2);
    ASSERT_EQ(host->Taken(), 1u);
    EXPECT_EQ(dispatch.QueueSize(), 0u);
    // The host gives it back to be rescheduled: the next wait is its delay, not a minute.
    RequestPtr back = std::move(host->taken[0]);
    // The request is released from the RequestPtr before reschedule puts it back in the dispatch
    // queue through the fake services.
    back.release()->reschedule();
    EXPECT_EQ(NthWait(3), 300000u);
    EXPECT_EQ(dispatch.QueueSize(), 1u);
}

TEST_F(DispatchThreadTest, ViewerClosedWithABusyAlertManagerPausesAndSkipsTheQueue) {
    // The alert manager is reported busy before the thread starts, so the first pass leaves the
    // queued request in place.
    detector.amIdle = false;
    dispatch.Enqueue(Request());
    ASSERT_TRUE(dispatch.Start());
    ASSERT_TRUE(WaitForWaits(2));  // the first pass found the alert manager busy
    const size_t before = fakes.clock->Waits().size();
    const int queries = detector.environmentQueries;
    event.Signal(u"viewer_closed");
    ASSERT_TRUE(WaitForWaits(before + 1));
    // viewer_closed brings a 5000 ms sleep and then a return to waiting on the event. No new
    // environment query is made and nothing is handed to the host.
    EXPECT_EQ(fakes.clock->Waits()[before].kind, FakeClock::WaitKind::Sleep);
    EXPECT_EQ(fakes.clock->Waits()[before].milliseconds, 5000u);
    fakes.clock->Advance(5000);
    ASSERT_TRUE(WaitForWaits(before + 2));
    EXPECT_EQ(fakes.clock->Waits()[before + 1].kind, FakeClock::WaitKind::Event);
    EXPECT_EQ(detector.environmentQueries, queries);
    EXPECT_EQ(host->Taken(), 0u);
    EXPECT_TRUE(log.Contains(ETWLogging::LevelInformation, u"Alert Manager is not idle"));
}

TEST_F(DispatchThreadTest, DuplicatesAreDroppedOnlyWhenTheNewcomerSaysSo) {
    struct Case {
        bool firstIgnores;
        bool secondIgnores;
        size_t queued;
    } const cases[] = {{false, true, 1}, {true, false, 2}, {false, false, 2}};
    // Each case uses its own never-started queue. The ids and categories differ only in case, yet
    // they count as duplicates, and only the second request's flag decides whether it is dropped.
    for (const Case& c : cases) {
        RecordingDispatchThread queue(event, detector, fakes.clock);
        RequestPtr first = Request(u"/application_id:A /category_name:x");
        RequestPtr second = Request(u"/application_id:a /category_name:X");
        first->setIgnoreOnDuplicate(c.firstIgnores);
        second->setIgnoreOnDuplicate(c.secondIgnores);
        queue.Enqueue(std::move(first));
        queue.Enqueue(std::move(second));
        EXPECT_EQ(queue.QueueSize(), c.queued);
    }
    EXPECT_TRUE(log.Contains(ETWLogging::LevelInformation, u"Duplicate Request Dropped"));
}

TEST_F(DispatchThreadTest, NoNetworkDispatchesNothing) {
    detector.environment = 0;
    dispatch.Enqueue(Request());
    // Iterate runs one pass on the calling thread; with environment 0 it still returns true and
    // keeps the request queued.
    EXPECT_TRUE(dispatch.Iterate(u""));
    EXPECT_EQ(host->Taken(), 0u);
    EXPECT_EQ(dispatch.QueueSize(), 1u);
    EXPECT_TRUE(log.Contains(ETWLogging::LevelInformation, u"Internet is not connected"));
}

TEST_F(DispatchThreadTest, OnePickPerPassInQueueOrderSkippingRequestsNotReady) {
    detector.environment = 0x20000002;  // connected, locked
    RequestPtr waits = Request(u"/application_id:waits");
    RequestPtr notDue = Request(u"/application_id:notdue");
    static_cast<CMsgRequest&>(*notDue).setDueFromDelay();
    notDue->setWaitForEnv(false);
    RequestPtr goes = Request(u"/application_id:goes");
    goes->setWaitForEnv(false);
    RequestPtr also = Request(u"/application_id:also");
    also->setWaitForEnv(false);
    // Queue order is waits, notDue, goes, also. waits keeps its waitForEnv setting and notDue has
    // a due delay, so goes is the first ready request; also is ready too but must wait for a later
    // pass.
    for (RequestPtr* r : {&waits, &notDue, &goes, &also}) {
        dispatch.Enqueue(std::move(*r));
    }
    EXPECT_TRUE(dispatch.Iterate(u"user_unlocked"));
    ASSERT_EQ(host->Taken(), 1u);
    EXPECT_EQ(host->taken[0]->getMessagingParams().GetAppID(), u"goes");
    // The event name passed to Iterate is stored on the request that is handed over.
    EXPECT_EQ(host->taken[0]->getEventName(), u"user_unlocked");
    EXPECT_EQ(dispatch.QueueSize(), 3u);
}

TEST_F(DispatchThreadTest, ExpiredRequestsLeaveWithATimeoutReport) {
    // A timeout of 1 is exceeded once the clock moves 1000 ms; the pass returns false and removes
    // the request with an error log.
    auto made = MakeRequest(fakes.services);
    made->setTimeout(1);
    dispatch.Enqueue(RequestPtr(made.release()));
    fakes.clock->Advance(1000);
    EXPECT_FALSE(dispatch.Iterate(u""));
    EXPECT_EQ(dispatch.QueueSize(), 0u);
    EXPECT_TRUE(log.Contains(ETWLogging::LevelError, u"Request Timeout - APPID: a"));
}

TEST_F(DispatchThreadTest, ARefusedHandOverStaysFirst) {
    // A refused hand-over keeps the request at the head of the queue, so the next pass offers the
    // same one again.
    host->refuse = true;
    dispatch.Enqueue(Request(u"/application_id:first"));
    dispatch.Enqueue(Request(u"/application_id:second"));
    EXPECT_TRUE(dispatch.Iterate(u""));
    EXPECT_EQ(dispatch.QueueSize(), 2u);
    host->refuse = false;
    EXPECT_TRUE(dispatch.Iterate(u""));
    ASSERT_EQ(host->Taken(), 1u);
    EXPECT_EQ(host->taken[0]->getMessagingParams().GetAppID(), u"first");
}

// While the pass is blocked inside a detector query, an Enqueue from another thread must finish
// within ten seconds, so the queue is not held across that query. Afterwards the pass hands over
// first, and second remains queued.
TEST_F(DispatchThreadTest, EnqueueDoesNotWaitForADetectorQuery) {
    dispatch.Enqueue(Request(u"/application_id:first"));
    detector.BlockEnvironmentQueries();
    auto pass = std::async(std::launch::async, [&] { return dispatch.Iterate(u""); });
    ASSERT_TRUE(detector.WaitUntilBlocked());
    auto queued = std::async(std::launch::async,
                             [&] { dispatch.Enqueue(Request(u"/application_id:second")); });
    EXPECT_EQ(queued.wait_for(10s), std::future_status::ready);
    detector.Unblock();
    EXPECT_TRUE(pass.get());
    EXPECT_EQ(host->Taken(), 1u);
    EXPECT_EQ(dispatch.QueueSize(), 1u);
}

// Since nothing is dispatched, a second environment query can only come from another pass that
// starts as soon as the second wait takes the pending signal.
TEST_F(DispatchThreadTest, ARequestQueuedDuringAPassEndsTheNextWaitAtOnce) {
    detector.environment = 0;  // nothing leaves the queue
    dispatch.Enqueue(Request(u"/application_id:first"));
    detector.BlockEnvironmentQueries();
    ASSERT_TRUE(dispatch.Start());
    ASSERT_TRUE(detector.WaitUntilBlocked());  // inside the first pass
    dispatch.Enqueue(Request(u"/application_id:second"));
    detector.Unblock();
    // The next wait takes the signal given during the pass, and another pass follows at once.
    ASSERT_TRUE(WaitForWaits(2));
    EXPECT_GE(detector.environmentQueries, 2);
}

TEST_F(DispatchThreadTest, ShutdownRightAfterStartAbortsTheQueueAndASecondStartServes) {
    dispatch.Enqueue(Request(u"/application_id:first"));
    detector.environment = 0;
    ASSERT_TRUE(dispatch.Start());
    // Shutdown right after Start aborts every queued request with an error log and empties the
    // queue, and the thread logs its exit.
    dispatch.Shutdown();
    EXPECT_EQ(dispatch.QueueSize(), 0u);
    EXPECT_TRUE(log.Contains(ETWLogging::LevelError, u"Request Aborted - APPID: first"));
    EXPECT_TRUE(log.Contains(ETWLogging::LevelInformation, u"Exit from CMsgRequestDispatchThread"));

    // A second Start on the same object must serve again; the poll gives the host about ten
    // seconds to take the new request.
    detector.environment = 0x20000000;
    ASSERT_TRUE(dispatch.Start());
    dispatch.Enqueue(Request(u"/application_id:second"));
    for (int i = 0; i < 2000 && host->Taken() == 0; ++i) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(host->Taken(), 1u);
}

// Requests enqueued where the thread has ended or never ran stay queued without an abort log until
// the object is destroyed, which aborts them.
TEST_F(DispatchThreadTest, WhatAStoppedQueueStillHoldsIsAbortedWhenItGoes) {
    struct Case {
        const char* name;
        bool ranBefore;  // started and shut down, else never started
    } cases[] = {{"queued after the thread ended", true}, {"queued, never started", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        {
            RecordingDispatchThread stopped{event, detector, fakes.clock};
            if (c.ranBefore) {
                ASSERT_TRUE(stopped.Start());
                stopped.Shutdown();
            }
            // As a request rescheduled by a sequencer that finished after the stop.
            auto made = MakeRequest(fakes.services, u"/application_id:left");
            made->setTimeout(CMsgRequest::kNever);
            stopped.Enqueue(RequestPtr(made.release()));
            EXPECT_EQ(stopped.QueueSize(), 1u);
            EXPECT_FALSE(log.Contains(ETWLogging::LevelError, u"Request Aborted"));
        }
        EXPECT_TRUE(log.Contains(ETWLogging::LevelError, u"Request Aborted - APPID: left"));
    }
}

}  // namespace
