#include "modules/vault/store/MessageContentCollator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "VaultFixture.h"
#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/LogCapture.h"
#include "foundation/UtilityFunctions.h"
#include "support/CollationRequests.h"
#include "support/RepeatedText.h"

namespace {

using zeltest::Repeat;

// Answers the connectivity question as the test says while it lives.
class ConnectivityAnswer {
public:
    explicit ConnectivityAnswer(int answer)
        : previous_(helper::SetConnectivityProbe([answer] { return answer; })) {}
    ~ConnectivityAnswer() { helper::SetConnectivityProbe(previous_); }

private:
    helper::ConnectivityProbe previous_;
};

// A replacement chain: name(0) stands for name(1) twice, name(1) for name(2) twice, ... and
// name(links) for the end text, so collating name(0) gives 2^links copies of the end text and the
// text doubles with each link. Names are the prefix, two digits and the suffix.
std::vector<std::pair<std::string, std::string>> Chain(const std::string& prefix,
                                                       const std::string& suffix, int links,
                                                       const std::string& end) {
    auto name = [&](int i) {
        return prefix + static_cast<char>('0' + i / 10) + static_cast<char>('0' + i % 10) + suffix;
    };
    std::vector<std::pair<std::string, std::string>> chain;
    for (int i = 0; i < links; ++i) {
        chain.emplace_back(name(i), name(i + 1) + name(i + 1));
    }
    chain.emplace_back(name(links), end);
    return chain;
}

class CollationTest : public vaulttest::VaultTest {
protected:
    void SetUp() override {
        VaultTest::SetUp();
        const std::string path = Make("c.db", vaulttest::StandardVault());
        ASSERT_EQ(db_.OpenReadOnly(path.c_str()), 0u);
    }

    // Collates the content over rows standing in for the Resources table, in the given order;
    // what the collation spent and wrote goes to work, when given.
    std::string Collate(const std::vector<vaultfile::Row>& resources, std::string content,
                        const ContentCollationParams& params, helper::TextWork* work = nullptr) {
        std::string sql = "SELECT ?1 AS Key, ?2 AS Value WHERE 0";
        std::vector<std::string> values = {"", ""};
        for (const auto& [key, value] : resources) {
            const std::string next = std::to_string(values.size() + 1);
            sql += " UNION ALL SELECT ?" + next + ", " +
                   (value ? "?" + std::to_string(values.size() + 2) : "NULL");
            values.push_back(key);
            if (value) {
                values.push_back(*value);
            }
        }
        CSqLiteRecordset rows;
        EXPECT_EQ(db_.QueryBound(sql.c_str(), values, rows), 0u);
        CMessageContentCollator collator(&rows, &content);
        collator.GetCollatedContent(params);
        if (work != nullptr) {
            *work = collator.Work();
        }
        return content;
    }

    VessoryDatabase db_;
};

TEST_F(CollationTest, AppliesResourcesThenFixedThenDynamicPlaceholders) {
    ConnectivityAnswer connected(1);
    ContentCollationParams params{.sessionId = "S",
                                  .clientId = "C",
                                  .cacheContentVersion = "V",
                                  .alertId = "42",
                                  .contextInfo = "I",
                                  .dynamicContent = {{"{name}", "Ann"}, {"{none}", "x"}}};
    struct Case {
        const char* name;
        std::vector<vaultfile::Row> resources;
        const char* content;
        const char* expected;
    } cases[] = {
        {"alert id", {}, "Hello #alert_id#", "Hello 42"},
        {"resource with a placeholder",
         {{"{brand}", "X #session_id#"}},
         "{brand}, {brand}!",
         "X S, X S!"},
        {"empty key", {{"", "never"}}, "a b", "a b"},
        {"upper case kept", {}, "#ALERT_ID#", "#ALERT_ID#"},
        {"every fixed one",
         {},
         "#session_id#|#client_id#|#cache_content_version#|#alert_id#|#context_info#|#client_"
         "state#",
         "S|C|V|42|I|1"},
        {"dynamic thrice", {}, "{name} {name} {name}", "Ann Ann Ann"},
        {"rows in table order", {{"{a}", "{b}"}, {"{b}", "B"}}, "{a}", "B"},
        {"inserted text not searched again", {{"{a}", "{a}{a}"}}, "{a}", "{a}{a}"},
        {"NULL value", {{"{gone}", std::nullopt}}, "[{gone}]", "[]"},
        {"overlapping occurrences, left to right", {{"aba", "X"}}, "ababa aba", "Xba X"},
        {"near-matches before an occurrence", {{"aab", "X"}}, "aaaab aab", "aaX X"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Collate(c.resources, c.content, params), c.expected);
    }
    // A value put in by a later step is not searched by an earlier one.
    params.alertId = "{brand}";
    EXPECT_EQ(Collate({{"{brand}", "B"}}, "#alert_id#", params), "{brand}");

    // The vault's own Resources table, version row included.
    CSqLiteRecordset table;
    ASSERT_EQ(OpenTable(db_, "Resources", table), 0u);
    std::string content = "{brand} {vault_version}";
    CMessageContentCollator(&table, &content).GetCollatedContent(params);
    EXPECT_EQ(content, "X S v1");
}

TEST_F(CollationTest, TextsThatWouldPassTheCapAreNotServed) {
    ETWLogging::testing::LogCapture log;
    ConnectivityAnswer connected(1);
    // 16 bytes doubled 16 times: exactly the cap.
    const std::string end = "0123456789abcdef";
    const std::string full = Repeat(end, kMaxCollatedContentBytes / end.size());
    const std::string half = std::string(kMaxCollatedContentBytes / 2, 'h');
    auto rows = [](const std::vector<std::pair<std::string, std::string>>& chain) {
        return std::vector<vaultfile::Row>(chain.begin(), chain.end());
    };
    auto pairs = [](const std::vector<std::pair<std::string, std::string>>& chain) {
        return std::map<std::string, std::string>(chain.begin(), chain.end());
    };
    struct Case {
        const char* name;
        std::vector<vaultfile::Row> resources;
        std::map<std::string, std::string> dynamicContent;
        std::string alertId;
        std::string content;
        std::string expected;
        const char16_t* step;  // the step the log names when nothing is served
        // Stopped by the work budget first: doubling a text of short names to the cap reads
        // every name and replaces each occurrence on the way.
        bool overBudget = false;
    } cases[] = {
        {"24 chained Resources rows",
         rows(Chain("{r", "}", 24, "x")),
         {},
         "",
         "{r00}",
         "",
         u"the Resources rows",
         true},
        {"24 chained dynamic pairs",
         {},
         pairs(Chain("#d", "#", 24, "x")),
         "#d00#",
         "#alert_id#",
         "",
         u"the dynamic placeholders",
         true},
        {"rows chained up to the cap",
         rows(Chain("{r", "}", 16, end)),
         {},
         "",
         "{r00}",
         full,
         nullptr},
        {"pairs chained up to the cap",
         {},
         pairs(Chain("#d", "#", 16, end)),
         "#d00#",
         "#alert_id#",
         full,
         nullptr},
        {"one byte past the cap",
         rows(Chain("{r", "}", 16, end)),
         {},
         "",
         "{r00}!",
         "",
         u"the Resources rows"},
        {"one replacement past the cap",
         {{"a", std::string(1025, 'b')}},
         {},
         "",
         std::string(1024, 'a'),
         "",
         u"the Resources rows"},
        {"fixed placeholders up to the cap",
         {},
         {},
         half,
         "#alert_id##alert_id#",
         half + half,
         nullptr},
        {"fixed placeholders past the cap",
         {},
         {},
         half,
         "#alert_id#!#alert_id#",
         "",
         u"the fixed placeholders"},
        {"stored template at the cap", {}, {}, "", full, full, nullptr},
        {"stored template past the cap", {}, {}, "", full + "!", "", u"the stored template"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        helper::TextWork work;
        const std::string collated =
            Collate(c.resources, c.content,
                    {.alertId = c.alertId, .dynamicContent = c.dynamicContent}, &work);
        // Compared without printing a megabyte on a failure.
        EXPECT_TRUE(collated == c.expected) << collated.size() << " bytes";
        const std::u16string cause =
            c.overBudget ? u"Content would cost more than 2097152 units of search work with "
                         : u"Content would pass 1048576 bytes with ";
        EXPECT_EQ(
            log.Contains(ETWLogging::LevelError,
                         cause + std::u16string(c.step ? c.step : u"") + u"; no content is served"),
            c.step != nullptr);
        EXPECT_EQ(log.Contains(ETWLogging::LevelError, u"Content would "), c.step != nullptr);
        // Each step writes at most the cap, and all of them together at most their bound.
        EXPECT_LE(work.Written(), kMaxCollationBytesWritten);
        EXPECT_FALSE(work.WriteLimitReached());
    }
}

TEST_F(CollationTest, CollationsThatWouldPassTheWorkBudgetAreNotServed) {
    ETWLogging::testing::LogCapture log;
    ConnectivityAnswer connected(1);
    // Placeholders that match a text of 'a's in all but their last two bytes: the searcher's
    // table reads it, its slowest way.
    using zeltest::NearMatch;
    auto nearMatches = [&](int count) {
        std::map<std::string, std::string> pairs;
        for (int i = 0; i < count; ++i) {
            pairs.emplace(NearMatch(i), "x");
        }
        return pairs;
    };
    // A flood's request: dynamic values multiply the text to just under the cap, then 57
    // placeholders nearly match it everywhere.
    std::map<std::string, std::string> flood = nearMatches(57);
    flood.emplace("#m0#", Repeat("#m1#", 64));
    flood.emplace("#m1#", std::string(16000, 'a'));
    // Every pair a request may carry, over a template at the cap that memchr passes.
    std::map<std::string, std::string> allPairs;
    for (size_t i = 0; i < kMaxDynamicContentPairs; ++i) {
        allPairs.emplace("#d" + std::to_string(i) + "#", "x");
    }
    const std::string end = "0123456789abcdef";
    const std::string full = Repeat(end, kMaxCollatedContentBytes / end.size());
    const std::string fullOfA(kMaxCollatedContentBytes, 'a');
    std::vector<vaultfile::Row> rows;
    for (int i = 0; i < 30; ++i) {
        rows.emplace_back(NearMatch(i), "x");
    }
    const std::string hundredK(100000, 'a');
    struct Case {
        const char* name;
        std::vector<vaultfile::Row> resources;
        std::map<std::string, std::string> dynamicContent;
        std::string content;
        std::string expected;
        const char16_t* step;  // the step the log names when nothing is served
    } cases[] = {
        {"a flood's request", {}, flood, "#m0#", "", u"the dynamic placeholders"},
        {"every pair over a template at the cap", {}, allPairs, full, full, nullptr},
        {"one near-matching placeholder over a mebibyte",
         {},
         nearMatches(1),
         fullOfA,
         fullOfA,
         nullptr},
        {"two of them", {}, nearMatches(2), fullOfA, "", u"the dynamic placeholders"},
        {"10 near-matching Resources rows over 100,000 bytes",
         std::vector<vaultfile::Row>(rows.begin(), rows.begin() + 10),
         {},
         hundredK,
         hundredK,
         nullptr},
        {"30 of them", rows, {}, hundredK, "", u"the Resources rows"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        const std::string collated =
            Collate(c.resources, c.content, {.dynamicContent = c.dynamicContent});
        EXPECT_TRUE(collated == c.expected) << collated.size() << " bytes";
        EXPECT_EQ(
            log.Contains(ETWLogging::LevelError,
                         u"Content would cost more than 2097152 units of search work with " +
                             std::u16string(c.step ? c.step : u"") + u"; no content is served"),
            c.step != nullptr);
        EXPECT_FALSE(log.Contains(ETWLogging::LevelError, u"Content would pass"));
    }
}

// The dynamic pairs applied one by one as ReplaceAll makes them, counting the bytes of every text
// a pair that occurs makes, up to the first that would take the count past the bound.
struct Rewrites {
    std::string text;
    size_t written = 0;
    size_t refusedStepBytes = 0;  // what the step that would pass the bound makes; 0: none did
};
Rewrites RewriteStepByStep(std::string text, const std::map<std::string, std::string>& pairs) {
    Rewrites rewrites;
    for (const auto& [placeholder, value] : pairs) {
        if (text.find(placeholder) == std::string::npos) {
            continue;
        }
        helper::ReplaceAll(text, placeholder, value);
        if (rewrites.written + text.size() > kMaxCollationBytesWritten) {
            rewrites.refusedStepBytes = text.size();
            return rewrites;
        }
        rewrites.written += text.size();
    }
    rewrites.text = text;
    return rewrites;
}

TEST_F(CollationTest, RequestsThatWouldWritePastTheBoundAreNotServed) {
    ETWLogging::testing::LogCapture log;
    ConnectivityAnswer connected(1);
    using zeltest::RewriteFlood;
    // The text grows to 1,024,104 bytes within the bounds; then each of 57 two-byte tokens is
    // found 64 times in it, and each replacement rewrites all of it. The most tokens a request
    // may carry after the growth that are still served: 7 (the growth writes a mebibyte).
    const Rewrites grown =
        RewriteStepByStep(RewriteFlood::Template(), RewriteFlood::Request(0).dynamicContent);
    ASSERT_EQ(grown.text.size(), RewriteFlood::kTextBytes);
    const size_t servedTokens = (kMaxCollationBytesWritten - grown.written) / grown.text.size();
    ASSERT_EQ(servedTokens, 7u);
    const struct {
        const char* name;
        size_t tokens;
        bool served;
    } cases[] = {
        {"the flood's request", RewriteFlood::kMaxTokens, false},
        {"one token more than is served", servedTokens + 1, false},
        {"the most tokens served", servedTokens, true},
        {"the text grown, no token", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        const ContentCollationParams request = RewriteFlood::Request(c.tokens);
        const Rewrites expected =
            RewriteStepByStep(RewriteFlood::Template(), request.dynamicContent);
        ASSERT_EQ(expected.refusedStepBytes == 0, c.served);
        helper::TextWork work;
        const std::string collated = Collate({}, RewriteFlood::Template(), request, &work);
        EXPECT_TRUE(collated == expected.text) << collated.size() << " bytes";
        EXPECT_EQ(log.Contains(ETWLogging::LevelError,
                               u"Content would take more than 8388608 bytes of writing with the "
                               u"dynamic placeholders; no content is served"),
                  !c.served);
        EXPECT_EQ(log.Contains(ETWLogging::LevelError, u"Content would "), !c.served);
        // What is counted is what the steps wrote: every text a step made, and of the step
        // that would pass the bound, the part that fitted below it.
        EXPECT_LE(work.Written(), kMaxCollationBytesWritten);
        EXPECT_EQ(work.WriteLimitReached(), !c.served);
        if (c.served) {
            EXPECT_EQ(work.Written(), expected.written);
        } else {
            EXPECT_GE(work.Written(), expected.written);
            EXPECT_LT(work.Written(), expected.written + expected.refusedStepBytes);
        }
        EXPECT_FALSE(work.Exhausted());
    }
}

// Every Resources row read counts against the collation's budget, its key empty or not: a table
// of many rows, or of large values, under empty keys is stopped within the budget as one of
// replacements is; a smaller one is served.
TEST_F(CollationTest, EveryResourcesRowReadCountsAgainstTheBudgetEmptyKeysIncluded) {
    ETWLogging::testing::LogCapture log;
    ConnectivityAnswer connected(1);
    const auto rows = [](int count, size_t valueBytes) {
        return "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " +
               std::to_string(count) + ") INSERT INTO Resources (Key, Value) SELECT '', " +
               (valueBytes == 0 ? std::string("''")
                                : "replace(hex(zeroblob(" + std::to_string(valueBytes / 2) +
                                      ")), '00', 'ab')") +
               " FROM c;";
    };
    const size_t rowsInBudget = kMaxCollationWork / kCollationUnitsPerRow;
    struct Case {
        const char* name;
        std::string sql;
        const char16_t* refusal;  // the log's words when nothing is served
    } cases[] = {
        {"half the rows the budget reads, of empty keys", rows(int(rowsInBudget / 2), 0), nullptr},
        {"twice as many", rows(int(rowsInBudget * 2), 0),
         u"Content would cost more than 2097152 units of search work with the Resources rows"},
        {"two empty keys of 3 MiB", rows(2, 3 << 20), nullptr},
        {"three of them", rows(3, 3 << 20),
         u"Content would take more than 8388608 bytes of writing with the Resources rows"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        const std::string path = Make(std::string("rows") + std::to_string(&c - cases) + ".db",
                                      vaulttest::StandardVault(), {.extraSql = c.sql});
        VessoryDatabase db;
        ASSERT_EQ(db.OpenReadOnly(path.c_str()), 0u);
        CSqLiteRecordset resources;
        ASSERT_EQ(OpenTable(db, "Resources", resources), 0u);
        std::string content = "Hello {brand} #alert_id#";
        CMessageContentCollator collator(&resources, &content);
        collator.GetCollatedContent({.sessionId = "S", .alertId = "7"});
        EXPECT_EQ(content, c.refusal ? "" : "Hello X S 7");
        if (c.refusal) {
            EXPECT_TRUE(log.Contains(ETWLogging::LevelError, c.refusal));
        }
        EXPECT_EQ(log.Contains(ETWLogging::LevelError, u"Content would "), c.refusal != nullptr);
        // Within the budget: the search units by at most the row that passed them, the bytes
        // not at all.
        EXPECT_LE(collator.Work().Spent(), kMaxCollationWork + kCollationUnitsPerRow);
        EXPECT_LE(collator.Work().Written(), kMaxCollationBytesWritten);
        if (!c.refusal) {
            EXPECT_GE(collator.Work().Written(),
                      size_t{2} * (3 << 20) * (c.sql.find("zeroblob") != std::string::npos));
        }
    }
}

TEST_F(CollationTest, KeepsAtMostOnePairOfBuffersBetweenCollations) {
    ConnectivityAnswer connected(1);
    const std::string end = "0123456789abcdef";
    const std::vector<std::pair<std::string, std::string>> chain = Chain("#d", "#", 16, end);
    const std::map<std::string, std::string> toTheCap(chain.begin(), chain.end());
    // Collations served and refused, one after another and on threads at once.
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(
            Collate({}, "#alert_id#", {.alertId = "#d00#", .dynamicContent = toTheCap}).size(),
            kMaxCollatedContentBytes);
        EXPECT_EQ(Collate({}, zeltest::RewriteFlood::Template(), zeltest::RewriteFlood::Request()),
                  "");
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([] {
                std::string content = zeltest::RewriteFlood::Template();
                CMessageContentCollator(nullptr, &content)
                    .GetCollatedContent(zeltest::RewriteFlood::Request());
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        EXPECT_GT(CMessageContentCollator::SpareBytes(), 0u);
        EXPECT_LE(CMessageContentCollator::SpareBytes(),
                  kSpareCollationBuffers * 2 * kMaxCollatedContentBytes);
    }
}

TEST_F(CollationTest, ClientStateIsTheConnectivityAnswer) {
    for (int answer : {1, 0, -1}) {
        ConnectivityAnswer state(answer);
        EXPECT_EQ(Collate({}, "#client_state#", {}), std::to_string(answer));
    }
}

TEST_F(CollationTest, UnreadableResourcesStillGetPlaceholdersFilled) {
    ETWLogging::testing::LogCapture log;
    ConnectivityAnswer connected(0);
    CSqLiteRecordset unopened;  // no statement: every read fails
    std::string content = "Hi #alert_id# #client_state#";
    CMessageContentCollator(&unopened, &content).GetCollatedContent({.alertId = "7"});
    EXPECT_EQ(content, "Hi 7 0");
    EXPECT_TRUE(
        log.Contains(ETWLogging::LevelError, u"Error reading column Key from table Resources"));

    // Rows without a Value column: each is left out, the failure logged once.
    CSqLiteRecordset rows;
    ASSERT_EQ(db_.Query("SELECT 'x' AS Key UNION ALL SELECT 'y'", rows), 0u);
    content = "x y";
    CMessageContentCollator(&rows, &content).GetCollatedContent({});
    EXPECT_EQ(content, "x y");
    const auto records = log.Records();
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [](const ETWLogging::LogRecord& r) {
                                return r.text.find(
                                           u"Error reading column Value from table "
                                           u"Resources") != std::u16string::npos;
                            }),
              1);
}

}  // namespace
