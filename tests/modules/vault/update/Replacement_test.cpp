// The updater's steps and the recovery that settles a replacement a crash interrupted.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "UpdateFixture.h"
#include "foundation/UtilityFunctions.h"
#include "modules/vault/store/VaultReplacement.h"
#include "modules/vault/update/ZelCacheUpdater.h"
#include "support/OtherUser.h"

namespace {

using Messaging::ZelCacheUpdater;
using updatetest::ReadBytes;
using updatetest::WriteBytes;

// The product's values held in memory: the install folder is the test's, the Cache key's values
// live in a map (an application's id in any letter case names one key). A failure can be set for
// each kind of call.
class MemoryRegistry : public Messaging::Utilities::ZelRegistry {
public:
    explicit MemoryRegistry(std::u16string installDir) : installDir_(std::move(installDir)) {}

    std::u16string GetInstallDir() override { return installDir_; }
    DWORD UpdateLastSync(const std::u16string& id, const std::u16string& value) override {
        return Set(id, Messaging::Utilities::kLastSyncValue, value);
    }
    DWORD GetLastSync(const std::u16string& id, std::u16string& value) override {
        Get(id, Messaging::Utilities::kLastSyncValue, value);
        return ERROR_SUCCESS;
    }
    DWORD GetPendingSync(const std::u16string& id, std::u16string& value) override {
        return failReads != ERROR_SUCCESS ? failReads
                                          : Get(id, Messaging::Utilities::kPendingSyncValue, value);
    }
    DWORD SetPendingSync(const std::u16string& id, const std::u16string& value) override {
        return Set(id, Messaging::Utilities::kPendingSyncValue, value);
    }
    DWORD DeleteCacheValue(const std::u16string& id, const char16_t* name) override {
        if (failWrites != ERROR_SUCCESS) {
            return failWrites;
        }
        values.erase({Lower(id), name});
        return ERROR_SUCCESS;
    }
    std::optional<std::vector<std::u16string>> GetCacheApplications() override {
        std::vector<std::u16string> ids;
        for (const auto& [key, value] : values) {
            if (ids.empty() || ids.back() != key.first) {
                ids.push_back(key.first);
            }
        }
        return ids;
    }

    // (lower-cased id, value name) -> value
    std::map<std::pair<std::u16string, std::u16string>, std::u16string> values;
    DWORD failReads = ERROR_SUCCESS;
    DWORD failWrites = ERROR_SUCCESS;

private:
    static std::u16string Lower(std::u16string id) {
        helper::ToLowerInPlace(id);
        return id;
    }
    DWORD Get(const std::u16string& id, const char16_t* name, std::u16string& value) const {
        const auto found = values.find({Lower(id), name});
        if (found == values.end()) {
            return ERROR_FILE_NOT_FOUND;
        }
        value = found->second;
        return ERROR_SUCCESS;
    }
    DWORD Set(const std::u16string& id, const char16_t* name, const std::u16string& value) {
        if (failWrites != ERROR_SUCCESS) {
            return failWrites;
        }
        values[{Lower(id), name}] = value;
        return ERROR_SUCCESS;
    }

    std::u16string installDir_;
};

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
        Messaging::Utilities::ZelRegistry registry;
        std::u16string value;
        vault::ReadPendingSync(registry, u"App1", value);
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

// The registry the updater is given carries every value of a replacement and of its recovery:
// the machine's own registry is never read or written for them.
TEST_F(ReplacementTest, EveryVersionValueGoesThroughTheGivenRegistry) {
    std::filesystem::create_directories(CacheFolder());
    auto memory = std::make_shared<MemoryRegistry>(helper::ToWString(install_.string()));
    const auto make = [&](const std::u16string& version, Messaging::UpdateStepHook hook = {}) {
        return std::make_shared<ZelCacheUpdater>(
            std::make_shared<Messaging::Utilities::ZelFileSystem>(nullptr, memory), memory, u"App1",
            std::make_shared<Messaging::FileSystemAPI>(), version, std::move(hook));
    };
    const auto value = [&](const char16_t* name) {
        const auto found = memory->values.find({u"app1", name});
        return found == memory->values.end() ? std::u16string(u"<none>") : found->second;
    };
    const auto machineUntouched = [&] {
        EXPECT_EQ(Pending(), u"");
        EXPECT_EQ(LastSync(u"App1"), u"");
    };

    // An install: pending while the copy waits, then the version recorded and pending gone.
    std::u16string pendingAtStep;
    auto updater = make(u"v2", [&](const char* step) {
        if (std::string(step) == "pending-recorded") {
            pendingAtStep = value(Messaging::Utilities::kPendingSyncValue);
        }
    });
    ASSERT_EQ(updater->ReplaceCacheFile(Prepared("new vault")), 0u);
    EXPECT_EQ(pendingAtStep, u"v2");
    ASSERT_EQ(updater->RegisterCacheVersion(u"v2"), 0u);
    EXPECT_EQ(value(Messaging::Utilities::kLastSyncValue), u"v2");
    EXPECT_EQ(value(Messaging::Utilities::kPendingSyncValue), u"<none>");
    machineUntouched();

    // A crash after the rename left only the pending value: recovery completes it from there.
    memory->values[{u"app1", Messaging::Utilities::kPendingSyncValue}] = u"v3";
    EXPECT_EQ(make(u"")->RecoverInterruptedReplacement(), 0u);
    EXPECT_EQ(value(Messaging::Utilities::kLastSyncValue), u"v3");
    EXPECT_EQ(value(Messaging::Utilities::kPendingSyncValue), u"<none>");
    machineUntouched();

    // The given registry's failures are the replacement's: the pending value cannot be
    // recorded, so nothing is installed; one that cannot be read stops recovery.
    memory->failWrites = ERROR_ACCESS_DENIED;
    EXPECT_EQ(make(u"v4")->ReplaceCacheFile(Prepared("fourth")),
              static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(ReadBytes(VaultPath("app1")), "new vault");
    EXPECT_FALSE(std::filesystem::exists(NewPath("app1")));
    memory->failWrites = ERROR_SUCCESS;
    memory->failReads = ERROR_ACCESS_DENIED;
    EXPECT_EQ(make(u"")->RecoverInterruptedReplacement(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    memory->failReads = ERROR_SUCCESS;
    EXPECT_EQ(value(Messaging::Utilities::kLastSyncValue), u"v3");

    // The whole folder's recovery, through the same registry.
    memory->values[{u"app1", Messaging::Utilities::kPendingSyncValue}] = u"v5";
    vault::RecoverReplacements(*memory, helper::ToWString(CacheFolder().string()));
    EXPECT_EQ(value(Messaging::Utilities::kLastSyncValue), u"v5");
    EXPECT_EQ(value(Messaging::Utilities::kPendingSyncValue), u"<none>");
    machineUntouched();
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
            ASSERT_EQ(vault::WritePendingSync(registry, u"App1", u"v2"), 0u);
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

// What is at the vault's name or beside it but is not the process's own regular file (a pipe, a
// link, another user's file, planted while the folder was open to others) is never opened,
// replaced or removed: the backup and the install are refused, recovery passes it by, and it
// stays as it was.
TEST_F(ReplacementTest, FilesThatAreNotTheProcesssOwnAreLeftAndRefused) {
    const bool asRoot = ::geteuid() == 0;
    const std::filesystem::path target = std::filesystem::path(root()) / "target";
    const struct {
        const char* what;
        std::function<void(const std::filesystem::path&)> place;
        DWORD error;
        bool needsRoot;
    } kinds[] = {
        {"pipe", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); },
         ERROR_BAD_FILE_TYPE, false},
        {"link",
         [&](const std::filesystem::path& p) { std::filesystem::create_symlink(target, p); },
         ERROR_CANT_RESOLVE_FILENAME, false},
        {"another user's file",
         [](const std::filesystem::path& p) {
             WriteBytes(p, "theirs");
             ASSERT_EQ(::chown(p.c_str(), zeltest::kNobodyId, zeltest::kNobodyId), 0);
         },
         ERROR_INVALID_OWNER, true},
    };
    for (const auto& kind : kinds) {
        if (kind.needsRoot && !asRoot) {
            continue;
        }
        for (const bool atNewName : {false, true}) {
            SCOPED_TRACE(std::string(kind.what) +
                         (atNewName ? " beside the vault" : " as the vault"));
            std::filesystem::remove_all(CacheFolder());
            std::filesystem::create_directories(CacheFolder());
            WriteBytes(target, "root's");
            if (atNewName) {
                WriteBytes(VaultPath("app1"), "installed");
                Messaging::Utilities::ZelRegistry registry;
                ASSERT_EQ(vault::WritePendingSync(registry, u"App1", u"v2"), 0u);
            }
            const std::filesystem::path planted = atNewName ? NewPath("app1") : VaultPath("app1");
            ASSERT_NO_FATAL_FAILURE(kind.place(planted));
            struct stat before {};
            ASSERT_EQ(::lstat(planted.c_str(), &before), 0);

            auto updater = MakeUpdater(u"v3");
            std::u16string backup;
            EXPECT_EQ(updater->BackupCacheFile(backup), atNewName ? 0u : kind.error);
            EXPECT_EQ(updater->ReplaceCacheFile(Prepared("new vault")), kind.error);
            // Recovery takes a copy that is not its own for no copy: the rename happened.
            vault::RecoverReplacements(helper::ToWString(CacheFolder().string()));

            struct stat after {};
            ASSERT_EQ(::lstat(planted.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_uid, before.st_uid);
            EXPECT_EQ(ReadBytes(target), "root's");
            if (atNewName) {
                EXPECT_EQ(ReadBytes(VaultPath("app1")), "installed");
                EXPECT_EQ(Pending(), u"");
            }
        }
    }
}

}  // namespace
