// The vault module object's subscriptions, start and stop, and its digest queue.
#include <filesystem>
#include <new>
#include <stdexcept>
#include <algorithm>
#include <thread>

#include "ModuleFixture.h"

namespace {

using vaultmoduletest::FakeManager;
using vaultmoduletest::FakeMessageBus;

class VaultModuleLifecycleTest : public vaultmoduletest::ModuleTest {};

// The expected list is sorted by code unit ("Messaging" before "zel", then by the remaining text),
// so any new subscription must be placed in that order for this test to pass.
TEST_F(VaultModuleLifecycleTest, InitializeSubscribesTheSevenNamesInOrdinalOrder) {
    FakeMessageBus bus;
    auto module = Module(bus);
    ASSERT_EQ(module->initialize(), 0u);
    std::vector<std::u16string> names;
    for (const auto& call : bus.callsTo(FakeMessageBus::Subscribe)) {
        names.push_back(call.name);
    }
    EXPECT_EQ(names,
              (std::vector<std::u16string>{
                  u"Messaging.Check.Cache.Integrity", u"zel.category.get.status",
                  u"zel.message.digest.available", u"zel.message.get.content",
                  u"zel.message.get.live", u"zel.message.query.cache", u"zel.sdk.get.about"}));
    EXPECT_TRUE(
        log.Contains(ETWLogging::LevelInformation, u"Successfully initialized VessoryModuleImpl"));
}

// refuseSubscriptionsAfter(2) accepts the first two names, so the third one,
// zel.message.digest.available, is refused; initialize tries exactly three times and leaves the
// two accepted subscriptions in place.
TEST_F(VaultModuleLifecycleTest, AFailedThirdSubscriptionKeepsTheFirstTwo) {
    FakeMessageBus bus;
    bus.refuseSubscriptionsAfter(2);
    auto module = Module(bus);
    const Ostrand::ModuleStatus status = module->initialize();
    EXPECT_NE(status, 0u);
    EXPECT_EQ(bus.callsTo(FakeMessageBus::Subscribe).size(), 3u);
    EXPECT_EQ(bus.subscriptionCount(), 2u);
    // The code in the log is the returned status cast to int32_t, so a status with its top bit set
    // appears as a negative decimal number.
    EXPECT_TRUE(
        log.Contains(ETWLogging::LevelError,
                     u"Failed to subscribe for message zel.message.digest.available. Code " +
                         helper::ToWString(std::to_string(static_cast<int32_t>(status)))));
}

// The module manager destroys a module whose start failed without stopping it, and the bus
// client outlives the module object: no message may reach a handler of the destroyed object.
TEST_F(VaultModuleLifecycleTest, NoHandlerOutlivesTheObjectAfterAFailedStart) {
    // Both cases end with a failed start and the object's destruction; the destructor alone must
    // undo exactly the subscriptions the bus accepted.
    struct Case {
        const char* name;
        size_t acceptedSubscriptions;  // the bus refuses every later one
        Ostrand::ModuleStatus initialized;
    } cases[] = {
        {"every subscription made", 7, 0},
        {"initialize failed at the third", 2, MODULE_STATUS_UNSUCCESSFUL},
    };
    // Each case builds its own bus, so subscription and call counts start at zero.
    for (const Case& c : cases) {
        FakeMessageBus bus;
        bus.refuseSubscriptionsAfter(c.acceptedSubscriptions);
        std::shared_ptr<Ostrand::MessageBusClient> client;
        auto module = Module(bus, Parts(), &client);
        EXPECT_EQ(module->initialize(), c.initialized) << c.name;
        ASSERT_EQ(bus.subscriptionCount(), c.acceptedSubscriptions) << c.name;
        // No install folder: the facade fails and no thread starts.
        std::filesystem::remove_all(install_);
        EXPECT_EQ(module->start(), MODULE_STATUS_UNSUCCESSFUL) << c.name;
        // `client` still holds the bus client, so it outlives the module object as it does under
        // the module manager.
        module.reset();
        ASSERT_EQ(bus.subscriptionCount(), 0u) << c.name;
        // One unsubscribe per accepted subscription: none for the refused name and none twice.
        EXPECT_EQ(bus.callsTo(FakeMessageBus::Unsubscribe).size(), c.acceptedSubscriptions)
            << c.name;
        for (const char16_t* name : {u"Messaging.Check.Cache.Integrity", u"zel.category.get.status",
                                     u"zel.message.digest.available"}) {
            // The root header passes the sender check, so an empty result can only mean no handler
            // took the message; in the failing case the third name was never subscribed.
            EXPECT_TRUE(bus.deliver(name, u"peer", u"{}", &root).empty()) << c.name;
        }
        EXPECT_TRUE(Replies(bus).empty()) << c.name;
    }
}

// Every payload gets the "Success" reply, accepted or not; only the queue count shows whether the
// digest was taken.
TEST_F(VaultModuleLifecycleTest, DigestsAreAnsweredSuccessAndQueuedOnlyFromTrustedSenders) {
    FakeMessageBus bus;
    auto module = Module(bus);
    ASSERT_EQ(module->initialize(), 0u);
    // Not started: the queue only fills.
    const Ostrand::MessageHeader unstamped = Ostrand::makeMessageHeaderTemplate();
    // Same uid as root but another process: accepted, so the check does not require the sender's
    // pid to match this process.
    const Ostrand::MessageHeader sameUser = vaultmoduletest::Stamped(0, 99);
    struct Case {
        const char16_t* payload;
        const Ostrand::MessageHeader* header;
        size_t queued;
    } cases[] = {
        {u"", &root, 0},          {u"{\"a\":1}", &stranger, 0}, {u"{\"a\":1}", &unstamped, 0},
        {u"{\"a\":1}", &root, 1}, {u"{\"a\":1}", &sameUser, 2},
    };
    for (const Case& c : cases) {
        // Without start no thread drains the queue, so each accepted digest stays queued.
        bus.deliver(u"zel.message.digest.available", u"peer", c.payload, c.header);
        EXPECT_EQ(LastReply(bus, u"zel.message.digest"), u"Success");
        EXPECT_EQ(module->queuedDigests(), c.queued) << helper::ToUTF8(c.payload);
    }
    // One reply per delivery, the refused ones included.
    EXPECT_EQ(Replies(bus).size(), std::size(cases));
    EXPECT_TRUE(
        log.Contains(ETWLogging::LevelError, u"Invalid data in message payload onDigestAvailable"));
    EXPECT_TRUE(log.Contains(ETWLogging::LevelError,
                             u"Refused zel.message.digest.available from uid 4242 pid 777"));
    // stop succeeds on a module that was initialized but never started.
    EXPECT_EQ(module->stop(), 0u);
}

TEST_F(VaultModuleLifecycleTest, DigestsRunOneAtATimeInArrivalOrderAndQueuedOnesEndAtStop) {
    FakeMessageBus bus;
    auto module = Module(bus);
    ASSERT_EQ(module->initialize(), 0u);
    ASSERT_EQ(module->start(), 0u);
    // hold makes FakeManager::UpgradeVault block on the journal's condition until Release or
    // AbortDownload.
    journal->hold = true;
    bus.deliver(u"zel.message.digest.available", u"peer", u"d1", &root);
    // Once d1 is inside UpgradeVault it has left the queue, so the three later digests give a
    // count of exactly 3.
    ASSERT_TRUE(journal->WaitFor([&] { return journal->running == 1; }));
    for (const char16_t* digest : {u"d2", u"d3", u"d4"}) {
        bus.deliver(u"zel.message.digest.available", u"peer", digest, &root);
    }
    EXPECT_EQ(module->queuedDigests(), 3u);
    journal->Release();
    // DeleteTempFiles runs once per finished digest, so a count of 4 means all four updates ended;
    // the upgraded list then shows arrival order.
    ASSERT_TRUE(journal->WaitFor([&] { return journal->tempDeleted == 4; }));
    EXPECT_EQ(journal->upgraded, (std::vector<std::u16string>{u"d1", u"d2", u"d3", u"d4"}));

    // One update held, two queued behind it: stop aborts the first and drops the others.
    journal->hold = true;
    bus.deliver(u"zel.message.digest.available", u"peer", u"d5", &root);
    ASSERT_TRUE(journal->WaitFor([&] { return journal->running == 1; }));
    bus.deliver(u"zel.message.digest.available", u"peer", u"d6", &root);
    bus.deliver(u"zel.message.digest.available", u"peer", u"d7", &root);
    // stop aborts the held d5, whose wait ends because abort_ is set; it still records d5 and
    // answers 12017, while d6 and d7 never reach a manager.
    EXPECT_EQ(module->stop(), 0u);
    EXPECT_EQ(journal->aborted, 1);
    EXPECT_EQ(journal->upgraded.back(), u"d5");
    EXPECT_EQ(journal->upgraded.size(), 5u);

    // After stop: still "Success", nothing queued.
    bus.deliver(u"zel.message.digest.available", u"peer", u"d8", &root);
    // After stop the handler still replies but queues nothing, and a stopped module cannot be
    // started again.
    EXPECT_EQ(LastReply(bus, u"zel.message.digest"), u"Success");
    EXPECT_EQ(module->queuedDigests(), 0u);
    EXPECT_EQ(module->start(), MODULE_STATUS_INVALID_STATE);
}

TEST_F(VaultModuleLifecycleTest, AFailedUpdateIsReportedAndTheNextDigestStillRuns) {
    FakeMessageBus bus;
    VessoryModuleParts parts = Parts();
    // A null manager for "bad" must be skipped: no upgrade and no temp deletion for it, so the
    // count of 1 comes from "good" alone.
    parts.makeCacheManager = [this](const std::u16string& digest) {
        // An unusable digest gives no manager.
        return digest == u"bad" ? nullptr : std::make_shared<FakeManager>(digest, journal);
    };
    auto module = Module(bus, std::move(parts));
    ASSERT_EQ(module->initialize(), 0u);
    ASSERT_EQ(module->start(), 0u);
    bus.deliver(u"zel.message.digest.available", u"peer", u"bad", &root);
    bus.deliver(u"zel.message.digest.available", u"peer", u"good", &root);
    ASSERT_TRUE(journal->WaitFor([&] { return journal->tempDeleted == 1; }));
    EXPECT_EQ(journal->upgraded, std::vector<std::u16string>{u"good"});
    EXPECT_EQ(module->stop(), 0u);
}

// A digest's update that throws at one of its steps: the exception is logged (an update that
// throws is also reported as a failed upgrade) and the thread goes on with the next digest.
TEST_F(VaultModuleLifecycleTest, AnExceptionInOneDigestsUpdateLeavesTheThreadServingTheNext) {
    // Where the digest "bad" throws: in the factory before any manager exists, inside the update,
    // or after its temp files were deleted.
    enum class Step { MakeManager, UpgradeVault, DeleteTempFiles };
    // Throws at its step for the digest "bad", works as the fake manager does otherwise.
    class ThrowingManager : public FakeManager {
    public:
        ThrowingManager(std::u16string digest, std::shared_ptr<Journal> journal, Step step)
            : FakeManager(digest, journal), bad_(digest == u"bad"), step_(step) {}
        DWORD UpgradeVault() override {
            if (bad_ && step_ == Step::UpgradeVault) {
                throw std::bad_alloc();
            }
            return FakeManager::UpgradeVault();
        }
        void DeleteTempFiles() override {
            FakeManager::DeleteTempFiles();
            if (bad_ && step_ == Step::DeleteTempFiles) {
                // An int is no std::exception, so only a catch-all can take it; the case expects
                // the "unexpected" log line.
                throw 7;  // not even a standard exception
            }
        }

    private:
        bool bad_;
        Step step_;
    };
    struct Case {
        Step step;
        const char16_t* logged;
        bool reportedAsFailedUpgrade;
        int tempDeletions;  // of both digests
        std::vector<std::u16string> upgraded;
    } cases[] = {
        {Step::MakeManager, u"Caught exception - what: unusable digest.", false, 1, {u"good"}},
        {Step::UpgradeVault, u"Caught exception - what: std::bad_alloc.", true, 2, {u"good"}},
        {Step::DeleteTempFiles, u"Caught unexpected exception.", false, 2, {u"bad", u"good"}},
    };
    for (const Case& c : cases) {
        // A fresh journal per case keeps the counts of the previous case out; the factory captures
        // this, so it reads the journal assigned here.
        journal = std::make_shared<FakeManager::Journal>();
        FakeMessageBus bus;
        VessoryModuleParts parts = Parts();
        // The step is captured by value so each case's factory keeps its own step.
        parts.makeCacheManager = [this, step = c.step](const std::u16string& digest) {
            if (digest == u"bad" && step == Step::MakeManager) {
                throw std::runtime_error("unusable digest");
            }
            return std::make_shared<ThrowingManager>(digest, journal, step);
        };
        auto module = Module(bus, std::move(parts));
        ASSERT_EQ(module->initialize(), 0u);
        ASSERT_EQ(module->start(), 0u);
        bus.deliver(u"zel.message.digest.available", u"peer", u"bad", &root);
        bus.deliver(u"zel.message.digest.available", u"peer", u"good", &root);
        ASSERT_TRUE(journal->WaitFor([&] { return journal->tempDeleted == c.tempDeletions; }))
            << helper::ToUTF8(c.logged);
        EXPECT_EQ(journal->upgraded, c.upgraded);
        EXPECT_TRUE(log.Contains(ETWLogging::LevelError, c.logged)) << helper::ToUTF8(c.logged);
        EXPECT_EQ(
            log.Contains(ETWLogging::LevelError, u"Failed to upgrade the vault. Code: -2147483633"),
            c.reportedAsFailedUpgrade)
            << helper::ToUTF8(c.logged);
        EXPECT_EQ(module->stop(), 0u);
        // Clearing the log keeps an earlier case's failed-upgrade line from satisfying a later
        // case that expects none.
        log.Clear();
    }
}

// A digest for the version installed answers 0 and is no failure; every code is one, an
// allocation failure (8) as well.
TEST_F(VaultModuleLifecycleTest, OnlyAnUpdateThatFailedIsReported) {
    FakeMessageBus bus;
    auto module = Module(bus);
    ASSERT_EQ(module->initialize(), 0u);
    ASSERT_EQ(module->start(), 0u);
    // 0 is the answer for the version already installed; both non-zero codes must be reported.
    const struct {
        DWORD result;
        bool reported;
    } cases[] = {{0, false}, {ERROR_NOT_ENOUGH_MEMORY, true}, {12002, true}};
    int done = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        // Reports are cleared per case so a report from the previous digest cannot count for this
        // one.
        reports.client->events.clear();
        {
            // The module thread reads result inside UpgradeVault under this mutex.
            std::lock_guard<std::mutex> lock(journal->mutex);
            journal->result = c.result;
        }
        bus.deliver(u"zel.message.digest.available", u"peer", u"d", &root);
        ++done;
        // done counts delivered digests, so the wait ends only once this case's digest has deleted
        // its temp files.
        ASSERT_TRUE(journal->WaitFor([&] { return journal->tempDeleted == done; }));
        const bool reported = std::any_of(
            reports.client->events.begin(), reports.client->events.end(), [](const auto& event) {
                return event.find(u"Failed to upgrade the vault") != std::u16string::npos;
            });
        EXPECT_EQ(reported, c.reported);
    }
    EXPECT_EQ(module->stop(), 0u);
}

TEST_F(VaultModuleLifecycleTest, AStopBetweenTakingADigestAndStoringItsManagerStartsNoTransfer) {
    FakeMessageBus bus;
    std::atomic<bool> popped{false};
    CVessoryModuleImpl* object = nullptr;
    VessoryModuleParts parts = Parts();
    // Runs on the module thread just after a digest leaves the queue; it holds that thread for up
    // to about 30 s until stop has set its flag.
    parts.afterPop = [&] {
        popped = true;
        // Hold the thread here until stop has set its flag (stop then waits in the join).
        for (int i = 0; i < 30000 && !object->isStopping(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    auto module = Module(bus, std::move(parts));
    // The hook reads object, so it is set before start can run the thread.
    object = module.get();
    ASSERT_EQ(module->initialize(), 0u);
    ASSERT_EQ(module->start(), 0u);
    bus.deliver(u"zel.message.digest.available", u"peer", u"d1", &root);
    // Wait for up to about 30 s for the thread to have taken d1 before stopping.
    for (int i = 0; i < 30000 && !popped; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(popped);
    // stop sets the flag and joins; the thread resumes with the digest already taken and must
    // neither store a manager nor upgrade.
    EXPECT_EQ(module->stop(), 0u);
    EXPECT_TRUE(journal->upgraded.empty());
    EXPECT_EQ(journal->running, 0);
}

TEST_F(VaultModuleLifecycleTest, StartAttachesTheVaultsAndStopDetachesThemAfterTheThreadEnded) {
    // A vault file in the install folder for start to attach as the hive "app".
    Make("app.db", vaulttest::StandardVault());
    FakeMessageBus bus;
    auto module = Module(bus);
    ASSERT_EQ(module->initialize(), 0u);
    ASSERT_EQ(module->start(), 0u);
    EXPECT_EQ(module->start(), MODULE_STATUS_INVALID_STATE);
    auto hive = registry.acquire("app");
    ASSERT_NE(hive, nullptr);
    // The hive is handed back before stop so nothing keeps it attached.
    registry.release("app", hive);
    EXPECT_EQ(module->stop(), 0u);
    // After stop the registry no longer gives out the hive.
    EXPECT_EQ(registry.acquire("app"), nullptr);
}

TEST_F(VaultModuleLifecycleTest, ADestructorWithoutStopEndsTheThread) {
    FakeMessageBus bus;
    auto module = Module(bus);
    ASSERT_EQ(module->initialize(), 0u);
    ASSERT_EQ(module->start(), 0u);
    // hold is never released here, so the thread can only end if the destructor aborts the held
    // update.
    journal->hold = true;
    bus.deliver(u"zel.message.digest.available", u"peer", u"d1", &root);
    ASSERT_TRUE(journal->WaitFor([&] { return journal->running == 1; }));
    module.reset();
    EXPECT_EQ(journal->aborted, 1);
}

// MachineTest gives a machine without the install folder the VaultTest fixture creates.
class VaultModuleWithoutInstallFolderTest : public zeltest::MachineTest {};

TEST_F(VaultModuleWithoutInstallFolderTest, AFailingFacadeStartsNoThreadAndStopStillSucceeds) {
    ExceptionReporting::testing::ExceptionCapture reports;
    ETWLogging::testing::LogCapture log;
    auto journal = std::make_shared<FakeManager::Journal>();
    messageHiveRegistry registry;
    VessoryModuleParts parts;
    VessoryFacadParts facadeParts;
    facadeParts.registry = &registry;
    // A facade with only a registry; with no install folder its initialization fails and is logged
    // with code 267.
    parts.facade = std::make_shared<CVessoryFacad>(std::move(facadeParts));
    parts.makeCacheManager = [journal](const std::u16string& digest) {
        return std::make_shared<FakeManager>(digest, journal);
    };
    // Neither baseInitialize nor initialize is called; start is tried on the bare object.
    CVessoryModuleImpl module(std::move(parts));
    EXPECT_EQ(module.start(), MODULE_STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(
        log.Contains(ETWLogging::LevelError, u"Error initializing CVessoryFacad. Code: 267"));
    // stop succeeds although start failed and no thread exists to join.
    EXPECT_EQ(module.stop(), 0u);
    EXPECT_TRUE(journal->upgraded.empty());
}

}  // namespace
