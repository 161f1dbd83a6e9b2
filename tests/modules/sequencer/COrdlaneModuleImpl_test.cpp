#include "modules/sequencer/module/COrdlaneModuleImpl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <processthreadsapi.h>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/ExceptionCapture.h"
#include "diagnostics/testing/LogCapture.h"
#include "foundation/HelperFunctions.h"
#include "framework/bus/MessageBusClient.h"
#include "framework/bus/MessageBusShimImpl.h"
#include "framework/testing/FakeMessageBus.h"
#include "modules/sequencer/testing/SequencerFakes.h"

namespace {

using ETWLogging::LevelError;
using Ostrand::testing::FakeMessageBus;

// A show request whose alert-manager retry waits 300 seconds, once.
constexpr char16_t kRetryingShowPayload[] =
    u"{\"priority\":\"P3\",\"requesttimeout\":3600,\"rescheduledelay\":300,"
    u"\"envcheckmask\":536870943,\"waitforenv\":false,\"amretrydelay\":300,"
    u"\"amretrymaxcount\":1,\"extraparams\":\"/application_id:app /category_name:tips\"}";

constexpr char16_t kShowPayload[] =
    u"{\"priority\":\"P3\",\"requesttimeout\":3600,\"rescheduledelay\":300,"
    u"\"envcheckmask\":536870943,\"waitforenv\":false,"
    u"\"extraparams\":\"/application_id:app /category_name:tips\"}";

// A header as the bus stamps it for a sender with this uid and pid.
Ostrand::MessageHeader Stamped(DWORD uid, DWORD pid) {
    Ostrand::MessageHeader header = Ostrand::makeMessageHeaderTemplate();
    const DWORD extra[3] = {uid, pid, 0};
    std::memcpy(header.originatorExtra, extra, sizeof(extra));
    return header;
}

// A monitor that subscribes nothing (its bus takes every subscription).
class QuietMonitor : public CUserEnvironmentMonitor {
public:
    using CUserEnvironmentMonitor::CUserEnvironmentMonitor;
    std::unique_ptr<Ostrand::MessageBus> getMessageBusClient() override {
        return std::make_unique<sequencertest::PublishRecordingBus>();
    }
};

// A web request that fetches nothing and answers its hand-over with the test's function.
class ScriptedWebRequest : public Messaging::IZelWebRequest {
public:
    explicit ScriptedWebRequest(std::function<uint32_t()> publish) : publish_(std::move(publish)) {}
    uint32_t Execute() override { return 0; }
    uint32_t Publish() override { return publish_(); }

private:
    std::function<uint32_t()> publish_;
};

// Holds the sequencer inside its hand-over until the test opens it.
class Gate {
public:
    void Arrive() {
        std::unique_lock lock(mutex_);
        arrived_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    bool WaitArrived() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return arrived_; });
    }
    void Open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool arrived_ = false;
    bool open_ = false;
};

struct UnloadRecorder {
    static DWORD Callback(void* context, LPCWSTR name, ULONGLONG) {
        static_cast<UnloadRecorder*>(context)->asked.push_back(name);
        return 0;
    }
    std::vector<std::u16string> asked;
};

class OrdlaneModuleTest : public ::testing::Test {
protected:
    OrdlaneModuleTest() {
        SequencerSingletons::Parts parts;
        parts.clock = dispatchClock;
        parts.detector = std::make_unique<sequencertest::FakeDetector>();
        parts.makeMonitor = [](IWaitableEvent& e, IUserEnvironmentDetector& d) {
            return std::make_unique<QuietMonitor>(e, d);
        };
        singletons = std::make_unique<SequencerSingletons>(std::move(parts));
    }
    ~OrdlaneModuleTest() override {
        dispatchClock->ReleaseAll();
        moduleClock->ReleaseAll();
        singletons.reset();
    }

    // A module on `bus`. `keepClient` receives the module's bus client, to keep it beyond the
    // module as the module manager does; `publish` answers each execution's hand-over to the
    // alert manager.
    std::unique_ptr<COrdlaneModuleImpl> Module(
        FakeMessageBus& bus, std::shared_ptr<Ostrand::MessageBusClient>* keepClient = nullptr,
        std::function<uint32_t()> publish = nullptr) {
        COrdlaneModuleImpl::Parts parts;
        parts.singletons = singletons.get();
        parts.clock = moduleClock;
        parts.makeDetector = [] {
            auto detector = std::make_unique<sequencertest::FakeDetector>();
            detector->environment = 0x20000000 | 0x2;
            return detector;
        };
        if (publish) {
            parts.createWebRequest = [publish](IMsgRequest&) {
                return std::make_unique<ScriptedWebRequest>(publish);
            };
        }
        auto module = std::make_unique<COrdlaneModuleImpl>(std::move(parts));
        auto client = std::make_shared<Ostrand::MessageBusClient>(
            std::make_shared<Ostrand::MessageBusShimImpl>(bus.handle(), bus.functions()));
        if (keepClient != nullptr) {
            *keepClient = client;
        }
        auto shim = std::make_shared<Ostrand::internal::ModuleManagerShim>(
            &unloads, &UnloadRecorder::Callback);
        EXPECT_EQ(module->baseInitialize(u"Ordlane", u"", {}, shim, client), 0u);
        return module;
    }

    // Starts the module: its start pauses 500 ms on the module's clock.
    Ostrand::ModuleStatus Start(COrdlaneModuleImpl& module) {
        Ostrand::ModuleStatus status = 1;
        std::thread starting([&] { status = module.start(); });
        if (moduleClock->WaitForBlocked(1)) {
            EXPECT_EQ(moduleClock->Waits().back().milliseconds, 500u);
            moduleClock->Advance(500);
        }
        starting.join();
        return status;
    }

    // Singletons whose start fails: their monitor has no bus.
    void UseUnstartableSingletons() {
        singletons.reset();
        SequencerSingletons::Parts parts;
        parts.clock = dispatchClock;
        parts.detector = std::make_unique<sequencertest::FakeDetector>();
        parts.makeMonitor = [](IWaitableEvent& e, IUserEnvironmentDetector& d) {
            class Unbound : public CUserEnvironmentMonitor {
            public:
                using CUserEnvironmentMonitor::CUserEnvironmentMonitor;
                std::unique_ptr<Ostrand::MessageBus> getMessageBusClient() override {
                    return nullptr;
                }
            };
            return std::make_unique<Unbound>(e, d);
        };
        singletons = std::make_unique<SequencerSingletons>(std::move(parts));
    }

    // Runs `teardown` (a stop and the module's destruction) on a thread of its own; true when
    // it ended within `limit` of real time. The module's clock is never advanced meanwhile,
    // so a teardown that waits on it ends only when the clock is released, after the limit.
    bool EndsWithin(std::chrono::seconds limit, std::function<void()> teardown) {
        auto ended = std::async(std::launch::async, std::move(teardown));
        const bool inTime = ended.wait_for(limit) == std::future_status::ready;
        moduleClock->ReleaseAll();
        ended.wait();
        return inTime;
    }

    // The "Exception" events reported so far that hold `text`.
    size_t ReportsWith(const std::u16string& text) {
        size_t count = 0;
        for (const auto& event : reports.client->events) {
            count += event.find(text) != std::u16string::npos ? 1 : 0;
        }
        return count;
    }

    // The replies published on the bus: name and payload.
    static std::vector<std::pair<std::u16string, std::u16string>> Replies(
        const FakeMessageBus& bus) {
        std::vector<std::pair<std::u16string, std::u16string>> replies;
        for (const auto& call : bus.callsTo(FakeMessageBus::Publish)) {
            EXPECT_EQ(call.sender, u"zelSequencer");
            replies.emplace_back(call.name, call.payload);
        }
        return replies;
    }

    ETWLogging::testing::LogCapture log;
    ExceptionReporting::testing::ExceptionCapture reports;
    std::shared_ptr<Ambertide::testing::FakeClock> dispatchClock =
        std::make_shared<Ambertide::testing::FakeClock>();
    std::shared_ptr<Ambertide::testing::FakeClock> moduleClock =
        std::make_shared<Ambertide::testing::FakeClock>();
    std::unique_ptr<SequencerSingletons> singletons;
    UnloadRecorder unloads;
    const Ostrand::MessageHeader root = Stamped(0, GetCurrentProcessId());
    const Ostrand::MessageHeader stranger = Stamped(4242, 777);
    const Ostrand::MessageHeader unstamped = Ostrand::makeMessageHeaderTemplate();
};

TEST_F(OrdlaneModuleTest, InitializeSubscribesTheSixNamesInNameOrder) {
    FakeMessageBus bus;
    auto module = Module(bus);
    ASSERT_EQ(module->initialize(), 0u);
    std::vector<std::u16string> names;
    for (const auto& call : bus.callsTo(FakeMessageBus::Subscribe)) {
        names.push_back(call.name);
    }
    EXPECT_EQ(names, (std::vector<std::u16string>{u"AlertManager.ActiveSession.QueueStatus.Idle",
                                                  u"zel.message.content.acknowledgment",
                                                  u"zel.message.show", u"zel.query.sequencer.state",
                                                  u"zel.query.user.environment",
                                                  u"zel.sequencer.unload"}));
    EXPECT_NE(module->sequencer(), nullptr);
}

TEST_F(OrdlaneModuleTest, AFailedSubscriptionEndsInitializeWithItsCode) {
    FakeMessageBus bus;
    bus.refuseSubscriptions(true);
    auto module = Module(bus);
    const Ostrand::ModuleStatus status = module->initialize();
    EXPECT_NE(status, 0u);
    EXPECT_EQ(bus.callsTo(FakeMessageBus::Subscribe).size(), 1u);
    // The code is written as the signed 32-bit number %ld reads.
    EXPECT_TRUE(log.Contains(
        LevelError,
        u"Failed to subscribe for message AlertManager.ActiveSession.QueueStatus.Idle. "
        u"Code " +
            helper::ToWString(std::to_string(static_cast<int32_t>(status)))));
    EXPECT_EQ(module->sequencer(), nullptr);
}

TEST_F(OrdlaneModuleTest, ShowRequestsAreQueuedOnlyFromTrustedSendersWithAValidPayload) {
    FakeMessageBus bus;
    auto module = Module(bus);
    ASSERT_EQ(module->initialize(), 0u);
    struct Case {
        const char16_t* payload;
        const Ostrand::MessageHeader* header;
        const char16_t* reply;  // null: no reply
        size_t queued;
    } cases[] = {
        {u"", &root, nullptr, 0},
        {u"{\"priority\":\"P3\"}", &root, u"Failed", 0},
        {kShowPayload, &stranger, u"Failed", 0},
        // No stamp: its all-zero header must not pass for root's.
        {kShowPayload, &unstamped, u"Failed", 0},
        {kShowPayload, &root, u"Success", 1},
        // A duplicate is still "Success" (dropped by the queue only when asked to be).
        {kShowPayload, &root, u"Success", 2},
    };
    for (const Case& c : cases) {
        const size_t before = Replies(bus).size();
        bus.deliver(u"zel.message.show", u"HOBRIN", c.payload, c.header);
        const auto replies = Replies(bus);
        if (c.reply == nullptr) {
            EXPECT_EQ(replies.size(), before);
        } else {
            ASSERT_EQ(replies.size(), before + 1);
            EXPECT_EQ(replies.back().first, u"zel.message.show.queued");
            EXPECT_EQ(replies.back().second, c.reply);
        }
        EXPECT_EQ(singletons->dispatchThread().QueueSize(), c.queued);
    }
    EXPECT_TRUE(log.Contains(LevelError, u"Invalid data in message payload of onZelMessageShow"));
    EXPECT_TRUE(log.Contains(LevelError, u"Refused zel.message.show from uid 4242 pid 777"));
}

TEST_F(OrdlaneModuleTest, QueriesAreAnsweredOnlyToTrustedSenders) {
    FakeMessageBus bus;
    auto module = Module(bus);
    ASSERT_EQ(module->initialize(), 0u);
    bus.deliver(u"zel.query.user.environment", u"peer", u"anything", &root);
    // Not started: the sequencer is not idle.
    bus.deliver(u"zel.query.sequencer.state", u"peer", u"", &root);
    module->sequencer()->ResetSequence();
    bus.deliver(u"zel.query.sequencer.state", u"peer", u"", &root);
    bus.deliver(u"zel.query.user.environment", u"peer", u"", &stranger);
    bus.deliver(u"zel.query.sequencer.state", u"peer", u"", &stranger);
    EXPECT_EQ(Replies(bus), (std::vector<std::pair<std::u16string, std::u16string>>{
                                {u"zel.query.user.environment.done", u"{\"Moodwell\": 536870914 }"},
                                {u"zel.sequencer.state.busy", u"{\"idle\": 0 }"},
                                {u"zel.sequencer.state.idle", u"{\"idle\": 1 }"}}));
}

TEST_F(OrdlaneModuleTest, NotificationsFromStrangersChangeNothing) {
    FakeMessageBus bus;
    auto module = Module(bus);
    ASSERT_EQ(module->initialize(), 0u);
    bus.deliver(u"zel.message.content.acknowledgment", u"peer", u"", &stranger);
    EXPECT_FALSE(module->sequencer()->isIdle());
    bus.deliver(u"zel.message.content.acknowledgment", u"peer", u"", &root);
    EXPECT_TRUE(module->sequencer()->isIdle());

    // The unload request counts only from this process.
    bus.deliver(u"zel.sequencer.unload", u"peer", u"", &stranger);
    const Ostrand::MessageHeader otherRootProcess = Stamped(0, GetCurrentProcessId() + 1);
    bus.deliver(u"zel.sequencer.unload", u"peer", u"", &otherRootProcess);
    EXPECT_TRUE(unloads.asked.empty());
    bus.deliver(u"zel.sequencer.unload", u"zelDispatch", u"", &root);
    EXPECT_EQ(unloads.asked, std::vector<std::u16string>{u"Ordlane"});
}

TEST_F(OrdlaneModuleTest, ASecondModuleObjectServesAfterTheFirstStopped) {
    FakeMessageBus firstBus;
    auto first = Module(firstBus);
    ASSERT_EQ(first->initialize(), 0u);
    ASSERT_EQ(Start(*first), 0u);
    EXPECT_TRUE(singletons->started());
    ASSERT_EQ(first->stop(), 0u);
    EXPECT_FALSE(singletons->started());
    EXPECT_EQ(firstBus.subscriptionCount(), 0u);
    EXPECT_EQ(first->uninitialize(), 0u);
    first.reset();

    FakeMessageBus secondBus;
    auto second = Module(secondBus);
    ASSERT_EQ(second->initialize(), 0u);
    ASSERT_EQ(Start(*second), 0u);
    EXPECT_TRUE(singletons->started());
    secondBus.deliver(u"zel.message.show", u"HOBRIN", kShowPayload, &root);
    EXPECT_EQ(Replies(secondBus).back().second, u"Success");
    EXPECT_EQ(second->stop(), 0u);
}

TEST_F(OrdlaneModuleTest, AFailedStartDoesNotHangTheTeardown) {
    UseUnstartableSingletons();
    FakeMessageBus bus;
    auto module = Module(bus);
    ASSERT_EQ(module->initialize(), 0u);
    EXPECT_EQ(module->start(), MODULE_STATUS_UNSUCCESSFUL);
    module.reset();  // stops and joins the running sequencer thread
}

TEST_F(OrdlaneModuleTest, NoHandlerOutlivesAModuleThatFailedToInitializeOrStart) {
    struct Case {
        const char* name;
        bool unstartable;
        size_t subscriptionsAccepted;  // of six
    } cases[] = {
        {"initialize refused after three subscriptions", false, 3},
        {"start failed", true, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.unstartable) {
            UseUnstartableSingletons();
        }
        FakeMessageBus bus;
        bus.refuseSubscriptionsAfter(c.subscriptionsAccepted);
        // The module manager holds the bus client and releases it after the module.
        std::shared_ptr<Ostrand::MessageBusClient> client;
        auto module = Module(bus, &client);
        if (c.unstartable) {
            ASSERT_EQ(module->initialize(), 0u);
            EXPECT_EQ(module->start(), MODULE_STATUS_UNSUCCESSFUL);
        } else {
            EXPECT_NE(module->initialize(), 0u);
        }
        EXPECT_EQ(bus.subscriptionCount(), c.subscriptionsAccepted);
        // Neither failure is followed by a stop: the module is destroyed as it is.
        module.reset();
        ASSERT_EQ(bus.subscriptionCount(), 0u);
        const size_t published = Replies(bus).size();
        for (const char16_t* name :
             {u"zel.message.show", u"zel.query.user.environment", u"zel.query.sequencer.state",
              u"AlertManager.ActiveSession.QueueStatus.Idle", u"zel.sequencer.unload"}) {
            EXPECT_TRUE(bus.deliver(name, u"HOBRIN", kShowPayload, &root).empty());
        }
        EXPECT_EQ(Replies(bus).size(), published);
        EXPECT_EQ(singletons->dispatchThread().QueueSize(), 0u);
        EXPECT_TRUE(unloads.asked.empty());
        client.reset();
    }
}

TEST_F(OrdlaneModuleTest, AStopDuringAnAlertManagerRetryWaitEndsAtOnceAndAbortsTheRequest) {
    FakeMessageBus bus;
    std::atomic<int> executions{0};
    auto module = Module(bus, nullptr, [&] {
        ++executions;
        return uint32_t(1201);  // the alert manager did not queue it
    });
    ASSERT_EQ(module->initialize(), 0u);
    ASSERT_EQ(Start(*module), 0u);
    bus.deliver(u"zel.message.show", u"HOBRIN", kRetryingShowPayload, &root);
    ASSERT_EQ(Replies(bus).back().second, u"Success");
    // The sequencer executed it once and now waits 300 s on its clock before the retry.
    ASSERT_TRUE(moduleClock->WaitForBlocked(1));
    EXPECT_EQ(moduleClock->Waits().back().milliseconds, 300000u);

    // Without the stop's wake the teardown would wait out the 300 s, which this clock never
    // lets pass.
    EXPECT_TRUE(EndsWithin(std::chrono::seconds(5), [&] {
        module->stop();
        module->uninitialize();
        module.reset();  // joins the sequencer thread
    }));
    EXPECT_EQ(executions.load(), 1);
    EXPECT_EQ(ReportsWith(u"Request Aborted - APPID: app"), 1u);
    EXPECT_TRUE(log.Contains(ETWLogging::LevelInformation, u"Retry wait ended by a stop"));
}

TEST_F(OrdlaneModuleTest, ARequestRescheduledAfterTheStopIsAbortedWithItsReportByTheStop) {
    FakeMessageBus bus;
    Gate inFlight;
    auto module = Module(bus, nullptr, [&] {
        inFlight.Arrive();
        return uint32_t(449);  // the web service failed: back into the queue
    });
    ASSERT_EQ(module->initialize(), 0u);
    ASSERT_EQ(Start(*module), 0u);
    bus.deliver(u"zel.message.show", u"HOBRIN", kShowPayload, &root);
    ASSERT_TRUE(inFlight.WaitArrived());

    // The stop ends the dispatch thread while the request is in flight; its 449 then puts it
    // back into the stopped queue, and the stop, which waits for the sequencer, aborts it.
    auto stopped = std::async(std::launch::async, [&] { return module->stop(); });
    ASSERT_TRUE(sequencertest::WaitFor([&] { return !singletons->started(); }));
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    inFlight.Open();
    ASSERT_EQ(stopped.get(), 0u);
    EXPECT_EQ(singletons->dispatchThread().QueueSize(), 0u);
    EXPECT_EQ(ReportsWith(u"Request Aborted - APPID: app"), 1u);

    // Nothing is left for the library's objects to report when they go.
    module.reset();
    singletons.reset();
    EXPECT_EQ(ReportsWith(u"Request Aborted"), 1u);
}

// A show queued by a module object whose start failed leaves with its report when the object
// goes, not at unload; one queued while another object of the library runs the queue stays.
TEST_F(OrdlaneModuleTest, AShowQueuedBeforeAFailedStartIsAbortedWhenTheModuleGoes) {
    FakeMessageBus bus;
    auto module = Module(bus, nullptr, [] { return uint32_t(0); });
    ASSERT_EQ(module->initialize(), 0u);
    bus.deliver(u"zel.message.show", u"HOBRIN", kShowPayload, &root);
    ASSERT_EQ(Replies(bus).back().second, u"Success");
    EXPECT_EQ(singletons->dispatchThread().QueueSize(), 1u);
    module.reset();
    EXPECT_EQ(singletons->dispatchThread().QueueSize(), 0u);
    EXPECT_EQ(ReportsWith(u"Request Aborted - APPID: app"), 1u);
}

}  // namespace
