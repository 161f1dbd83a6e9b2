/*
 * Tests how the sequencer's module-wide singletons start and stop, and how their dispatch thread
 * hands queued requests to the host it was started with. The fixture builds SequencerSingletons
 * from parts that hold a fake clock, a fake detector and a monitor factory. The factory makes
 * NoBusMonitor, whose bus binding follows the fixture's monitorStarts flag, so a test can make
 * start fail by clearing that flag. Requests come from the builder over the singletons' own
 * request services, so a request a host reschedules goes back into the dispatch thread's queue.
 */
#include "modules/sequencer/SequencerSingletons.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/ExceptionCapture.h"
#include "diagnostics/testing/LogCapture.h"
#include "foundation/time/testing/FakeClock.h"
#include "modules/sequencer/testing/SequencerFakes.h"
#include "modules/sequencer/request/CMsgRequestBuilder.h"

namespace {

// A monitor whose bus takes every subscription when the test lets it bind one.
class NoBusMonitor : public CUserEnvironmentMonitor {
public:
    NoBusMonitor(IWaitableEvent& event, IUserEnvironmentDetector& detector, const bool& binds)
        : CUserEnvironmentMonitor(event, detector), binds_(binds) {}
    std::unique_ptr<Ostrand::MessageBus> getMessageBusClient() override {
        // A null client is how a failed bind is shown; the first test checks that start then
        // returns false and leaves the singletons not started.
        return binds_ ? std::make_unique<sequencertest::PublishRecordingBus>() : nullptr;
    }

private:
    // A reference to the fixture's flag, read on each getMessageBusClient call, so changing
    // monitorStarts after the monitor is made still changes later bindings.
    const bool& binds_;
};

class SequencerSingletonsTest : public ::testing::Test {
protected:
    SequencerSingletonsTest() {
        SequencerSingletons::Parts parts;
        parts.clock = clock;
        parts.detector = std::make_unique<sequencertest::FakeDetector>();
        // The singletons make the monitor with their own event and detector; capturing this ties
        // every monitor they make to the one monitorStarts flag.
        parts.makeMonitor = [this](IWaitableEvent& e, IUserEnvironmentDetector& d) {
            return std::make_unique<NoBusMonitor>(e, d, monitorStarts);
        };
        singletons = std::make_unique<SequencerSingletons>(std::move(parts));
    }
    ~SequencerSingletonsTest() override {
        // Releasing the fake clock first means no wait on it stays blocked when the singletons are
        // destroyed on the next line.
        clock->ReleaseAll();
        singletons.reset();
    }
    RequestPtr Request(const std::u16string& appId) {
        // The app id goes at the end of extraparams after /application_id:, so hosts and the abort
        // log can tell requests apart by it; the other fields are fixed for every request.
        return CMsgRequestBuilder(singletons->requestServices())
            .PrepareRequest(
                u"{\"priority\":\"P3\",\"requesttimeout\":3600,"
                u"\"rescheduledelay\":300,\"envcheckmask\":536870943,"
                u"\"waitforenv\":false,\"amretrydelay\":1,\"amretrymaxcount\":1,"
                u"\"extraparams\":\"/application_id:" +
                appId + u"\"}");
    }
    static bool WaitFor(const std::function<bool()>& done) { return sequencertest::WaitFor(done); }

    ETWLogging::testing::LogCapture log;
    ExceptionReporting::testing::ExceptionCapture reports;
    std::shared_ptr<Ambertide::testing::FakeClock> clock =
        std::make_shared<Ambertide::testing::FakeClock>();
    bool monitorStarts = true;
    std::unique_ptr<SequencerSingletons> singletons;
};

TEST_F(SequencerSingletonsTest, AFailingMonitorLeavesItNotStarted) {
    monitorStarts = false;
    auto host = std::make_shared<sequencertest::FakeHost>();
    EXPECT_FALSE(singletons->start(host));
    EXPECT_FALSE(singletons->started());
    monitorStarts = true;
    EXPECT_TRUE(singletons->start(host));
    EXPECT_TRUE(singletons->started());
    EXPECT_TRUE(singletons->start(nullptr));  // at once: already started
}

TEST_F(SequencerSingletonsTest, StopAbortsTheQueueAndAStartAfterItServesTheNewHost) {
    auto first = std::make_shared<sequencertest::FakeHost>();
    ASSERT_TRUE(singletons->start(first));
    singletons->dispatchThread().Enqueue(Request(u"one"));
    ASSERT_TRUE(WaitFor([&] { return first->Taken() == 1; }));

    // After stop, the request queued while stopped must not reach either host; the final log check
    // shows it was aborted with its app id.
    singletons->stop();
    EXPECT_FALSE(singletons->started());
    singletons->dispatchThread().Enqueue(Request(u"queued_while_stopped"));
    auto second = std::make_shared<sequencertest::FakeHost>();
    ASSERT_TRUE(singletons->start(second));
    singletons->dispatchThread().Enqueue(Request(u"two"));
    // One pick per wake: the two signals given before the thread first waited make one wake,
    // so the second request goes at the next timed wake.
    ASSERT_TRUE(WaitFor([&] {
        // The dispatch thread is on a timed wait once the second host has its first request;
        // advancing the fake clock by 60000 wakes it so it picks the next request.
        if (second->Taken() == 1 && clock->Blocked() > 0) {
            clock->Advance(60000);
        }
        return second->Taken() == 2;
    }));
    EXPECT_EQ(first->Taken(), 1u);

    // A request rescheduled by its host goes back into the module's queue.
    RequestPtr back = std::move(second->taken[0]);
    // release() gives up the test's ownership before reschedule, which puts the request back into
    // the module's queue, as the size check of 1 then shows.
    back.release()->reschedule();
    EXPECT_EQ(singletons->dispatchThread().QueueSize(), 1u);
    singletons->stop();
    // Stopping the module empties its queue: the rescheduled request is dropped along with
    // anything else waiting.
    EXPECT_EQ(singletons->dispatchThread().QueueSize(), 0u);
    EXPECT_TRUE(
        log.Contains(ETWLogging::LevelError, u"Request Aborted - APPID: queued_while_stopped"));
}

}  // namespace
