// Digests whose vault stayed busy through the detach's tries: queued again behind the others, a
// bounded number of times, and never after a newer digest of the same application.
#include <algorithm>
#include <deque>
#include <map>

#include "ModuleFixture.h"
#include "modules/vault/store/MessageHiveRegistry.h"

namespace {

using vaultmoduletest::FakeManager;
using vaultmoduletest::FakeMessageBus;

// The one result the module queues again; the last case shows that other failures, such as 12002
// or ERROR_WRITE_FAULT, are not tried again.
constexpr DWORD kBusy = kErrorHiveBusy;

// A digest "<application>:<version>"; its updates answer the results scripted for it in turn
// (0 once they are used up).
class ScriptedManager : public FakeManager {
public:
    using Script = std::map<std::u16string, std::deque<DWORD>>;

    ScriptedManager(const std::u16string& digest, std::shared_ptr<Journal> journal,
                    std::shared_ptr<Script> script)
        : FakeManager(digest, journal, digest.substr(0, digest.find(u':'))),
          digest_(digest),
          journal_(std::move(journal)),
          script_(std::move(script)) {}

    DWORD UpgradeVault() override {
        // The base call comes first so that every try is journaled, and held while journal->hold
        // is set, even when the scripted result is a failure.
        FakeManager::UpgradeVault();
        // One script is shared by all managers, and updates run on the module's thread, so it is
        // read under the journal's mutex.
        std::lock_guard<std::mutex> lock(journal_->mutex);
        // operator[] adds an empty deque for an unscripted digest such as "Z:1", so its update
        // answers 0. For "A:1" scripted {kBusy}, the first try returns kBusy, and any later try
        // returns 0.
        auto& results = (*script_)[digest_];
        if (results.empty()) {
            return 0;
        }
        const DWORD result = results.front();
        results.pop_front();
        return result;
    }

private:
    std::u16string digest_;
    std::shared_ptr<Journal> journal_;
    std::shared_ptr<Script> script_;
};

class BusyVaultRetryTest : public vaultmoduletest::ModuleTest {
protected:
    bool Logged(const std::u16string& text) {
        // Looks in the reported events and in both error and information log lines, because the
        // retry and give-up texts can be logged at either level.
        return std::any_of(
                   reports.client->events.begin(), reports.client->events.end(),
                   [&](const auto& event) { return event.find(text) != std::u16string::npos; }) ||
               log.Contains(ETWLogging::LevelError, text) ||
               log.Contains(ETWLogging::LevelInformation, text);
    }
};

// In the third case, "a:2" supersedes "A:1" even though the letter case differs, so applications
// are compared without regard to case.
TEST_F(BusyVaultRetryTest, ABusyVaultIsTriedAgainBehindTheOthersBoundedAndNeverAfterANewerDigest) {
    struct Arrival {
        const char16_t* digest;
        std::deque<DWORD> results;
    };
    const struct {
        const char* what;
        std::vector<Arrival> arrivals;  // the first runs (held) while the others are queued
        std::vector<std::u16string> upgraded;
        std::vector<std::u16string> logged;
    } cases[] = {
        {"tried again after the digests behind it, and installed",
         {{u"A:1", {kBusy}}, {u"B:1", {}}},
         {u"A:1", u"B:1", u"A:1"},
         {u"queued again (retry 1 of 3)"}},
        {"three times at most, then given up; the next digest still runs",
         {{u"A:1", {kBusy, kBusy, kBusy, kBusy, kBusy}}, {u"B:1", {}}},
         {u"A:1", u"B:1", u"A:1", u"A:1", u"A:1"},
         {u"retry 3 of 3", u"its digest is given up after 4 tries"}},
        {"a newer digest of the application (in other letter case) supersedes it",
         {{u"A:1", {kBusy}}, {u"a:2", {}}},
         {u"A:1", u"a:2"},
         {u"a newer digest of it was taken since"}},
        {"a newer digest refused too: only the newer one is tried again",
         {{u"A:1", {kBusy}}, {u"A:2", {kBusy}}},
         {u"A:1", u"A:2", u"A:2"},
         {u"a newer digest of it was taken since"}},
        {"other failures are not tried again",
         {{u"A:1", {12002}}, {u"B:1", {ERROR_WRITE_FAULT}}},
         {u"A:1", u"B:1"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reports.client->events.clear();
        log.Clear();
        // The factory lambda captures this and reads the journal member when it is called, so each
        // case's managers use that case's new journal.
        journal = std::make_shared<FakeManager::Journal>();
        auto script = std::make_shared<ScriptedManager::Script>();
        for (const auto& arrival : c.arrivals) {
            (*script)[arrival.digest] = arrival.results;
        }
        FakeMessageBus bus;
        VessoryModuleParts parts = Parts();
        parts.makeCacheManager = [this, script](const std::u16string& digest) {
            return std::make_shared<ScriptedManager>(digest, journal, script);
        };
        auto module = Module(bus, std::move(parts));
        ASSERT_EQ(module->initialize(), 0u);
        ASSERT_EQ(module->start(), 0u);
        // While held, the first update blocks inside UpgradeVault, so every later arrival queues
        // behind it and a retry lands after them.
        journal->hold = true;
        bus.deliver(u"zel.message.digest.available", u"peer", c.arrivals[0].digest, &root);
        // The wait makes sure the first digest is running before the others arrive; otherwise it
        // could finish first and nothing would queue behind it.
        ASSERT_TRUE(journal->WaitFor([&] { return journal->running == 1; }));
        for (size_t i = 1; i < c.arrivals.size(); ++i) {
            bus.deliver(u"zel.message.digest.available", u"peer", c.arrivals[i].digest, &root);
        }
        journal->Release();
        // tempDeleted counts finished updates. In the bounded case: A:1, B:1, then A:1 three more
        // times, so 5; A:1 is tried 4 times in all and its fifth kBusy goes unused.
        const size_t count = c.upgraded.size();
        ASSERT_TRUE(
            journal->WaitFor([&] { return journal->tempDeleted == static_cast<int>(count); }));
        // A last digest runs after whatever is still queued (a retry to drop, say).
        bus.deliver(u"zel.message.digest.available", u"peer", u"Z:1", &root);
        ASSERT_TRUE(
            journal->WaitFor([&] { return journal->tempDeleted == static_cast<int>(count) + 1; }));
        EXPECT_EQ(module->stop(), 0u);
        std::vector<std::u16string> expected = c.upgraded;
        expected.push_back(u"Z:1");
        // Z:1 must come last; any digest after it would be a retry that should have been dropped.
        EXPECT_EQ(journal->upgraded, expected);
        for (const auto& text : c.logged) {
            EXPECT_TRUE(Logged(text)) << helper::ToUTF8(text);
        }
        if (c.logged.empty()) {
            // Only checked when nothing is expected in the log: no failure in that case may be
            // queued again.
            EXPECT_FALSE(Logged(u"queued again"));
        }
    }
}

// The busy refusal comes from the hive itself: a reader that stays in through the detach's tries
// makes the first update fail; once it is out, the digest queued again detaches the hive and
// installs. The detach's waits are the fake clock's.
TEST_F(BusyVaultRetryTest, ADigestRefusedWhileAReaderStayedInInstallsWhenTriedAgain) {
    Make("app.db", vaulttest::StandardVault());
    // This clock's waits return at once and advance time, so the detach's waits cost the test no
    // real time.
    auto clock = Ambertide::testing::FakeClock::AdvancingOnWait();
    auto busyFacade = std::make_shared<CVessoryFacad>(
        VessoryFacadParts{.registry = &registry,
                          .makeFacilitator = [this](const std::u16string&) { return facilitator; },
                          .clock = clock});
    std::shared_ptr<CVessoryImpl> reader;
    int waits = 0;
    clock->onWait = [&](const Ambertide::testing::FakeClock::Wait&) {
        // The reader leaves during the second update's first wait.
        if (++waits == 21) {
            EXPECT_EQ(registry.release("app", reader), 0u);
        }
    };
    // An update that detaches the hive through the facade and attaches it again, as the
    // pipeline does around its file swap.
    class DetachingManager : public FakeManager {
    public:
        DetachingManager(const std::u16string& digest, std::shared_ptr<Journal> journal,
                         std::shared_ptr<CVessoryFacad> facade, std::u16string path)
            : FakeManager(digest, journal, u"App"),
              facade_(std::move(facade)),
              path_(std::move(path)) {}
        DWORD UpgradeVault() override {
            FakeManager::UpgradeVault();
            const DWORD detached = facade_->detachHiveWithRetry("App");
            // A failed detach's code is returned as the update's result, so the busy hive becomes
            // the module's busy refusal; attach is skipped because nothing was detached.
            if (detached != 0) {
                return detached;
            }
            return facade_->Registry().attach("app", path_);
        }

    private:
        std::shared_ptr<CVessoryFacad> facade_;
        std::u16string path_;
    };
    FakeMessageBus bus;
    VessoryModuleParts parts = Parts();
    parts.facade = busyFacade;
    const std::u16string path = helper::ToWString((CacheFolder() / "app.db").string());
    parts.makeCacheManager = [&](const std::u16string& digest) {
        return std::make_shared<DetachingManager>(digest, journal, busyFacade, path);
    };
    auto module = Module(bus, std::move(parts));
    ASSERT_EQ(module->initialize(), 0u);
    ASSERT_EQ(module->start(), 0u);
    // The reader is taken before the digest arrives, so the first detach cannot succeed.
    reader = registry.acquire("app");
    ASSERT_NE(reader, nullptr);
    bus.deliver(u"zel.message.digest.available", u"peer", u"App:2", &root);
    // Two finished updates: the refused try and the retry that installs.
    ASSERT_TRUE(journal->WaitFor([&] { return journal->tempDeleted == 2; }));
    EXPECT_EQ(module->stop(), 0u);
    EXPECT_EQ(journal->upgraded, (std::vector<std::u16string>{u"App:2", u"App:2"}));
    EXPECT_EQ(waits, 21);
    EXPECT_TRUE(Logged(u"Failed to upgrade the vault. Code: 170"));
    EXPECT_TRUE(Logged(u"queued again (retry 1 of 3)"));
    EXPECT_FALSE(Logged(u"given up"));
}

}  // namespace
