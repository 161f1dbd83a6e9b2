/*
 * Checks the ContentRules table reader and writer and the cache auditor built on it, each against
 * a real vault file made by the shared fixture. A CMessageContentRules is built over a database
 * handle for each use. CheckContentRules vets a file's own table, together with the rules to be
 * added, against the row and byte bounds. LoadCacheIntegrityValueFromRules reads the table into a
 * map, and CreateContentRulesTable followed by PopulateContentRules writes one. CZelCacheAuditor
 * takes the database, the platform client fake, the policy fake and a rules object. DoAudit
 * compares each policy key's enrollment value with the recorded rule, and HasMismatch, CanServe
 * and GetMismatchedKeys are then read from the auditor.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "VaultFixture.h"
#include "diagnostics/testing/ExceptionCapture.h"
#include "modules/vault/store/MessageContentRules.h"
#include "modules/vault/store/ZelCacheAuditor.h"

namespace {

using Messaging::CMessageContentRules;
using Messaging::ContentRulesMap;
using Messaging::kMaxContentRules;
using Messaging::kMaxContentRulesBytes;
using vaulttest::FakeMarl;
using vaulttest::FakePolicy;
using vaulttest::StandardVault;

// Makes a fresh numbered vault file for each call, so tests that open several files never collide.
// It also captures exception reports, so a test can count those a call adds.
class ContentRulesTest : public vaulttest::VaultTest {
protected:
    // Each call bumps files_ before naming the file, so the first file of a test is app1.db, the
    // name the repeated-key test reopens. The open result is only an EXPECT, so a failed open
    // still returns the handle.
    std::shared_ptr<VessoryDatabase> OpenWritable(const vaultfile::Description& description,
                                                  const vaultfile::Options& options = {}) {
        const std::string path =
            Make("app" + std::to_string(++files_) + ".db", description, options);
        auto db = std::make_shared<VessoryDatabase>();
        EXPECT_EQ(db->OpenReadWrite(path.c_str()), 0u);
        return db;
    }

    // A vault whose own ContentRules table gets the rows the SQL makes.
    std::shared_ptr<VessoryDatabase> WithOwnRules(const std::string& sql) {
        auto description = StandardVault();
        // An empty row list, rather than none, gives the vault an empty ContentRules table for the
        // extra SQL to fill.
        description.contentRules = std::vector<vaultfile::Row>{};
        return OpenWritable(description, {.extraSql = sql});
    }

    // The conversion and rules reports so far.
    size_t Reports() const { return reports.client->events.size(); }

    // Events are counted from the capture's creation, so tests take the difference of Reports()
    // around a call rather than comparing with zero.
    ExceptionReporting::testing::ExceptionCapture reports;
    int files_ = 0;
};

// SQL that adds count rows to the ContentRules table, the key and value made from i (1 to count).
std::string RulesRows(int count, const std::string& key, const std::string& value) {
    // A recursive CTE yields i from 1 upward, and key and value are SQL expressions over i. For
    // example, count 3 with key 'k' || i inserts k1, k2 and k3.
    return "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " +
           std::to_string(count) + ") INSERT INTO ContentRules (Key, Value) SELECT " + key + ", " +
           value + " FROM c;";
}

// A text of n bytes, as SQL.
std::string TextOf(size_t n) {
    // zeroblob((n+1)/2) hexes to n or n+1 '0' characters, each '00' pair becomes 'ab', and substr
    // trims the result to n. For n = 5: zeroblob(3) gives '000000', then 'ababab', then 'ababa',
    // which is exactly 5 ASCII bytes.
    return "substr(replace(hex(zeroblob(" + std::to_string((n + 1) / 2) + ")), '00', 'ab'), 1, " +
           std::to_string(n) + ")";
}

// A downloaded file's own table is kept only within the bound (its rows with the rules added)
// and only as text; the check reads no further than the first row that shows it is not.
TEST_F(ContentRulesTest, AFilesOwnTableIsKeptOnlyWithinTheBoundAndAsText) {
    const ContentRulesMap one = {{u"aff_id", u"1234"}};  // 10 bytes
    ContentRulesMap tooMany;
    // Indices 0 through kMaxContentRules make one entry more than the bound, with distinct keys so
    // the map does not collapse any of them.
    for (size_t i = 0; i <= kMaxContentRules; ++i) {
        tooMany.emplace(u"k" + helper::ToWString(std::to_string(i)), u"v");
    }
    const std::string bytes = std::to_string(kMaxContentRulesBytes);
    // Row bound: 63 rows plus the one added make 64 and pass, while 64 plus one fail. Byte bound:
    // key 'k' is 1 byte, so a value of kMaxContentRulesBytes - 11 plus the 10 added bytes totals
    // exactly the bound and passes, and one byte more fails. A NULL key or value counts as empty
    // text, while a BLOB fails as not text. The 100,000-row case must name row 1 as the one that
    // fails.
    struct Case {
        const char* name;
        std::optional<std::string> sql;  // none: no table of its own
        ContentRulesMap adding;
        DWORD expected;
        const char* cause;  // part of the cause
    } cases[] = {
        {"no table", std::nullopt, one, 0, ""},
        {"an empty table", " ", one, 0, ""},
        {"63 rows and one added", RulesRows(63, "'k' || i", "'v'"), one, 0, ""},
        {"64 rows and one added", RulesRows(64, "'k' || i", "'v'"), one, 13, "more than 64 rows"},
        {"a value filling the bytes with the one added",
         RulesRows(1, "'k'", TextOf(kMaxContentRulesBytes - 11)), one, 0, ""},
        {"a byte more", RulesRows(1, "'k'", TextOf(kMaxContentRulesBytes - 10)), one, 13,
         "more than 64 rows or 65536 bytes"},
        {"100,000 rows that are not UTF-8", RulesRows(100000, "x'ff' || i", "'v'"), one, 13,
         "not UTF-8 text (row 1)"},
        {"10,000 text rows", RulesRows(10000, "'k' || i", "'v'"), {}, 13, "more than 64"},
        {"a value of 4 MiB", RulesRows(1, "'k'", TextOf((4 << 20) - 64)), {}, 13, "more than 64"},
        {"a NULL value (empty text)", RulesRows(1, "'k'", "NULL"), one, 0, ""},
        {"a NULL key (empty text)", RulesRows(1, "NULL", "'v'"), one, 0, ""},
        {"a BLOB value", RulesRows(1, "'k'", "x'76'"), one, 13, "not UTF-8 text"},
        {"a BLOB key", RulesRows(1, "x'6b'", "'v'"), one, 13, "not UTF-8 text"},
        {"more rules to add than the bound", std::nullopt, tooMany, 13, "rules to add"},
    };
    // One file, its table made anew for each case (the key derivation of an open costs more
    // than any case).
    auto db = OpenWritable(StandardVault());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Dropping first means each case starts with no table, and a case without sql keeps it
        // that way to reach the absent-table path.
        ASSERT_EQ(db->Exec("DROP TABLE IF EXISTS ContentRules"), 0u);
        if (c.sql) {
            ASSERT_EQ(
                db->Exec(("CREATE TABLE ContentRules (Key TEXT, Value TEXT);" + *c.sql).c_str()),
                0u);
        }
        std::string cause;
        EXPECT_EQ(CMessageContentRules(db).CheckContentRules(c.adding, cause), c.expected);
        // An empty cause substring matches any text. The next check then requires the cause to be
        // empty exactly when the result is 0.
        EXPECT_NE(cause.find(c.cause), std::string::npos) << cause;
        EXPECT_EQ(cause.empty(), c.expected == 0) << cause;
    }
}

// A vault installed before the bound may hold any table: a request reads it only up to the
// bound, leaves out the rows that are not text, and reports them once, not once a row.
TEST_F(ContentRulesTest, ARequestReadsTheTableUnderTheBoundAndReportsOnce) {
    {
        SCOPED_TRACE("rows that are not UTF-8 text among good ones");
        // Three good rows, ten whose key ends in a byte that is not UTF-8, one NULL value and one
        // BLOB value, so eleven rows are not text.
        auto db = WithOwnRules(RulesRows(3, "'k' || i", "'v'") +
                               RulesRows(10, "'bad' || i || x'ff'", "'v'") +
                               "INSERT INTO ContentRules VALUES ('null', NULL), ('blob', x'76');");
        const size_t before = Reports();
        ContentRulesMap read;
        EXPECT_EQ(CMessageContentRules(db).LoadCacheIntegrityValueFromRules(read), 0u);
        // A NULL is empty text; a BLOB is not text.
        EXPECT_EQ(read,
                  (ContentRulesMap{{u"k1", u"v"}, {u"k2", u"v"}, {u"k3", u"v"}, {u"null", u""}}));
        // All eleven rows yield exactly one report, with the count in its text.
        ASSERT_EQ(Reports() - before, 1u);
        EXPECT_NE(reports.client->events.back().find(
                      u"11 rows of the ContentRules table are not UTF-8 text"),
                  std::u16string::npos);
    }
    {
        SCOPED_TRACE("100,000 rows that are not UTF-8 text");
        auto db = WithOwnRules(RulesRows(100000, "x'ff' || i", "'v'"));
        const size_t before = Reports();
        ContentRulesMap read;
        // Past the bound, the read fails with 13 and hands back nothing, yet still reports once
        // rather than once per row.
        EXPECT_EQ(CMessageContentRules(db).LoadCacheIntegrityValueFromRules(read), 13u);
        EXPECT_TRUE(read.empty());
        EXPECT_EQ(Reports() - before, 1u);
    }
    {
        SCOPED_TRACE("a table at the bound");
        // printf('k%02d', i) gives 3-byte keys for i below 100, and each value is
        // kMaxContentRulesBytes / kMaxContentRules - 3 bytes. So every row fills exactly its share
        // and the table meets both bounds without a report.
        auto db = WithOwnRules(RulesRows(kMaxContentRules, "printf('k%02d', i)",
                                         TextOf(kMaxContentRulesBytes / kMaxContentRules - 3)));
        const size_t before = Reports();
        ContentRulesMap read;
        EXPECT_EQ(CMessageContentRules(db).LoadCacheIntegrityValueFromRules(read), 0u);
        EXPECT_EQ(read.size(), kMaxContentRules);
        EXPECT_EQ(Reports(), before);
    }
}

// Keys and values carry quotes, non-ASCII letters and SQL fragments. Reading back the same map,
// and finding the Content table still present, shows the text was stored as data and not run as
// SQL.
TEST_F(ContentRulesTest, WrittenRulesReadBackIntact) {
    auto db = OpenWritable(StandardVault());
    CMessageContentRules rules(db);
    ASSERT_EQ(rules.CreateContentRulesTable(), 0u);
    const ContentRulesMap written = {{u"aff_id", u"1234-old"},
                                     {u"quote", u"say \"hi\" it's"},
                                     {u"lic.name", u"Ünïcødé ✓"},
                                     {u"x\" OR \"1\"=\"1", u"'); DROP TABLE Content; --"}};
    ASSERT_EQ(rules.PopulateContentRules(written), 0u);
    ContentRulesMap read;
    ASSERT_EQ(rules.LoadCacheIntegrityValueFromRules(read), 0u);
    EXPECT_EQ(read, written);
    bool exists = false;
    EXPECT_EQ(db->IsTableExists("Content", exists), 0u);
    EXPECT_TRUE(exists);
}

// An empty map writes no rows and succeeds. The read then returns 0 with an empty map, not the
// missing-table result.
TEST_F(ContentRulesTest, AnEmptyMapWritesAnEmptyTable) {
    auto db = OpenWritable(StandardVault());
    CMessageContentRules rules(db);
    ASSERT_EQ(rules.CreateContentRulesTable(), 0u);
    ASSERT_EQ(rules.PopulateContentRules({}), 0u);
    ContentRulesMap read = {{u"stale", u"entry"}};
    read.clear();
    EXPECT_EQ(rules.LoadCacheIntegrityValueFromRules(read), 0u);
    EXPECT_TRUE(read.empty());
}

TEST_F(ContentRulesTest, AnExistingTableIsKeptAndARepeatedKeyFailsItsInsert) {
    auto description = StandardVault();
    // The vault is made with its own aff_id row, so CreateContentRulesTable must keep that table,
    // and inserting the same key again fails with 4313.
    description.contentRules = std::vector<vaultfile::Row>{{"aff_id", "1"}};
    auto db = OpenWritable(description);
    CMessageContentRules rules(db);
    ASSERT_EQ(rules.CreateContentRulesTable(), 0u);
    EXPECT_EQ(rules.PopulateContentRules({{u"aff_id", u"2"}}), 4313u);
    // The failed insert left its transaction open; closing the file discards it.
    ASSERT_EQ(db->Close(), 0u);
    auto reopened = std::make_shared<VessoryDatabase>();
    // app1.db is the file OpenWritable made first in this test. Only the original row survives the
    // reopen.
    ASSERT_EQ(reopened->OpenReadOnly((CacheFolder() / "app1.db").string().c_str()), 0u);
    ContentRulesMap read;
    EXPECT_EQ(CMessageContentRules(reopened).LoadCacheIntegrityValueFromRules(read), 0u);
    EXPECT_EQ(read, (ContentRulesMap{{u"aff_id", u"1"}}));
}

TEST_F(ContentRulesTest, WithoutATableOrADatabase) {
    auto db = OpenWritable(StandardVault());
    ContentRulesMap read;
    // A vault with no ContentRules table reads as 4316, the same result the auditor passes on.
    EXPECT_EQ(CMessageContentRules(db).LoadCacheIntegrityValueFromRules(read), 4316u);
    // With a null database the read fails with 87, while create and populate both return 0.
    CMessageContentRules none(nullptr);
    EXPECT_EQ(none.LoadCacheIntegrityValueFromRules(read), 87u);
    EXPECT_EQ(none.CreateContentRulesTable(), 0u);
    EXPECT_EQ(none.PopulateContentRules({{u"a", u"b"}}), 0u);
    // A database object that was never opened makes CreateContentRulesTable fail with 4054.
    auto closed = std::make_shared<VessoryDatabase>();
    EXPECT_EQ(CMessageContentRules(closed).CreateContentRulesTable(), 4054u);
}

// One vault is opened in SetUp and shared by every audit of a test, along with the platform client
// and policy fakes whose fields each Audit sets.
class CacheAuditTest : public vaulttest::VaultTest {
protected:
    void SetUp() override {
        VaultTest::SetUp();
        const std::string path = Make("app.db", StandardVault());
        ASSERT_EQ(db->OpenReadWrite(path.c_str()), 0u);
    }

    // An audit of the vault holding the rules (none: no table) against the enrollment and
    // policy. The one open vault gets each case's rules in place of the last ones.
    struct Outcome {
        DWORD result;
        bool mismatch;
        bool canServe;
        std::vector<std::u16string> keys;
    };
    // Drops ContentRules and, if rows are given, rebuilds it with a missing value written as empty
    // text. It then sets the enrollment JSON on the client fake and the policy keys, and runs one
    // audit for app. A fresh rules object and auditor for each call keep audit state from carrying
    // over between cases.
    Outcome Audit(std::optional<std::vector<vaultfile::Row>> recorded,
                  const std::u16string& context, const Messaging::CacheIntegrityKeyMap& keys) {
        auto rules = std::make_shared<CMessageContentRules>(db);
        EXPECT_EQ(db->Exec("DROP TABLE IF EXISTS ContentRules"), 0u);
        if (recorded) {
            ContentRulesMap map;
            for (const auto& [key, value] : *recorded) {
                map.emplace(helper::ToWString(key), helper::ToWString(value.value_or("")));
            }
            EXPECT_EQ(rules->CreateContentRulesTable(), 0u);
            EXPECT_EQ(rules->PopulateContentRules(map), 0u);
        }
        marl->context = context;
        policy->keys = keys;
        CZelCacheAuditor auditor(db, marl, policy, rules);
        const DWORD result = auditor.DoAudit(u"app");
        return {result, auditor.HasMismatch(), auditor.CanServe(), auditor.GetMismatchedKeys()};
    }

    ExceptionReporting::testing::ExceptionCapture reports;
    std::shared_ptr<VessoryDatabase> db = std::make_shared<VessoryDatabase>();
    std::shared_ptr<FakeMarl> marl = std::make_shared<FakeMarl>();
    std::shared_ptr<FakePolicy> policy = std::make_shared<FakePolicy>();
};

TEST_F(CacheAuditTest, ComparesEachPolicyKeyWithTheRecordedRule) {
    // Keys are dotted paths into the enrollment JSON, so a.b names {"a":{"b":...}}. Values compare
    // without letter case, and mismatched policy keys come back in lower case. A key's flag allows
    // a stale value, which keeps canServe true despite the mismatch. For aff_id only the part
    // before the dash is compared: 1234-old matches 1234-new, but 1234 does not match 5678-x. A
    // key missing from the enrollment is skipped, while one enrolled but not recorded is a
    // mismatch.
    struct Case {
        const char* name;
        std::vector<vaultfile::Row> rules;
        std::u16string context;
        Messaging::CacheIntegrityKeyMap keys;
        bool mismatch;
        bool canServe;
        std::vector<std::u16string> mismatched;
    } cases[] = {
        {"case ignored", {{"a.b", "x"}}, uR"({"a":{"b":"X"}})", {{u"a.b", false}}, false, true, {}},
        {"changed, not stale",
         {{"a.b", "x"}},
         uR"({"a":{"b":"z"}})",
         {{u"a.b", false}},
         true,
         false,
         {u"a.b"}},
        {"changed, stale allowed",
         {{"a.b", "x"}},
         uR"({"a":{"b":"z"}})",
         {{u"a.b", true}},
         true,
         true,
         {u"a.b"}},
        {"policy key case",
         {{"a.b", "x"}},
         uR"({"a":{"b":"z"}})",
         {{u"A.B", false}},
         true,
         false,
         {u"a.b"}},
        {"aff_id same prefix",
         {{"aff_id", "1234-old"}},
         uR"({"aff_id":"1234-new"})",
         {{u"aff_id", false}},
         false,
         true,
         {}},
        {"aff_id other prefix",
         {{"aff_id", "1234"}},
         uR"({"aff_id":"5678-x"})",
         {{u"AFF_ID", false}},
         true,
         false,
         {u"aff_id"}},
        {"aff_id equal without dash",
         {{"aff_id", "abc"}},
         uR"({"aff_id":"ABC"})",
         {{u"aff_id", false}},
         false,
         true,
         {}},
        {"not enrolled is skipped",
         {{"a.b", "x"}, {"lang", "en"}},
         uR"({"a":{"b":"x"}})",
         {{u"lang", false}, {u"a.b", false}},
         false,
         true,
         {}},
        {"not recorded",
         {{"a.b", "x"}},
         uR"({"a":{"b":"x"},"lang":"en"})",
         {{u"lang", true}, {u"a.b", false}},
         true,
         true,
         {u"lang"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = Audit(c.rules, c.context, c.keys);
        // Every case audits successfully; the outcome shows only in the flags and the key list.
        EXPECT_EQ(outcome.result, 0u);
        EXPECT_EQ(outcome.mismatch, c.mismatch);
        EXPECT_EQ(outcome.canServe, c.canServe);
        EXPECT_EQ(outcome.keys, c.mismatched);
    }
}

// Missing keys are reported once per audit, not once per key. With lang, x and y all absent, one
// event names one key and counts the other two.
TEST_F(CacheAuditTest, KeysMissingFromTheEnrollmentAreReportedOnceAnAudit) {
    Audit(std::vector<vaultfile::Row>{{"lang", "en"}}, uR"({"a":"b"})", {{u"lang", false}});
    ASSERT_EQ(reports.client->events.size(), 1u);
    EXPECT_NE(reports.client->events.back().find(
                  u"Error in policy key lang under cache_integrity_params. Key not found in "
                  u"enrollment data."),
              std::u16string::npos);
    Audit(std::vector<vaultfile::Row>{{"lang", "en"}}, uR"({"a":"b"})",
          {{u"lang", false}, {u"x", true}, {u"y", true}});
    ASSERT_EQ(reports.client->events.size(), 2u);
    EXPECT_NE(reports.client->events.back().find(u"enrollment data (and 2 more keys)."),
              std::u16string::npos);
}

// Without a table the audit returns 4316, and an empty table returns 0. Both flag a mismatch under
// the single key NoRulesTable and still allow serving.
TEST_F(CacheAuditTest, NoRulesCountAsAMismatchButNeverStopServing) {
    const Messaging::CacheIntegrityKeyMap keys = {{u"aff_id", false}};
    const Outcome noTable = Audit(std::nullopt, uR"({"aff_id":"1"})", keys);
    EXPECT_EQ(noTable.result, 4316u);
    EXPECT_TRUE(noTable.mismatch);
    EXPECT_TRUE(noTable.canServe);
    EXPECT_EQ(noTable.keys, std::vector<std::u16string>{u"NoRulesTable"});

    const Outcome emptyTable = Audit(std::vector<vaultfile::Row>{}, uR"({"aff_id":"1"})", keys);
    EXPECT_EQ(emptyTable.result, 0u);
    EXPECT_TRUE(emptyTable.mismatch);
    EXPECT_EQ(emptyTable.keys, std::vector<std::u16string>{u"NoRulesTable"});
}

TEST_F(CacheAuditTest, FailsOpenWithoutPolicyOrEnrollment) {
    const std::vector<vaultfile::Row> rules = {{"aff_id", "1"}};
    struct Case {
        const char* name;
        Messaging::CacheIntegrityKeyMap keys;
        DWORD policyResult;
        std::u16string context;
        DWORD expected;
    } cases[] = {
        {"no keys", {}, 0, uR"({"aff_id":"2"})", 0},
        {"policy error", {{u"aff_id", false}}, 8219, uR"({"aff_id":"2"})", 8219},
        {"no enrollment", {{u"aff_id", false}}, 0, u"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The policy fake keeps its result between cases, so each case sets it, including to 0.
        policy->result = c.policyResult;
        // With no keys, a policy error (which becomes the audit result) or empty enrollment data,
        // nothing is flagged and serving stays allowed.
        const Outcome outcome = Audit(rules, c.context, c.keys);
        EXPECT_EQ(outcome.result, c.expected);
        EXPECT_FALSE(outcome.mismatch);
        EXPECT_TRUE(outcome.canServe);
    }
}

TEST_F(CacheAuditTest, RefusesAnEmptyIdAndAnUnusablePlatformClient) {
    auto rules = std::make_shared<CMessageContentRules>(db);
    CZelCacheAuditor auditor(db, marl, policy, rules);
    // An empty app id is refused with 87. A client whose initialisation fails and a null client
    // both give 12.
    EXPECT_EQ(auditor.DoAudit(u""), 87u);
    marl->initResult = E_FAIL;
    EXPECT_EQ(auditor.DoAudit(u"app"), 12u);
    EXPECT_EQ(CZelCacheAuditor(db, nullptr, policy, rules).DoAudit(u"app"), 12u);
}

}  // namespace
