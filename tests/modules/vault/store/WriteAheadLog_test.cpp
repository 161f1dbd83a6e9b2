// A vault is never in write-ahead-log mode, and no open of a file leaves anything beside it: a
// file whose header asks for a log (as a file that is no vault does when the key decrypts its
// header to that mode) is refused by every open without a log or its index made beside it, and a
// log an earlier open left beside a sound vault is never read, so the vault still opens.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "VaultFixture.h"
#include "modules/vault/store/MessageHiveRegistry.h"
#include "modules/vault/store/VaultPassphrase.h"

namespace {

using vaulttest::StandardVault;

class WriteAheadLogTest : public vaulttest::VaultTest {
protected:
    // The names in the Cache folder.
    std::set<std::string> Listed() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(CacheFolder())) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }
};

// Turns the vault into one whose header asks for a log, as a publisher in that mode leaves it
// (the log itself is written back and removed when the connection closes).
void AskForALog(const std::string& path) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    vault::VaultPassphrase passphrase;
    ASSERT_TRUE(passphrase.Read());
    EXPECT_EQ(sqlite3_key(db, passphrase.Data(), static_cast<int>(passphrase.Size())), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA journal_mode = WAL;", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
}

TEST_F(WriteAheadLogTest, AFileAskingForALogIsRefusedByEveryOpenAndLeavesNothingBesideIt) {
    const std::string path = Make("app.db", StandardVault());
    AskForALog(path);
    ASSERT_EQ(Listed(), std::set<std::string>{"app.db"});
    const std::string bytes = vaulttest::ReadBytes(path);
    struct Opening {
        const char* name;
        std::function<DWORD()> open;
    };
    messageHiveRegistry registry;
    const Opening openings[] = {
        {"a reader's open",
         [&] {
             VessoryDatabase db;
             return db.OpenReadOnly(path.c_str());
         }},
        {"the update's open",
         [&] {
             VessoryDatabase db;
             return db.OpenReadWrite(path.c_str());
         }},
        {"an attach", [&] { return registry.attach("app", helper::ToWString(path)); }},
    };
    for (const Opening& opening : openings) {
        SCOPED_TRACE(opening.name);
        EXPECT_NE(opening.open(), 0u);
        EXPECT_EQ(Listed(), std::set<std::string>{"app.db"});
        EXPECT_TRUE(vaulttest::ReadBytes(path) == bytes) << "the file changed";
        EXPECT_EQ(vaulttest::DeletedFilesOpen(), "");
    }
}

TEST_F(WriteAheadLogTest, ALogLeftBesideASoundVaultIsNotRead) {
    const std::string path = Make("app.db", StandardVault());
    std::ofstream(path + "-wal", std::ios::binary) << std::string(4096, 'x');
    messageHiveRegistry registry;
    ASSERT_EQ(registry.attach("app", helper::ToWString(path)), 0u);
    auto hive = registry.acquire("app");
    ASSERT_NE(hive, nullptr);
    std::string version;
    EXPECT_EQ(GetValueByKey(*hive->Database(), "Resources", "Key", "Value", vaultfile::kVersionKey,
                            version),
              0u);
    EXPECT_EQ(version, "v1");
    registry.release("app", hive);
    registry.detachAll();
    EXPECT_EQ(Listed(), (std::set<std::string>{"app.db", "app.db-wal"}));
}

}  // namespace
