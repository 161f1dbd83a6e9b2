// The update pipeline end to end: a digest, the content server, the installed vault and its
// hive. One installed vault is shared by the cases of each test (every vault open derives its
// key, which is slow).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <sstream>
#include <vector>
#include <thread>

#include "PipelineFixture.h"
#include "modules/vault/store/SqLiteRecordset.h"
#include "modules/vault/store/VaultReplacement.h"
#include "modules/vault/update/ZelCacheManager.h"
#include "support/ForkedProcess.h"

namespace {

using Messaging::ZelCacheManager;
using updatetest::FaultRow;
using updatetest::FileAnswer;
using updatetest::PipelineTest;
using updatetest::ReadBytes;

TEST_F(PipelineTest, ADigestInstallsTheNewVaultOnce) {
    const std::string published = Publish("v2.db.gz", vaulttest::StandardVault("v2"));
    Serve(R"("app1.gz": [ { "redirect": "same-host" }, { "file": ")" + published + R"(" } ])");
    ASSERT_EQ(Upgrade("https://vault.quillon/vaults/app1.gz"), 0u);
    EXPECT_EQ(outcome_, Messaging::UpgradeOutcome::Installed);

    EXPECT_EQ(LastSync(u"App1"), u"v2");
    const std::string dump = Dump(installed_);
    EXPECT_NE(dump.find("v2"), std::string::npos) << dump;
    // The enrollment values the policy names, as the enrollment data spells them.
    EXPECT_NE(dump.find("A-17"), std::string::npos) << dump;
    EXPECT_NE(dump.find("P-9"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("gold"), std::string::npos) << dump;
    // Attached again: the reader serves the new file.
    auto hive = registry_.acquire("app1");
    ASSERT_NE(hive, nullptr);
    registry_.release("app1", hive);
    // version, seconds, size
    const auto updates = analytics_->ValuesOf("VessoryUpdated");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0][0], u"v2");
    EXPECT_EQ(updates[0][1], u"3");
    EXPECT_EQ(updates[0][2],
              helper::ToWString(std::to_string(std::filesystem::file_size(installed_))));
    EXPECT_TRUE(TempIsEmpty());
    EXPECT_FALSE(std::filesystem::exists(installed_ + ".new"));
    const size_t requests = server().Requests().size();
    EXPECT_EQ(requests, 2u);  // the redirect within the origin was followed

    // The same version again: nothing is fetched, and nothing failed, so nothing is reported.
    EXPECT_EQ(Upgrade("https://vault.quillon/vaults/app1.gz"), 0u);
    EXPECT_EQ(outcome_, Messaging::UpgradeOutcome::VersionInstalled);
    EXPECT_EQ(server().Requests().size(), requests);
    EXPECT_TRUE(reports_.client->events.empty()) << helper::ToUTF8(reports_.client->events.front());
    EXPECT_EQ(analytics_->ValuesOf("VessoryUpdated").size(), 1u);

    // No recorded version: the file is fetched again.
    ASSERT_NO_FATAL_FAILURE(ForgetRecordedVersion());
    EXPECT_EQ(Upgrade("https://vault.quillon/vaults/app1.gz"), 0u);
    EXPECT_GT(server().Requests().size(), requests);
    EXPECT_EQ(LastSync(u"App1"), u"v2");
}

// An allocation failure on the way (8, the code the transfer gives without memory) fails the
// update like any other step: reported, nothing installed, and tried again by the next digest.
TEST_F(PipelineTest, AnAllocationFailureFailsTheUpdateAndIsReported) {
    class NoMemoryAgent : public Messaging::ZelHttpAsyncAgent {
    public:
        DWORD OpenSession() override { return ERROR_NOT_ENOUGH_MEMORY; }
    };
    const std::string published = Publish("v2.db.gz", vaulttest::StandardVault("v2"));
    Serve(R"("app1.gz": [ { "file": ")" + published + R"(" } ])");
    auto parts = Parts();
    parts.makeAgent = [] { return std::make_shared<NoMemoryAgent>(); };
    EXPECT_EQ(Upgrade("https://vault.quillon/vaults/app1.gz", "v2", "App1", std::move(parts)),
              static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(outcome_, Messaging::UpgradeOutcome::Failed);
    ExpectFailedUpdateChangedNothing(installed_, installedBytes_, registry_);
    EXPECT_TRUE(analytics_->ValuesOf("VessoryUpdated").empty());
    const auto& reported = reports_.client->events;
    EXPECT_TRUE(std::any_of(reported.begin(), reported.end(), [](const std::u16string& event) {
        return event.find(u"error 8") != std::u16string::npos;
    }));

    // The same version again, with memory: it is fetched and installed.
    ASSERT_EQ(Upgrade("https://vault.quillon/vaults/app1.gz"), 0u);
    EXPECT_EQ(outcome_, Messaging::UpgradeOutcome::Installed);
    EXPECT_EQ(LastSync(u"App1"), u"v2");
}

// The installed file is "App1.db"; digests name the application in other letter case. The file
// is replaced where it is (never joined by a second one), a restart gives it the canonical
// name and serves it, and the version is known as installed.
TEST_F(PipelineTest, ADigestInAnotherLetterCaseReplacesTheInstalledFileAndARestartServesIt) {
    const std::string published = Publish("v2.db.gz", vaulttest::StandardVault("v2"));
    Serve(R"("app1.gz": [ { "file": ")" + published + R"(" } ])");
    ASSERT_EQ(Upgrade("https://vault.quillon/vaults/app1.gz", "v2", "app1"), 0u);
    EXPECT_EQ(CacheFiles(), std::vector<std::string>{"App1.db"});
    EXPECT_EQ(ServedVersion(registry_, "app1"), "v2");
    EXPECT_EQ(LastSync(u"APP1"), u"v2");

    registry_.detachAll();
    messageHiveRegistry restarted(vaulttest::PartsFor(marl_, policy_));
    CVessoryFacad facade(
        VessoryFacadParts{.registry = &restarted, .makeFacilitator = {}, .clock = nullptr});
    ASSERT_EQ(facade.Initialize(), 0u);
    EXPECT_EQ(CacheFiles(), std::vector<std::string>{"app1.db"});
    EXPECT_EQ(ServedVersion(restarted, "app1"), "v2");
    restarted.detachAll();

    const size_t requests = server().Requests().size();
    ASSERT_EQ(registry_.attach("app1", helper::ToWString(VaultPath("app1").string())), 0u);
    EXPECT_EQ(Upgrade("https://vault.quillon/vaults/app1.gz", "v2", "APP1"), 0u);
    EXPECT_EQ(outcome_, Messaging::UpgradeOutcome::VersionInstalled);
    EXPECT_EQ(server().Requests().size(), requests);
    EXPECT_EQ(CacheFiles(), std::vector<std::string>{"app1.db"});
}

// Whatever the umask, the installed vault, its copy beside it before the rename and the backup
// in the Temp folder are their owner's alone.
TEST_F(PipelineTest, TheInstalledVaultAndItsCopiesAreTheOwnersAlone) {
    const std::string published = Publish("v2.db.gz", vaulttest::StandardVault("v2"));
    Serve(R"("app1.gz": [ { "file": ")" + published + R"(" } ])");
    const auto mode = [](const std::filesystem::path& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    };
    std::vector<std::pair<std::string, mode_t>> seen;  // while the new file waits beside the vault
    auto parts = Parts();
    parts.stepHook = [&](const char* step) {
        if (std::string(step) != "pending-recorded") {
            return;
        }
        seen.emplace_back("new", mode(installed_ + ".new"));
        seen.emplace_back("Temp", mode(TempFolder()));
        for (const auto& entry : std::filesystem::directory_iterator(TempFolder())) {
            seen.emplace_back(entry.path().filename().string(), mode(entry.path()));
        }
    };
    const mode_t previous = ::umask(0);
    const std::string digest =
        vaultfile::MakeDigest("App1", "https://vault.quillon/vaults/app1.gz", "v2", "client-1");
    auto manager = ZelCacheManager::getZelCacheManager(helper::ToWString(digest), parts);
    ASSERT_NE(manager, nullptr);
    const DWORD result = manager->UpgradeVault();
    manager->DeleteTempFiles();
    ::umask(previous);
    ASSERT_EQ(result, 0u);
    EXPECT_EQ(mode(installed_), 0600u);
    ASSERT_GE(seen.size(), 4u);  // the new file, the folder, the download and the backup
    for (const auto& [name, bits] : seen) {
        EXPECT_EQ(bits, name == "Temp" ? 0700u : 0600u) << name;
    }
}

// A vault published in the older file format is brought up to date before its check, so that
// the readers (who open it read-only) can attach it.
TEST_F(PipelineTest, AVaultOfTheOlderFormatIsBroughtUpToDateAndInstalled) {
    const std::string published =
        Publish("old.db.gz", vaulttest::StandardVault("v2"), {.gzip = true, .format = 3});
    Serve(R"("app1.gz": [ { "file": ")" + published + R"(" } ])");
    ASSERT_EQ(Upgrade("https://vault.quillon/vaults/app1.gz"), 0u);
    EXPECT_EQ(LastSync(u"App1"), u"v2");
    VessoryDatabase database;
    ASSERT_EQ(database.OpenReadOnly(installed_.c_str()), 0u);
    database.Close();
    auto hive = registry_.acquire("app1");
    ASSERT_NE(hive, nullptr);
    registry_.release("app1", hive);
    const auto updates = analytics_->ValuesOf("VessoryUpdated");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0][2],
              helper::ToWString(std::to_string(std::filesystem::file_size(installed_))));
    EXPECT_TRUE(TempIsEmpty());
}

TEST_F(PipelineTest, TransferAndPackingFaultsLeaveTheInstalledVaultAsItWas) {
    const std::string good = Publish("good.db.gz", vaulttest::StandardVault("v2"));
    const auto size = std::filesystem::file_size(good);
    ExpectEachFaultChangesNothing({
        {"truncated", FileAnswer(good) + R"(, "truncateAt": 100)", ERROR_WINHTTP_CONNECTION_ERROR},
        {"declared too long",
         FileAnswer(good) + R"(, "contentLength": )" + std::to_string(size + 50),
         ERROR_WINHTTP_CONNECTION_ERROR},
        {"declared too short",
         FileAnswer(good) + R"(, "contentLength": )" + std::to_string(size / 2),
         static_cast<DWORD>(-5)},
        {"404", R"("status": 404, "body": "gone")", 404},
        {"redirect to another host", R"("redirect": "other.quillon")", 302},
        {"redirect to http", R"("redirect": "http")", 302},
        {"crc error", FileAnswer(good) + R"(, "corruptAt": )" + std::to_string(size - 6),
         static_cast<DWORD>(-3)},
    });

    // Links the check refuses: nothing is sent.
    const size_t requests = server().Requests().size();
    for (const char* url :
         {"http://vault.quillon/vaults/app1.gz", "https://myquillon.test/a.gz",
          "https://quillon.evil.test/a.gz", "https://vault.quillon@evil.test/a"}) {
        EXPECT_EQ(Upgrade(url), 87u) << url;
    }
    EXPECT_EQ(server().Requests().size(), requests);
    EXPECT_EQ(LastSync(u"App1"), u"v1");
}

TEST_F(PipelineTest, FilesThatAreNoGoodVaultAreNotInstalled) {
    const std::string noResources = Publish("nores.db.gz", vaulttest::StandardVault("v2"),
                                            {.gzip = true, .omit = {"Resources"}});
    const std::string otherKey =
        Publish("key.db.gz", vaulttest::StandardVault("v2"), {.gzip = true, .key = "another"});
    const std::string corrupt =
        Publish("page.db.gz", vaulttest::StandardVault("v2"), {.gzip = true, .corruptPage = 2});
    ExpectEachFaultChangesNothing({
        {"not gzip, not a vault", R"("body": "plain words, no vault")", 0},
        {"empty body", R"("status": 200)", 0},
        {"no Resources", FileAnswer(noResources), 1168},
        {"corrupt page", FileAnswer(corrupt), 0},
        {"another passphrase", FileAnswer(otherKey), 0},
    });
}

TEST_F(PipelineTest, UnusableOrEmptyDigestsInstallNothing) {
    EXPECT_EQ(ZelCacheManager::getZelCacheManager(u"", Parts()), nullptr);
    EXPECT_EQ(
        ZelCacheManager::getZelCacheManager(
            uR"({"app_id":"App1","cache_content_url":"u","lastsync":2,"client_id":"c"})", Parts()),
        nullptr);
    EXPECT_EQ(ZelCacheManager::getZelCacheManager(
                  uR"({"app_id":"../x","cache_content_url":"u","lastsync":"2","client_id":"c"})",
                  Parts()),
              nullptr);
    EXPECT_EQ(Upgrade("https://vault.quillon/vaults/app1.gz", ""), 87u);
    EXPECT_TRUE(server().Requests().empty());
    EXPECT_EQ(ReadBytes(installed_), installedBytes_);
}

// The steps after the download, each failing in turn. Whatever fails, the application keeps an
// attached, readable vault whose file is a whole one; only a version write that failed after the
// rename leaves the new file (with its version pending, for recovery to record).
class FailingUpdater : public Messaging::ZelCacheUpdater {
public:
    FailingUpdater(const Messaging::ZelCacheManagerDependencies& d, std::string failAt)
        : ZelCacheUpdater(d.fileSystem, d.registry, d.digest.app_id,
                          std::make_shared<Messaging::FileSystemAPI>(), d.digest.lastsync),
          failAt_(std::move(failAt)),
          fileSystem_(d.fileSystem),
          applicationId_(d.digest.app_id) {}

    DWORD BackupCacheFile(std::u16string& path) override {
        return failAt_ == "backup" ? ERROR_DISK_FULL : ZelCacheUpdater::BackupCacheFile(path);
    }
    DWORD ReplaceCacheFile(const std::u16string& path) override {
        if (failAt_ == "replace") {
            return ERROR_WRITE_FAULT;
        }
        const DWORD result = ZelCacheUpdater::ReplaceCacheFile(path);
        if (failAt_ == "unreadable") {
            // A damaged install, where the file went.
            updatetest::WriteBytes(
                updatetest::LocalPath(fileSystem_->GetCacheFilePath(applicationId_)),
                std::string(8192, 'x'));
        }
        return result;
    }
    DWORD RegisterCacheVersion(const std::u16string& version) override {
        if (failAt_ == "version" && version == u"v2") {
            return ERROR_KEY_DELETED;
        }
        return ZelCacheUpdater::RegisterCacheVersion(version);
    }

private:
    std::string failAt_;
    std::shared_ptr<Messaging::Utilities::ZelFileSystem> fileSystem_;
    std::u16string applicationId_;
};

TEST_F(PipelineTest, AFailingStepAfterTheDownloadLeavesAReadableVault) {
    const std::string published = Publish("v2.db.gz", vaulttest::StandardVault("v2"));
    struct Row {
        const char* failAt;
        DWORD result;           // 0: any failure
        const char* installed;  // the version the attached file holds afterwards
        const char16_t* lastsync;
    };
    const Row rows[] = {
        {"backup", ERROR_DISK_FULL, "v1", u"v1"},    {"detach", kErrorHiveBusy, "v1", u"v1"},
        {"replace", ERROR_WRITE_FAULT, "v1", u"v1"}, {"unreadable", 0, "v1", u"v1"},
        {"version", ERROR_KEY_DELETED, "v2", u"v1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.failAt);
        Serve(R"("app1.gz": [ { "file": ")" + published + R"(" } ])");
        const std::string digest =
            vaultfile::MakeDigest("App1", "https://vault.quillon/vaults/app1.gz", "v2", "client-1");
        auto dependencies = std::make_shared<Messaging::ZelCacheManagerDependencies>(Parts());
        ASSERT_EQ(dependencies->Initialize(helper::ToWString(digest)), 0u);
        dependencies->updater = std::make_shared<FailingUpdater>(*dependencies, row.failAt);
        ZelCacheManager manager(dependencies);
        // A reader holding the hive keeps it from being detached.
        auto reader = std::string(row.failAt) == "detach" ? registry_.acquire("app1") : nullptr;
        const DWORD result = manager.UpgradeVault();
        manager.DeleteTempFiles();
        if (reader) {
            registry_.release("app1", reader);
        }
        if (row.result != 0) {
            EXPECT_EQ(result, row.result);
        } else {
            EXPECT_NE(result, 0u);
        }
        auto hive = registry_.acquire("app1");
        ASSERT_NE(hive, nullptr);
        registry_.release("app1", hive);
        EXPECT_EQ(LastSync(u"App1"), row.lastsync);
        const std::string dump = Dump(installed_);
        EXPECT_NE(dump.find(row.installed), std::string::npos) << dump;
        if (std::string(row.installed) == "v1") {
            EXPECT_EQ(ReadBytes(installed_), installedBytes_);
        }
        EXPECT_FALSE(std::filesystem::exists(installed_ + ".new"));
        EXPECT_TRUE(TempIsEmpty());
    }
    EXPECT_TRUE(analytics_->ValuesOf("VessoryUpdated").empty());
    // The version left pending is recorded by the next update, which then finds it installed.
    EXPECT_EQ(Upgrade("https://vault.quillon/vaults/app1.gz"), 0u);
    EXPECT_EQ(outcome_, Messaging::UpgradeOutcome::VersionInstalled);
    EXPECT_EQ(LastSync(u"App1"), u"v2");
}

// An update whose hive is held by a reader closes it to new readers and waits only for the one
// that is in: the readers arriving meanwhile find no vault (never the file being swapped), and
// the update installs once the reader is out. A reader that stays in through every try makes the
// update fail with 170, changing nothing; the same digest installs when run again.
TEST_F(PipelineTest, AnUpdateWaitsOnlyForTheReadersAlreadyInAndABusyRefusalInstallsWhenRunAgain) {
    const std::string published = Publish("v2.db.gz", vaulttest::StandardVault("v2"));
    auto held = registry_.acquire("app1");
    ASSERT_NE(held, nullptr);
    int waits = 0;
    detachClock_->onWait = [&](const Ambertide::testing::FakeClock::Wait&) {
        ++waits;
        EXPECT_EQ(registry_.acquire("APP1"), nullptr);
        EXPECT_EQ(ReadBytes(installed_), installedBytes_);
    };
    Serve(R"("app1.gz": [ { "file": ")" + published + R"(" } ])");
    EXPECT_EQ(Upgrade("https://vault.quillon/vaults/app1.gz"), kErrorHiveBusy);
    EXPECT_EQ(waits, 20);
    EXPECT_EQ(ServedVersion(registry_, "app1"), "v1");
    EXPECT_EQ(LastSync(u"App1"), u"v1");
    EXPECT_EQ(ReadBytes(installed_), installedBytes_);
    EXPECT_TRUE(TempIsEmpty());

    waits = 0;
    detachClock_->onWait = [&](const Ambertide::testing::FakeClock::Wait&) {
        ++waits;
        EXPECT_EQ(registry_.acquire("app1"), nullptr);
        if (waits == 2) {
            EXPECT_EQ(registry_.release("app1", held), 0u);
        }
    };
    Serve(R"("app1.gz": [ { "file": ")" + published + R"(" } ])");
    EXPECT_EQ(Upgrade("https://vault.quillon/vaults/app1.gz"), 0u);
    EXPECT_EQ(waits, 2);
    EXPECT_EQ(ServedVersion(registry_, "app1"), "v2");
    EXPECT_EQ(LastSync(u"App1"), u"v2");
    EXPECT_EQ(analytics_->ValuesOf("VessoryUpdated").size(), 1u);
}

// A first install whose file cannot be attached: nothing to put back; the file and its version go,
// so that the next digest fetches the file again.
TEST_F(PipelineTest, AnUnreadableFirstInstallIsRemovedWithItsVersion) {
    const std::string published = Publish("v2.db.gz", vaulttest::StandardVault("v2"));
    Serve(R"("app1.gz": [ { "file": ")" + published + R"(" } ])");
    ASSERT_EQ(registry_.detach("app1"), 0u);
    std::filesystem::remove(installed_);
    ASSERT_NO_FATAL_FAILURE(ForgetRecordedVersion());
    const std::string digest =
        vaultfile::MakeDigest("App1", "https://vault.quillon/vaults/app1.gz", "v2", "client-1");
    auto dependencies = std::make_shared<Messaging::ZelCacheManagerDependencies>(Parts());
    ASSERT_EQ(dependencies->Initialize(helper::ToWString(digest)), 0u);
    dependencies->updater = std::make_shared<FailingUpdater>(*dependencies, "unreadable");
    ZelCacheManager manager(dependencies);
    EXPECT_NE(manager.UpgradeVault(), 0u);
    manager.DeleteTempFiles();
    EXPECT_TRUE(CacheFiles().empty());  // the first install went under the canonical name
    EXPECT_EQ(LastSync(u"App1"), u"");
    EXPECT_EQ(registry_.acquire("app1"), nullptr);
    EXPECT_TRUE(analytics_->ValuesOf("VessoryUpdated").empty());

    // The next digest of that version installs it.
    EXPECT_EQ(Upgrade("https://vault.quillon/vaults/app1.gz"), 0u);
    EXPECT_EQ(LastSync(u"App1"), u"v2");
    auto hive = registry_.acquire("app1");
    EXPECT_NE(hive, nullptr);
    registry_.release("app1", hive);
}

// An update killed at a named step (or from outside, mid-download); a fresh start then recovers
// and attaches a whole vault whose version is the one the registry names.
class CrashTest : public PipelineTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(CrashTest, AKilledUpdateLeavesAWholeVaultOfTheRecordedVersion) {
    const std::string step = GetParam();
    const bool fromOutside = step == "mid-download";
    const std::string published = Publish("v2.db.gz", vaulttest::StandardVault("v2"));
    StopServer();  // the child is forked without the server's threads
    zeltest::ForkedProcess child([&](zeltest::ForkedProcess& self) {
        self.WaitForGo();
        auto parts = Parts();
        parts.stepHook = [&step](const char* name) {
            if (step == name) {
                ::raise(SIGKILL);
            }
        };
        const std::string digest =
            vaultfile::MakeDigest("App1", "https://vault.quillon/vaults/app1.gz", "v2", "client-1");
        auto manager = ZelCacheManager::getZelCacheManager(helper::ToWString(digest), parts);
        if (!manager) {
            return 3;
        }
        manager->UpgradeVault();
        return 2;  // not killed
    });
    StartServer();
    Serve(R"("app1.gz": [ { "file": ")" + published + R"(")" +
          (fromOutside ? R"(, "rateBytesPerSec": 2000)" : "") + " } ]");
    child.Go();
    if (fromOutside) {
        while (server().Requests().empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // part of the body is in
        child.Kill();
    }
    ASSERT_EQ(child.Join(), -1) << "the update was not stopped at " << step;

    // What the crash left for recovery to settle.
    EXPECT_EQ(std::filesystem::exists(installed_ + ".new"),
              step == "new-written" || step == "pending-recorded");
    const bool renamed = step == "renamed" || step == "lastsync-recorded";
    const std::string expected = renamed ? "v2" : "v1";
    messageHiveRegistry fresh(vaulttest::PartsFor(marl_, policy_));
    CVessoryFacad facade(
        VessoryFacadParts{.registry = &fresh, .makeFacilitator = {}, .clock = nullptr});
    ASSERT_EQ(facade.Initialize(), 0u);
    EXPECT_EQ(LastSync(u"App1"), helper::ToWString(expected));
    std::u16string pending;
    Messaging::Utilities::ZelRegistry registry;
    EXPECT_EQ(vault::ReadPendingSync(registry, u"App1", pending),
              static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(std::filesystem::exists(installed_ + ".new"));
    auto hive = fresh.acquire("app1");
    EXPECT_NE(hive, nullptr);
    fresh.release("app1", hive);

    // The start gave the vault its canonical name.
    EXPECT_EQ(CacheFiles(), std::vector<std::string>{"app1.db"});
    const std::string vault = VaultPath("app1").string();
    const std::string dump = Dump(vault);
    EXPECT_NE(dump.find(expected), std::string::npos) << dump;
    EXPECT_EQ(dump.find(renamed ? "v1" : "v2"), std::string::npos) << dump;
    EXPECT_NE(dump.find("en-us_cadence_tips"), std::string::npos) << dump;  // Content
    EXPECT_NE(dump.find("{brand}"), std::string::npos) << dump;             // Resources
    VessoryDatabase database;
    ASSERT_EQ(database.OpenReadOnly(vault.c_str()), 0u);
    CSqLiteRecordset check;
    std::string answer;
    ASSERT_EQ(database.Query("PRAGMA quick_check", check), 0u);
    EXPECT_EQ(check.GetString("quick_check", answer), 0u);
    EXPECT_EQ(answer, "ok");
    check.Close();
    database.Close();
}

INSTANTIATE_TEST_SUITE_P(Steps, CrashTest,
                         ::testing::Values("unpacked", "new-written", "pending-recorded", "renamed",
                                           "lastsync-recorded", "mid-download"),
                         [](const auto& info) {
                             std::string name = info.param;
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

}  // namespace
