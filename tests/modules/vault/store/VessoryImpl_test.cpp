#include "modules/vault/store/VessoryImpl.h"

#include <gtest/gtest.h>

#include "VaultFixture.h"
#include "diagnostics/testing/ExceptionCapture.h"
#include "foundation/UtilityFunctions.h"
#include "modules/vault/store/MessageContentRules.h"

namespace {

using vaulttest::FakeFacilitator;
using vaulttest::FakeMarl;
using vaulttest::FakePolicy;
using vaulttest::StandardVault;

// The culture is mixed case on purpose: the expected keys are all lower case, so MakeViewersKey
// must lower it.
QueryCacheRequest ViewersRequest() {
    QueryCacheRequest request;
    request.appid = u"app";
    request.culture = u"EN-us";
    request.eventtype = u"Cadence";
    request.category = u"Tips";
    return request;
}

// The base fields are copied in by assigning to the QueryCacheRequest part of the request. The
// defaults give the key "en-us_cadence_tips_toast_on_ok", which matches a row of StandardVault.
GetContentRequest ContentRequest(const std::u16string& viewer = u"Toast",
                                 const std::u16string& state = u"on") {
    GetContentRequest request;
    static_cast<QueryCacheRequest&>(request) = ViewersRequest();
    request.viewertype = viewer;
    request.productstate = state;
    request.productstatus = u"OK";
    return request;
}

class VaultReaderTest : public vaulttest::VaultTest {
protected:
    void SetUp() override {
        VaultTest::SetUp();
        // The previous probe is kept so TearDown can restore it.
        previousProbe_ = helper::SetConnectivityProbe([] { return 1; });
        // Policy keys and an enrollment that match the rules the test vaults carry.
        policy->keys = {{u"aff_id", false}};
        marl->context = uR"({"aff_id":"1234-new"})";
    }
    void TearDown() override { helper::SetConnectivityProbe(previousProbe_); }

    // A hive over a vault with the standard content and the aff_id rule.
    std::unique_ptr<CVessoryImpl> Hive(vaultfile::Description description = StandardVault(),
                                       const vaultfile::Options& options = {}) {
        // A rule is added only when contentRules is nullopt. An explicitly empty vector stays
        // empty, and IntegrityCheckReportsMismatchedRules relies on that to build a vault whose
        // rules table has no rows.
        if (!description.contentRules) {
            description.contentRules = std::vector<vaultfile::Row>{{"aff_id", "1234-old"}};
        }
        // The counter gives each call its own file (h1.db, h2.db, …). The first hive of a test is
        // therefore always on h1.db, which OpensOnceAndOnlyAFileWithBothServerTables opens again.
        const std::string path = Make("h" + std::to_string(++files_) + ".db", description, options);
        auto hive = std::make_unique<CVessoryImpl>(std::make_shared<VessoryDatabase>(),
                                                   vaulttest::PartsFor(marl, policy));
        EXPECT_EQ(hive->Open(path), 0u);
        return hive;
    }

    ExceptionReporting::testing::ExceptionCapture reports;
    std::shared_ptr<FakeFacilitator> facilitator = std::make_shared<FakeFacilitator>();
    std::shared_ptr<FakeMarl> marl = std::make_shared<FakeMarl>();
    std::shared_ptr<FakePolicy> policy = std::make_shared<FakePolicy>();
    helper::ConnectivityProbe previousProbe_;
    int files_ = 0;
};

// The content key joins six lower-cased parts with '_'. An empty request therefore gives five
// underscores.
TEST(VaultKeysTest, JoinRequestPartsLowerCased) {
    EXPECT_EQ(CVessoryImpl::MakeViewersKey(ViewersRequest()), "en-us_cadence_tips");
    EXPECT_EQ(CVessoryImpl::MakeContentKey(ContentRequest(u"Toast", u"ON")),
              "en-us_cadence_tips_toast_on_ok");
    GetContentRequest empty;
    EXPECT_EQ(CVessoryImpl::MakeContentKey(empty), "_____");
}

// A second Open on an already open hive is refused with 1247. A missing file gives 2, and a file
// lacking Resources gives 1168.
TEST_F(VaultReaderTest, OpensOnceAndOnlyAFileWithBothServerTables) {
    auto hive = Hive();
    EXPECT_EQ(hive->Open((CacheFolder() / "h1.db").string()), 1247u);
    CVessoryImpl missing(std::make_shared<VessoryDatabase>());
    EXPECT_EQ(missing.Open((CacheFolder() / "none.db").string()), 2u);
    const std::string partial = Make("partial.db", StandardVault(), {.omit = {"Resources"}});
    CVessoryImpl noResources(std::make_shared<VessoryDatabase>());
    EXPECT_EQ(noResources.Open(partial), 1168u);
}

TEST_F(VaultReaderTest, ViewersComeFromTheContentTable) {
    auto hive = Hive();
    std::string viewers = "stale";
    bool disabled = false;
    EXPECT_EQ(hive->GetViewers(facilitator, ViewersRequest(), viewers, &disabled), 0u);
    EXPECT_EQ(viewers, R"({"viewers":["Toast","Banner"]})");
    EXPECT_FALSE(disabled);

    // A category with no row is an empty answer with code 0, not an error.
    QueryCacheRequest other = ViewersRequest();
    other.category = u"Offers";
    viewers = "stale";
    EXPECT_EQ(hive->GetViewers(facilitator, other, viewers, &disabled), 0u);
    EXPECT_EQ(viewers, "");
    EXPECT_FALSE(disabled);

    // A null facilitator is rejected with 87 before anything is read.
    EXPECT_EQ(hive->GetViewers(nullptr, ViewersRequest(), viewers), 87u);
}

// With the category off, both calls return 0 with empty text and disabled set, whether ZEL is on
// or off. marl's context is never asked for, so the audit never runs.
TEST_F(VaultReaderTest, PolicyOffMeansNothingIsRead) {
    // A hive whose database was never opened: any read would fail with 4054.
    CVessoryImpl closed(std::make_shared<VessoryDatabase>(), vaulttest::PartsFor(marl, policy));
    for (bool zelOn : {false, true}) {
        facilitator->zelEnabled = zelOn;
        facilitator->categoryEnabled = false;
        std::string text = "stale";
        bool disabled = false;
        EXPECT_EQ(closed.GetViewers(facilitator, ViewersRequest(), text, &disabled), 0u);
        EXPECT_EQ(text, "");
        EXPECT_TRUE(disabled);
        disabled = false;
        text.clear();
        EXPECT_EQ(closed.GetContent(facilitator, ContentRequest(), {}, text, &disabled), 0u);
        EXPECT_EQ(text, "");
        EXPECT_TRUE(disabled);
    }
    EXPECT_EQ(marl->contextCalls, 0);
}

// The resource "{brand}" is replaced first, and its own #session_id# is then filled from the
// parameters. The template "Hello {brand} #alert_id#" therefore becomes "Hello X S1 42".
TEST_F(VaultReaderTest, ServesCollatedContent) {
    auto hive = Hive();
    std::string content;
    ContentCollationParams params{.sessionId = "S1", .alertId = "42"};
    ASSERT_EQ(hive->GetContent(facilitator, ContentRequest(), params, content), 0u);
    EXPECT_EQ(content, "Hello X S1 42");
}

// An empty template row and a viewer with no row both answer 4306. With the context changed, the
// audit refuses first and the answer is 4401, even for a key with no row.
TEST_F(VaultReaderTest, ContentFailuresSayWhy) {
    auto hive = Hive();
    std::string content;
    EXPECT_EQ(hive->GetContent(facilitator, ContentRequest(u"Toast", u"on_empty"), {}, content),
              4306u);
    EXPECT_EQ(hive->GetContent(facilitator, ContentRequest(u"Missing"), {}, content), 4306u);
    EXPECT_EQ(hive->GetContent(nullptr, ContentRequest(), {}, content), 87u);

    // The audit forbids serving before any content is looked up (this key has no row).
    marl->context = uR"({"aff_id":"5678-x"})";
    EXPECT_EQ(hive->GetContent(facilitator, ContentRequest(u"Missing"), {}, content), 4401u);
}

// Opening the database directly skips Open's check for both tables, which would refuse this file
// with 1168. GetContent itself must then fail with 4313 and leave the text empty.
TEST_F(VaultReaderTest, ContentIsNeverServedWithoutItsResources) {
    const std::string path = Make("nores.db", StandardVault(), {.omit = {"Resources"}});
    auto db = std::make_shared<VessoryDatabase>();
    ASSERT_EQ(db->OpenReadOnly(path.c_str()), 0u);
    CVessoryImpl hive(db, vaulttest::PartsFor(marl, policy));
    std::string content;
    EXPECT_EQ(hive.GetContent(facilitator, ContentRequest(), {}, content), 4313u);
    EXPECT_EQ(content, "");
}

// Open still succeeds on the corrupted page (Hive expects 0). The lookups must then fail with 4313
// and clear the "stale" text rather than report an empty success.
TEST_F(VaultReaderTest, LookupErrorsAreNotEmptyAnswers) {
    auto hive = Hive(StandardVault(), {.corruptPage = 2});
    std::string text = "stale";
    EXPECT_EQ(hive->GetViewers(facilitator, ViewersRequest(), text), 4313u);
    EXPECT_EQ(text, "");
    EXPECT_EQ(hive->GetContent(facilitator, ContentRequest(), {}, text), 4313u);
    EXPECT_EQ(text, "");
}

// A viewer's request reads the vault's ContentRules under its bound: one at the bound costs it
// little, and so does a table far past it that a vault installed before the bound may hold (read
// no further than the bound; its rows that are not text reported once). The bound is 50 ms of
// the thread's CPU time, a margin of many times what a request costs, sanitizers included.
TEST_F(VaultReaderTest, ARequestReadsTheContentRulesWithinItsBound) {
    constexpr long kRequestCpuBound = 50000;
    const auto rules = [](int count, const std::string& key, const std::string& value) {
        return "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " +
               std::to_string(count) + ") INSERT INTO ContentRules (Key, Value) SELECT " + key +
               ", " + value + " FROM c;";
    };
    // With the aff_id row (14 bytes), 63 rows of 1,040 bytes fill the bound but two bytes.
    const size_t rowBytes = (Messaging::kMaxContentRulesBytes - 14) / 63;
    // hex(zeroblob(n)) is 2n zeros; replacing each '00' with 'ab' keeps 2n characters, and substr
    // then trims them to rowBytes - 3.
    const std::string value = "substr(replace(hex(zeroblob(" + std::to_string(rowBytes) +
                              ")), '00', 'ab'), 1, " + std::to_string(rowBytes - 3) + ")";
    struct Case {
        const char* name;
        std::string sql;
        DWORD expected;
        size_t reports;
    } cases[] = {
        {"at the bound", rules(63, "printf('k%02d', i)", value), 0, 0},
        {"100,000 rows that are not UTF-8", rules(100000, "x'ff' || i", "'v'"), 0, 1},
        {"100,000 text rows", rules(100000, "'k' || i", "'v'"), 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto hive = Hive(StandardVault(), {.extraSql = c.sql});
        std::string content;
        const size_t before = reports.client->events.size();
        // Only the calling thread's CPU time around GetContent is measured, so building the vault
        // is not counted against the bound.
        const long start = vaulttest::ThreadCpuMicroseconds();
        const DWORD result = hive->GetContent(facilitator, ContentRequest(), {}, content);
        const long spent = vaulttest::ThreadCpuMicroseconds() - start;
        EXPECT_EQ(result, c.expected);
        EXPECT_LT(spent, kRequestCpuBound);
        // Past the bound, the audit fails open as for any table it cannot read, and says so once.
        EXPECT_EQ(reports.client->events.size() - before,
                  c.reports + (c.sql.find("100000") != std::string::npos));
    }
}

// CheckCacheIntegrity appends to keys without clearing them. A matching vault leaves "earlier"
// alone. An empty rules table gives 4404 and appends "NoRulesTable". A mismatched value under a
// key flagged true gives 4404 and names aff_id.
TEST_F(VaultReaderTest, IntegrityCheckReportsMismatchedRules) {
    auto matching = Hive();
    std::vector<std::u16string> keys = {u"earlier"};
    EXPECT_EQ(matching->CheckCacheIntegrity({.appid = u"app"}, keys), 0u);
    EXPECT_EQ(keys, std::vector<std::u16string>{u"earlier"});

    auto description = StandardVault();
    description.contentRules = std::vector<vaultfile::Row>{};
    auto noRules = Hive(description);
    EXPECT_EQ(noRules->CheckCacheIntegrity({.appid = u"app"}, keys), 4404u);
    EXPECT_EQ(keys, (std::vector<std::u16string>{u"earlier", u"NoRulesTable"}));

    marl->context = uR"({"aff_id":"9999"})";
    policy->keys = {{u"aff_id", true}};
    keys.clear();
    EXPECT_EQ(matching->CheckCacheIntegrity({.appid = u"app"}, keys), 4404u);
    EXPECT_EQ(keys, std::vector<std::u16string>{u"aff_id"});
    // Stale content may still be served for this key.
    EXPECT_TRUE(matching->CanServeContent(u"app"));
    // An empty app id cannot be served, even from a hive whose content can.
    EXPECT_FALSE(matching->CanServeContent(u""));
}

}  // namespace
