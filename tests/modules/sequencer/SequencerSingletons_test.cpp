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
#include "modules/sequencer/request/CMsgRequestBuilder.h"

namespace {

// A detector that finds everything idle and connected without a bus.
class IdleDetector : public IUserEnvironmentDetector {
public:
    bool inMetroMode() override { return false; }
    bool inLockedMode() override { return false; }
    bool inRetailMode() override { return false; }
    bool inConnectedMode() override { return true; }
    bool inFullscreenMode() override { return false; }
    bool inScreenSaverMode() override { return false; }
    bool isAMIdle() override { return true; }
    bool isGateIdle() override { return true; }
    uint32_t GetEnvironmentState(uint32_t mask) override { return mask & kNetworkConnected; }
    Ostrand::ModuleStatus RequestStatus(const std::u16string&, std::u16string&) override {
        return 1;
    }
    Ostrand::ModuleStatus RequestStatusEx(const std::u16string&, std::u16string&,
                                          std::u16string&) override {
        return 1;
    }
    std::unique_ptr<Ostrand::MessageBus> getMessageBusClient() override { return nullptr; }
    std::shared_ptr<Ostrand::Message> createMessage(const std::u16string&, const std::u16string&,
                                                    const std::u16string&) override {
        return nullptr;
    }
};

// A host that keeps what it is given.
class KeepingHost : public Messaging::IMsgRequestHost {
public:
    void completeRequest() override {}
    bool SetRequest(RequestPtr& request) override {
        std::lock_guard lock(mutex);
        taken.push_back(std::move(request));
        return true;
    }
    void waitForRequest() override {}
    void wake() override {}
    void onAbortRequest() override {}
    void onPublishFailed(const std::u16string&) override {}
    IMsgRequest* getRequest() override { return nullptr; }
    void RescheduleRequest() override {}
    size_t Taken() {
        std::lock_guard lock(mutex);
        return taken.size();
    }
    std::mutex mutex;
    std::vector<RequestPtr> taken;
};

// A monitor that binds no bus: Start fails unless told to succeed (it then subscribes nothing).
class NoBusMonitor : public CUserEnvironmentMonitor {
public:
    NoBusMonitor(IWaitableEvent& event, IUserEnvironmentDetector& detector, const bool& succeed)
        : CUserEnvironmentMonitor(event, detector), succeed_(succeed) {}
    std::unique_ptr<Ostrand::MessageBus> getMessageBusClient() override {
        return succeed_ ? std::unique_ptr<Ostrand::MessageBus>(new NullBus) : nullptr;
    }

private:
    // Every subscription succeeds and nothing is ever delivered.
    struct NullBus : Ostrand::MessageBus {
        using Handler = Ostrand::MessageHandler;
        using Msg = std::shared_ptr<Ostrand::Message>;
        Ostrand::ModuleStatus publish(const Msg&) override { return 0; }
        Ostrand::ModuleStatus publishAsActiveSession(const Msg&) override { return 0; }
        Ostrand::ModuleStatus request(const Msg&, const Ostrand::ReplyHandler&,
                                      ULONGLONG) override {
            return 1;
        }
        Ostrand::ModuleStatus request(const Msg&, std::shared_ptr<Ostrand::Reply>&,
                                      ULONGLONG) override {
            return 1;
        }
        Ostrand::ModuleStatus requestAsActiveSession(const Msg&, const Ostrand::ReplyHandler&,
                                                     ULONGLONG) override {
            return 1;
        }
        Ostrand::ModuleStatus requestAsActiveSession(const Msg&, std::shared_ptr<Ostrand::Reply>&,
                                                     ULONGLONG) override {
            return 1;
        }
        Ostrand::ModuleStatus subscribe(const std::u16string&, const std::u16string&,
                                        const Handler&) override {
            return 0;
        }
        Ostrand::ModuleStatus subscribe(const std::u16string&, const Handler&) override {
            return 0;
        }
        Ostrand::ModuleStatus subscribeSession(const std::u16string&, const std::u16string&,
                                               const Handler&) override {
            return 0;
        }
        Ostrand::ModuleStatus subscribeSession(const std::u16string&, const Handler&) override {
            return 0;
        }
        Ostrand::ModuleStatus subscribeFilter(const std::u16string&, const std::u16string&,
                                              const Handler&) override {
            return 0;
        }
        Ostrand::ModuleStatus subscribeFilter(const std::u16string&, const Handler&) override {
            return 0;
        }
        Ostrand::ModuleStatus subscribeFilterSession(const std::u16string&, const std::u16string&,
                                                     const Handler&) override {
            return 0;
        }
        Ostrand::ModuleStatus subscribeFilterSession(const std::u16string&,
                                                     const Handler&) override {
            return 0;
        }
        Ostrand::ModuleStatus unsubscribe(const std::u16string&) override { return 0; }
    };
    const bool& succeed_;
};

class SequencerSingletonsTest : public ::testing::Test {
protected:
    SequencerSingletonsTest() {
        SequencerSingletons::Parts parts;
        parts.clock = clock;
        parts.detector = std::make_unique<IdleDetector>();
        parts.makeMonitor = [this](IWaitableEvent& e, IUserEnvironmentDetector& d) {
            return std::make_unique<NoBusMonitor>(e, d, monitorStarts);
        };
        singletons = std::make_unique<SequencerSingletons>(std::move(parts));
    }
    ~SequencerSingletonsTest() override {
        clock->ReleaseAll();
        singletons.reset();
    }
    RequestPtr Request(const std::u16string& appId) {
        return CMsgRequestBuilder(singletons->requestServices())
            .PrepareRequest(
                u"{\"priority\":\"P3\",\"requesttimeout\":3600,"
                u"\"rescheduledelay\":300,\"envcheckmask\":536870943,"
                u"\"waitforenv\":false,\"amretrydelay\":1,\"amretrymaxcount\":1,"
                u"\"extraparams\":\"/application_id:" +
                appId + u"\"}");
    }
    static bool WaitFor(const std::function<bool()>& done) {
        for (int i = 0; i < 2000 && !done(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done();
    }

    ETWLogging::testing::LogCapture log;
    ExceptionReporting::testing::ExceptionCapture reports;
    std::shared_ptr<Ambertide::testing::FakeClock> clock =
        std::make_shared<Ambertide::testing::FakeClock>();
    bool monitorStarts = true;
    std::unique_ptr<SequencerSingletons> singletons;
};

TEST_F(SequencerSingletonsTest, AFailingMonitorLeavesItNotStarted) {
    monitorStarts = false;
    auto host = std::make_shared<KeepingHost>();
    EXPECT_FALSE(singletons->start(host));
    EXPECT_FALSE(singletons->started());
    monitorStarts = true;
    EXPECT_TRUE(singletons->start(host));
    EXPECT_TRUE(singletons->started());
    EXPECT_TRUE(singletons->start(nullptr));  // at once: already started
}

TEST_F(SequencerSingletonsTest, StopAbortsTheQueueAndAStartAfterItServesTheNewHost) {
    auto first = std::make_shared<KeepingHost>();
    ASSERT_TRUE(singletons->start(first));
    singletons->dispatchThread().Enqueue(Request(u"one"));
    ASSERT_TRUE(WaitFor([&] { return first->Taken() == 1; }));

    singletons->stop();
    EXPECT_FALSE(singletons->started());
    singletons->dispatchThread().Enqueue(Request(u"queued_while_stopped"));
    auto second = std::make_shared<KeepingHost>();
    ASSERT_TRUE(singletons->start(second));
    singletons->dispatchThread().Enqueue(Request(u"two"));
    // One pick per wake: the two signals given before the thread first waited make one wake,
    // so the second request goes at the next timed wake.
    ASSERT_TRUE(WaitFor([&] {
        if (second->Taken() == 1 && clock->Blocked() > 0) {
            clock->Advance(60000);
        }
        return second->Taken() == 2;
    }));
    EXPECT_EQ(first->Taken(), 1u);

    // A request rescheduled by its host goes back into the module's queue.
    RequestPtr back = std::move(second->taken[0]);
    back.release()->reschedule();
    EXPECT_EQ(singletons->dispatchThread().QueueSize(), 1u);
    singletons->stop();
    EXPECT_EQ(singletons->dispatchThread().QueueSize(), 0u);
    EXPECT_TRUE(
        log.Contains(ETWLogging::LevelError, u"Request Aborted - APPID: queued_while_stopped"));
}

}  // namespace
