// The updater's steps and the recovery that settles a replacement a crash interrupted.
#include <gtest/gtest.h>

#include <vector>

#include "UpdateFixture.h"
#include "modules/vault/store/VaultReplacement.h"
#include "modules/vault/update/ZelCacheUpdater.h"

namespace {

using Messaging::ZelCacheUpdater;
using updatetest::ReadBytes;
using updatetest::WriteBytes;

class ReplacementTest : public updatetest::UpdateTest {
protected:
    std::shared_ptr<ZelCacheUpdater> MakeUpdater(const std::u16string& version,
                                                 Messaging::UpdateStepHook hook = {}) {
        auto registry = std::make_shared<Messaging::Utilities::ZelRegistry>();
        return std::make_shared<ZelCacheUpdater>(
            std::make_shared<Messaging::Utilities::ZelFileSystem>(nullptr, registry), registry,
            u"App1", std::make_shared<Messaging::FileSystemAPI>(), version, std::move(hook));
    }
    // The copy beside a vault file before its rename.
    std::filesystem::path NewPath(const std::string& stem) const {
        return VaultPath(stem).string() + ".new";
    }
    static std::u16string Pending() {
        std::u16string value;
        vault::ReadPendingSync(u"App1", value);
        return value;
    }
    std::u16string Prepared(const std::string& bytes) {
        const auto path = std::filesystem::path(root()) / "prepared.db";
        WriteBytes(path, bytes);
        return helper::ToWString(path.string());
    }
};

// A first install of "App1" gets the canonical name, "app1.db".
TEST_F(ReplacementTest, AFirstInstallHasNoBackupAndReplacesAtomically) {
    auto updater = MakeUpdater(u"v2");
    std::u16string backup = u"x";
    EXPECT_EQ(updater->BackupCacheFile(backup), Messaging::kErrorNoInstalledVault);
    EXPECT_TRUE(backup.empty());
    EXPECT_TRUE(TempIsEmpty());

    std::vector<std::string> steps;
    updater = MakeUpdater(u"v2", [&](const char* step) {
        steps.push_back(step);
        if (std::string(step) == "pending-recorded") {
            // The copy is whole and flushed, the version pending, nothing installed yet.
            EXPECT_EQ(ReadBytes(NewPath("app1")), "new vault");
            EXPECT_EQ(Pending(), u"v2");
            EXPECT_FALSE(std::filesystem::exists(VaultPath("app1")));
        }
    });
    ASSERT_EQ(updater->ReplaceCacheFile(Prepared("new vault")), 0u);
    EXPECT_EQ(ReadBytes(VaultPath("app1")), "new vault");
    EXPECT_FALSE(std::filesystem::exists(NewPath("app1")));
    ASSERT_EQ(updater->RegisterCacheVersion(u"v2"), 0u);
    EXPECT_EQ(LastSync(u"App1"), u"v2");
    EXPECT_EQ(Pending(), u"");
    EXPECT_EQ(steps, (std::vector<std::string>{"new-written", "pending-recorded", "renamed",
                                               "lastsync-recorded"}));

    // Over an installed vault: backed up into Temp, then overwritten.
    updater = MakeUpdater(u"v3");
    ASSERT_EQ(updater->BackupCacheFile(backup), 0u);
    EXPECT_EQ(ReadBytes(updatetest::LocalPath(backup)), "new vault");
    ASSERT_EQ(updater->ReplaceCacheFile(Prepared("third")), 0u);
    EXPECT_EQ(ReadBytes(VaultPath("app1")), "third");
}

TEST_F(ReplacementTest, BadArgumentsChangeNothing) {
    auto updater = MakeUpdater(u"v2");
    EXPECT_EQ(updater->ReplaceCacheFile(u""), 87u);
    EXPECT_EQ(updater->RegisterCacheVersion(u""), 87u);
    EXPECT_EQ(MakeUpdater(u"")->ReplaceCacheFile(Prepared("x")), 87u);
    EXPECT_EQ(updater->ReplaceCacheFile(u"/no/such/file"), 3u);  // path not found
    EXPECT_FALSE(std::filesystem::exists(VaultPath("app1")));
    EXPECT_FALSE(std::filesystem::exists(NewPath("app1")));
    EXPECT_EQ(Pending(), u"");
    EXPECT_EQ(LastSync(u"App1"), u"");
}

// What a crash can leave, and what recovery makes of it: the registry then names the file
// that is installed.
TEST_F(ReplacementTest, RecoveryLeavesTheRegistryNamingTheInstalledFile) {
    const struct {
        const char* name;
        bool newFile;
        bool pending;
        const char* installed;  // after recovery
        const char16_t* lastsync;
    } cases[] = {
        {"nothing left", false, false, "old", u"v1"},
        {"copy only", true, false, "old", u"v1"},
        {"copy and pending: not renamed", true, true, "old", u"v1"},
        {"pending only: renamed", false, true, "old", u"v2"},
    };
    Messaging::Utilities::ZelRegistry registry;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::create_directories(CacheFolder());
        WriteBytes(VaultPath("App1"), "old");
        ASSERT_EQ(registry.UpdateLastSync(u"App1", u"v1"), 0u);
        if (c.newFile) {
            WriteBytes(NewPath("App1"), "new");
        }
        if (c.pending) {
            ASSERT_EQ(vault::WritePendingSync(u"App1", u"v2"), 0u);
        }
        vault::RecoverReplacements(helper::ToWString(CacheFolder().string()));
        EXPECT_EQ(ReadBytes(VaultPath("App1")), c.installed);
        EXPECT_FALSE(std::filesystem::exists(NewPath("App1")));
        EXPECT_EQ(LastSync(u"App1"), c.lastsync);
        EXPECT_EQ(Pending(), u"");
    }
    // A copy whose name is no application id is left alone.
    WriteBytes(CacheFolder() / "a.b.db.new", "x");
    vault::RecoverReplacements(helper::ToWString(CacheFolder().string()));
    EXPECT_TRUE(std::filesystem::exists(CacheFolder() / "a.b.db.new"));
}

}  // namespace
