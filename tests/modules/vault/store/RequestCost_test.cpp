// What a content request costs does not depend on what the server put in the file: a request's
// statements run under a step budget, the key look-up is a search of the vault's own index
// whatever the file's indexes and statistics say, root's requests read on a connection of their
// own, and every connection sets its own page cache.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <future>
#include <string>

#include "VaultFixture.h"
#include "diagnostics/testing/LogCapture.h"
#include "messaging/product/ZelRegistry.h"
#include "modules/vault/store/KeyLookup.h"
#include "modules/vault/store/VaultSchema.h"
#include "modules/vault/store/VessoryImpl.h"

namespace {

using vaulttest::FakeFacilitator;
using vaulttest::FakeMarl;
using vaulttest::FakePolicy;
using vaulttest::StandardVault;

// A budget a search spends a small part of, and a scan of a few thousand rows passes.
constexpr int kTinyBudget = 2048;
constexpr ULONGLONG kAmpleRoom = 64ull << 20;

// SQL adding count Content rows that all share one key, each value its own.
std::string SharedKeyRows(int count) {
    return "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " +
           std::to_string(count) + ") INSERT INTO Content (Key, Value) SELECT 'same', 'v' || i " +
           "FROM c;";
}

// An index on (Value, Key) and one statistics row saying Value holds two values: the library's
// own plan for Content's look-up becomes a skip-scan over every value.
std::string SkipScanBait(int rows) {
    return "CREATE INDEX iv ON Content (Value, Key); ANALYZE; DELETE FROM sqlite_stat1; "
           "INSERT INTO sqlite_stat1 VALUES ('Content', 'iv', '" +
           std::to_string(rows) + " " + std::to_string(rows / 2) + " 1');";
}

QueryCacheRequest MissingViewers(VaultLane lane = VaultLane::Others) {
    QueryCacheRequest request;
    request.appid = u"app";
    request.culture = u"en-us";
    request.eventtype = u"cadence";
    request.category = u"absent";
    request.lane = lane;
    return request;
}

class RequestCostTest : public vaulttest::VaultTest {
protected:
    void SetUp() override {
        VaultTest::SetUp();
        policy->keys = {{u"aff_id", false}};
        marl->context = uR"({"aff_id":"1234-old"})";
    }

    std::string MakeFile(const std::string& extraSql, bool omitContent = false) {
        auto description = StandardVault();
        description.contentRules = std::vector<vaultfile::Row>{{"aff_id", "1234-old"}};
        vaultfile::Options options{.extraSql = extraSql};
        if (omitContent) {
            options.omit = {"Content"};
        }
        return Make("f" + std::to_string(++files_) + ".db", description, options);
    }

    // Brings the file to the shape an install leaves (the vault's index added): the index's code.
    DWORD Install(const std::string& path, ULONGLONG room = kAmpleRoom,
                  std::string* cause = nullptr) {
        VessoryDatabase db;
        EXPECT_EQ(db.OpenReadWrite(path.c_str()), 0u);
        const DWORD added = db.AddKeyIndex(room);
        if (cause != nullptr) {
            *cause = db.RefusalCause();
        }
        EXPECT_EQ(db.Close(), 0u);
        return added;
    }

    std::unique_ptr<CVessoryImpl> Hive(const std::string& path) {
        auto hive = std::make_unique<CVessoryImpl>(std::make_shared<VessoryDatabase>(),
                                                   vaulttest::PartsFor(marl, policy));
        EXPECT_EQ(hive->Open(path), 0u);
        return hive;
    }

    std::shared_ptr<FakeFacilitator> facilitator = std::make_shared<FakeFacilitator>();
    std::shared_ptr<FakeMarl> marl = std::make_shared<FakeMarl>();
    std::shared_ptr<FakePolicy> policy = std::make_shared<FakePolicy>();
    int files_ = 0;
};

// The plan the library chose for Content's look-up, as it describes it.
std::string LookUpPlan(VessoryDatabase& db) {
    const std::string sql =
        "EXPLAIN QUERY PLAN " +
        vault::KeyLookupStatement("Content", "Key", "Value",
                                  db.HasKeyIndex() ? vault::kKeyIndex : nullptr);
    sqlite3_stmt* statement = nullptr;
    std::string plan;
    if (sqlite3_prepare_v2(db.Handle(), sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            plan += reinterpret_cast<const char*>(sqlite3_column_text(statement, 3));
        }
    }
    sqlite3_finalize(statement);
    return plan;
}

// Whatever indexes and statistics the file holds, an installed file's look-up is a search of the
// vault's own index: it answers the same value, and a budget a scan passes is not reached.
TEST_F(RequestCostTest, TheLookUpIsASearchOfTheVaultsOwnIndexWhateverTheFileHolds) {
    constexpr int kRows = 5000;
    struct Case {
        const char* name;
        std::string sql;
        bool omitContent = false;
    } cases[] = {
        {"a skip-scan the statistics steer into", SharedKeyRows(kRows) + SkipScanBait(kRows)},
        {"no index at all", SharedKeyRows(kRows)},
        {"a key that compares without case, and its own index",
         "CREATE TABLE Content (Key TEXT COLLATE NOCASE, Value TEXT); CREATE INDEX ik ON "
         "Content (Key COLLATE BINARY); INSERT INTO Content VALUES ('en-us_cadence_tips', "
         "'{\"viewers\":[\"Toast\",\"Banner\"]}');" +
             SharedKeyRows(kRows),
         true},
        {"an index of its own under the vault's index name",
         "CREATE INDEX zel_content_key ON Content (Value);" + SharedKeyRows(kRows) +
             "ANALYZE; UPDATE sqlite_stat1 SET stat = '" + std::to_string(kRows) +
             " 1' WHERE idx = 'zel_content_key';"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = MakeFile(c.sql, c.omitContent);
        {
            // As installed before: the file's own plan, which a budget a search fits ends.
            VessoryDatabase before;
            ASSERT_EQ(before.OpenReadOnly(path.c_str()), 0u);
            EXPECT_FALSE(before.HasKeyIndex());
            std::string value;
            before.StartRequestBudget(kTinyBudget);
            EXPECT_EQ(GetValueByKey(before, "Content", "Key", "Value", "absent", value), 4313u);
            EXPECT_TRUE(before.EndRequestBudget());
        }
        ASSERT_EQ(Install(path), 0u);
        VessoryDatabase db;
        ASSERT_EQ(db.OpenReadOnly(path.c_str()), 0u);
        ASSERT_TRUE(db.HasKeyIndex());
        EXPECT_NE(LookUpPlan(db).find("SEARCH Content USING INDEX zel_content_key (Key=?)"),
                  std::string::npos)
            << LookUpPlan(db);
        db.StartRequestBudget(kTinyBudget);
        std::string value;
        EXPECT_EQ(GetValueByKey(db, "Content", "Key", "Value", "absent", value), 0u);
        EXPECT_EQ(value, "");
        EXPECT_EQ(GetValueByKey(db, "Content", "Key", "Value", "EN-us_cadence_tips", value), 0u);
        EXPECT_EQ(value, R"({"viewers":["Toast","Banner"]})");
        EXPECT_FALSE(db.EndRequestBudget());
    }
}

// A file the vault's index does not fit, or whose schema has no room left for it, is refused at
// install with the cause.
TEST_F(RequestCostTest, AFileThatCannotTakeTheIndexIsRefused) {
    std::string cause;
    EXPECT_EQ(Install(MakeFile(SharedKeyRows(20000)), 0, &cause), vault::kErrorNoRoomForIndex);
    EXPECT_NE(cause.find("key index takes more than the room"), std::string::npos) << cause;
    // 16 objects: the three tables, ContentRules' key index, and 12 indexes of the file's own.
    std::string indexes;
    for (int i = 0; i < 12; ++i) {
        indexes += "CREATE INDEX i" + std::to_string(i) + " ON Content (" +
                   (i % 2 == 0 ? "Key" : "Value") +
                   (i / 4 == 0   ? ""
                    : i / 4 == 1 ? " COLLATE NOCASE"
                                 : " COLLATE RTRIM") +
                   (i / 2 % 2 == 0 ? " ASC" : " DESC") + ");";
    }
    const std::string full = MakeFile(indexes);
    {
        VessoryDatabase opens;
        ASSERT_EQ(opens.OpenReadOnly(full.c_str()), 0u);
    }
    EXPECT_EQ(Install(full, kAmpleRoom, &cause), vault::kErrorSchemaRefused);
    EXPECT_FALSE(cause.empty());
}

// A request whose statements pass the budget is answered with no content and one line naming the
// application and the vault's version; the same hive answers a request within it.
TEST_F(RequestCostTest, ARequestPastItsBudgetGetsNoContentAndOneLine) {
    ASSERT_EQ(Messaging::Utilities::ZelRegistry().UpdateLastSync(u"app", u"v42"), 0u);
    // Installed before the vault's index: every look-up of a missing key scans the table.
    auto hive = Hive(MakeFile(SharedKeyRows(20000)));
    hive->SetRequestBudget(kTinyBudget);
    ETWLogging::testing::LogCapture log;
    std::string viewers = "stale";
    EXPECT_EQ(hive->GetViewers(facilitator, MissingViewers(), viewers), kErrorRequestBudgetSpent);
    EXPECT_EQ(viewers, "");
    GetContentRequest content;
    static_cast<QueryCacheRequest&>(content) = MissingViewers(VaultLane::Root);
    content.viewertype = u"toast";
    std::string text = "stale";
    EXPECT_EQ(hive->GetContent(facilitator, content, {}, text), kErrorRequestBudgetSpent);
    EXPECT_EQ(text, "");
    size_t lines = 0;
    for (const auto& record : log.Records()) {
        lines += record.text.find(
                     u"The vault of app (version v42) took more than a request's "
                     u"2048 steps; answered with no content") != std::u16string::npos;
    }
    EXPECT_EQ(lines, 2u);
    // A key found at once stays within the budget, and the next request gets a budget of its own.
    QueryCacheRequest present = MissingViewers();
    present.category = u"tips";
    EXPECT_EQ(hive->GetViewers(facilitator, present, viewers), 0u);
    EXPECT_EQ(viewers, R"({"viewers":["Toast","Banner"]})");
}

// Root's requests read on a connection of their own: while a statement holds the others'
// connection, root's viewer and content requests and its integrity check are answered.
TEST_F(RequestCostTest, RootsRequestsDoNotWaitBehindAnotherUsersStatement) {
    auto hive = Hive(MakeFile(""));
    ASSERT_NE(hive->Reader(VaultLane::Others)->Handle(), nullptr);
    sqlite3_mutex* held = sqlite3_db_mutex(hive->Reader(VaultLane::Others)->Handle());
    ASSERT_NE(held, nullptr);
    // What a statement run for another user holds while it steps.
    sqlite3_mutex_enter(held);
    auto root = std::async(std::launch::async, [&] {
        QueryCacheRequest viewers = MissingViewers(VaultLane::Root);
        viewers.category = u"tips";
        std::string text;
        const DWORD listed = hive->GetViewers(facilitator, viewers, text);
        GetContentRequest content;
        static_cast<QueryCacheRequest&>(content) = viewers;
        content.viewertype = u"toast";
        content.productstate = u"on";
        content.productstatus = u"ok";
        std::string collated;
        const DWORD served = hive->GetContent(facilitator, content, {}, collated);
        CacheIntegrityRequest integrity;
        integrity.appid = u"app";
        integrity.lane = VaultLane::Root;
        std::vector<std::u16string> keys;
        const DWORD checked = hive->CheckCacheIntegrity(integrity, keys);
        return listed == 0 && text == R"({"viewers":["Toast","Banner"]})" && served == 0 &&
               collated.starts_with("Hello X") && checked == 0;
    });
    // Not a speed: a root request that waited for the held connection would never end here.
    const bool answered = root.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    sqlite3_mutex_leave(held);
    ASSERT_TRUE(answered);
    EXPECT_TRUE(root.get());
}

// The page cache is the connection's own: a header asking for a million pages decides nothing,
// on a file from outside, an installed one and a new one.
TEST_F(RequestCostTest, EveryConnectionSetsItsOwnPageCache) {
    const std::string path = MakeFile("PRAGMA default_cache_size = 1000000;");
    const auto cacheOf = [](VessoryDatabase& db) {
        CSqLiteRecordset recordset;
        int32_t pages = 0;
        EXPECT_EQ(db.Query("PRAGMA main.cache_size;", recordset), 0u);
        EXPECT_EQ(recordset.GetInt("cache_size", pages), 0u);
        return pages;
    };
    {
        VessoryDatabase db;
        ASSERT_EQ(db.OpenReadWrite(path.c_str()), 0u);
        EXPECT_EQ(cacheOf(db), -vault::kPageCacheKiB);
    }
    {
        VessoryDatabase db;
        ASSERT_EQ(db.OpenReadOnly(path.c_str()), 0u);
        EXPECT_EQ(cacheOf(db), -vault::kPageCacheKiB);
    }
    VessoryDatabase made;
    ASSERT_EQ(made.Create((CacheFolder() / "new.db").string().c_str()), 0u);
    EXPECT_EQ(cacheOf(made), -vault::kPageCacheKiB);
}

}  // namespace
