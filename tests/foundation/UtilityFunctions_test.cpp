/*
 * Tests the foundation's text, UUID, file listing, connectivity and file system wrappers. The text
 * tests check ReplaceAll, and ReplaceAllWithin under a result size limit, a search work budget and
 * a write budget held in TextWork, and the reuse of a caller's scratch buffer. They also compare
 * TextSearcher with std::string::find over every short text of two letters. The UUID tests route
 * this program's UuidCreate through a global answer and fall back to the layer's function when
 * none is set. The remaining tests run against a temporary machine root or an injected
 * connectivity probe.
 */
#include <dlfcn.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <regex>
#include <set>

#include "foundation/FileSystemAPI.h"
#include "foundation/HelperFunctions.h"
#include "foundation/UtilityFunctions.h"
#include "rpcdce.h"
#include "support/MachineRootFixture.h"
#include "winerror.h"

namespace {

// Inserted text is never searched again, so "aaa" becomes six a's instead of growing forever. An
// empty search text changes nothing. Matches are taken from the left without overlap: "aaaabaab"
// has "aab" at 2 and 5, giving "aa" then two X. The last case has a million matches.
TEST(UtilityTextTest, ReplaceAllDoesNotReplaceInsideReplacements) {
    const struct {
        std::string text, search, replacement, expected;
    } cases[] = {
        {"aaa", "a", "aa", "aaaaaa"},
        {"a-b-c", "-", "", "abc"},
        {"abc", "", "x", "abc"},
        {"xyz", "q", "r", "xyz"},
        {"abab", "ab", "b", "bb"},
        {"ababab", "abab", "X", "Xab"},  // occurrences do not overlap, the first one wins
        {"aaaabaab", "aab", "X", "aaXX"},
        // A million occurrences: built in one pass, not shifted once per occurrence.
        {std::string(1 << 20, 'a'), "a", "bb", std::string(2 << 20, 'b')},
    };
    // Taken by value because ReplaceAll changes the text in place and cases is const.
    for (auto c : cases) {
        helper::ReplaceAll(c.text, c.search, c.replacement);
        EXPECT_EQ(c.text, c.expected);
    }
}

// limit caps the length of the whole result. "a-b" with "+++" gives 5 bytes and is allowed; "++++"
// would give 6, so the call fails and the text is left as it was. Unchanged text counts too, so
// "abcdef" fails a limit of 5 with nothing to replace.
TEST(UtilityTextTest, ReplaceAllWithinGivesUpPastTheLimitAndKeepsTheText) {
    const struct {
        std::string text, search, replacement;
        size_t limit;
        bool within;
        std::string expected;
    } cases[] = {
        {"a-b", "-", "+++", 5, true, "a+++b"},        // the result is exactly the limit
        {"a-b", "-", "++++", 5, false, "a-b"},        // one past it
        {"xx", "x", "yyy", 5, false, "xx"},           // past it at the second occurrence
        {"-abcdef", "-", "", 5, false, "-abcdef"},    // past it with the text after the last
        {"a-b-c-d", "-", "", 4, true, "abcd"},        // a text that shrinks into the limit
        {"abcdef", "q", "r", 5, false, "abcdef"},     // no occurrence: the text itself counts
        {"abcdef", "", "r", 6, true, "abcdef"},       // an empty search text changes nothing
        {"{a}", "{a}", "{a}{a}", 6, true, "{a}{a}"},  // inserted text is not searched again
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.text + " " + c.search);
        // Only Done means the result fitted; any other outcome must leave the text untouched.
        EXPECT_EQ(helper::ReplaceAllWithin(c.text, c.search, c.replacement, c.limit) ==
                      helper::ReplaceOutcome::Done,
                  c.within);
        EXPECT_EQ(c.text, c.expected);
    }
}

// TextWork(limit) is a budget of search units that ReplaceAllWithin spends while searching. When
// the budget runs out it returns PastWorkLimit and keeps the text. The 100000 near-matching bytes
// cost about one unit a byte, so a limit of 50000 stops at 50001 to 50100. The 64000 x bytes cost
// only about 1000. The repeated "#a#" text passes 5000 before its end.
TEST(UtilityTextTest, ReplaceAllWithinStopsAtTheWorkLimitAndKeepsTheText) {
    using helper::ReplaceOutcome;
    const std::string nearMatches(100000, 'a');  // "aaab" matches all but its last byte anywhere
    const std::string sparse(64000, 'x');        // memchr passes it: 1/64 unit a byte
    std::string occurrences;
    for (int i = 0; i < 1000; ++i) {
        occurrences += "#a#";
    }
    const struct {
        const char* name;
        std::string text, search;
        size_t limit;
        ReplaceOutcome outcome;
        size_t atLeast, atMost;  // the units spent
        std::string expected;
    } cases[] = {
        {"near-matches read by the table, within the limit", nearMatches, "aaab", 110000,
         ReplaceOutcome::Done, 100000, 100100, nearMatches},
        {"near-matches past the limit", nearMatches, "aaab", 50000, ReplaceOutcome::PastWorkLimit,
         50001, 50100, nearMatches},
        {"a text memchr passes", sparse, "#id#", 2000, ReplaceOutcome::Done, 1000, 1100, sparse},
        {"many occurrences", occurrences, "#a#", 5000, ReplaceOutcome::PastWorkLimit, 5001, 5100,
         occurrences},
        {"a search text longer than the text", "abc", "abcd", 0, ReplaceOutcome::Done, 0, 0, "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.text;
        helper::TextWork work(c.limit);
        // The size limit is npos, so only the work budget can stop these calls.
        EXPECT_EQ(helper::ReplaceAllWithin(text, c.search, "-", std::string::npos, &work),
                  c.outcome);
        EXPECT_TRUE(text == c.expected);
        EXPECT_GE(work.Spent(), c.atLeast);
        EXPECT_LE(work.Spent(), c.atMost);
        EXPECT_EQ(work.Exhausted(), c.outcome == ReplaceOutcome::PastWorkLimit);
    }
}

// TextWork's second argument caps the bytes written into the result, counting every piece copied,
// the tail after the last match included. For "a-bc" with a limit of 3, the piece "a+" fits at 2
// bytes, but the 2-byte tail would make 4. The call stops with 2 written and the text unchanged.
TEST(UtilityTextTest, ReplaceAllWithinCountsEveryByteItWritesAndStopsAtTheWriteLimit) {
    using helper::ReplaceOutcome;
    const struct {
        const char* name;
        std::string text, search, replacement;
        size_t writeLimit;
        ReplaceOutcome outcome;
        size_t written;
        std::string expected;
    } cases[] = {
        {"the whole result, tail included", "a-b-cde", "-", "+", SIZE_MAX, ReplaceOutcome::Done, 7,
         "a+b+cde"},
        {"a long tail after an early occurrence", "-" + std::string(1000, 't'), "-", "", SIZE_MAX,
         ReplaceOutcome::Done, 1000, std::string(1000, 't')},
        {"no occurrence writes nothing", "abc", "q", "r", 0, ReplaceOutcome::Done, 0, "abc"},
        {"a search text longer than the text", "ab", "abc", "r", 0, ReplaceOutcome::Done, 0, "ab"},
        {"exactly the limit", "a-b", "-", "++", 4, ReplaceOutcome::Done, 4, "a++b"},
        // Stopped before the piece that would pass: only what fitted was written.
        {"the tail one byte past", "a-bc", "-", "+", 3, ReplaceOutcome::PastWriteLimit, 2, "a-bc"},
        {"the first piece past", "ab-", "-", "+", 2, ReplaceOutcome::PastWriteLimit, 0, "ab-"},
        {"a growing text past", "xxxx", "x", "yyy", 10, ReplaceOutcome::PastWriteLimit, 9, "xxxx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.text;
        helper::TextWork work(SIZE_MAX, c.writeLimit);
        EXPECT_EQ(helper::ReplaceAllWithin(text, c.search, c.replacement, std::string::npos, &work),
                  c.outcome);
        EXPECT_EQ(text, c.expected);
        EXPECT_EQ(work.Written(), c.written);
        EXPECT_EQ(work.WriteLimitReached(), c.outcome == ReplaceOutcome::PastWriteLimit);
        // The work budget is SIZE_MAX here, so any stop must come from the write limit.
        EXPECT_FALSE(work.Exhausted());
    }
}

TEST(UtilityTextTest, ReplaceAllWithinBuildsInTheScratchItIsGiven) {
    // Each step writes into the memory the step before it left in the scratch: two buffers serve
    // a whole run of replacements, and none is allocated once they are big enough.
    std::string text = "a{x}b{y}c";
    std::string scratch;
    scratch.reserve(64);
    text.reserve(64);
    // Both addresses are taken once, after the reserves. Each step must leave text and scratch on
    // one of these two buffers, which shows no step allocated. The reserves of 64 cover every
    // result, and the size limit is also 64.
    const char* const buffers[] = {text.data(), scratch.data()};
    const struct {
        std::string search, replacement, expected;
    } steps[] = {
        {"{x}", "{y}{y}", "a{y}{y}b{y}c"},
        {"{y}", "-", "a--b-c"},
        {"q", "r", "a--b-c"},
        {"-", "", "abc"},
        {"b", "bbb", "abbbc"},
        {"abbbc", "", ""},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.search);
        const char* const before = text.data();
        // Gives the scratch to build each result into, with no work budget.
        helper::ReplaceAllWithin(text, step.search, step.replacement, 64, nullptr, &scratch);
        EXPECT_EQ(text, step.expected);
        EXPECT_TRUE(text.data() == buffers[0] || text.data() == buffers[1]);
        EXPECT_TRUE(scratch.data() == buffers[0] || scratch.data() == buffers[1]);
        // A step that found its text swapped the buffers; one that did not kept them.
        EXPECT_EQ(text.data() != before, step.search != "q");
    }
}

TEST(UtilityTextTest, TextSearcherFindsWhatFindFinds) {
    // Patterns whose prefixes recur inside them (where a search that does not go back in the
    // text must fall back by its table), over every text of up to 12 bytes of 'a' and 'b' and
    // a few longer ones, searched from every place.
    const std::string patterns[] = {"a",   "b",     "aa",    "ab",      "aab",     "aba",
                                    "abb", "abab",  "aaab",  "abaab",   "ababb",   "aabaab",
                                    "bab", "bbbab", "aaaaa", "abaabab", "abababb", "aabaaab"};
    std::vector<std::string> texts = {std::string(300, 'a') + "b",
                                      "abcabcabdabcabd" + std::string(40, 'x') + "abcabd",
                                      "ababacababaca" + std::string(100, 'b')};
    // Adds every text of length 0 to 12 over 'a' and 'b', one per bit pattern, where bit i set
    // puts 'b' at i. Length 3 with bits 5 gives "bab".
    for (size_t length = 0; length <= 12; ++length) {
        for (unsigned bits = 0; bits < (1u << length); ++bits) {
            std::string text(length, 'a');
            for (size_t i = 0; i < length; ++i) {
                if (bits & (1u << i)) {
                    text[i] = 'b';
                }
            }
            texts.push_back(text);
        }
    }
    size_t checked = 0;
    for (const std::string& pattern : patterns) {
        const helper::TextSearcher searcher(pattern);
        for (const std::string& text : texts) {
            // from runs to size+1, one past the end, where find gives npos; the searcher must
            // agree there too.
            for (size_t from = 0; from <= text.size() + 1; ++from) {
                const size_t expected = text.find(pattern, from);
                if (searcher.Find(text, from) != expected) {
                    ADD_FAILURE() << "\"" << pattern << "\" in \"" << text << "\" from " << from
                                  << ": expected " << expected << ", found "
                                  << searcher.Find(text, from);
                    // Returns at the first mismatch so one fault does not produce millions of
                    // failures.
                    return;
                }
                ++checked;
            }
        }
    }
    // Checks that the loops ran fully: 8194 texts, 18 patterns and every start position together
    // come well above a million.
    EXPECT_GT(checked, 1000000u);
    // An empty pattern finds nothing here, whereas std::string::find finds an empty string at its
    // start.
    EXPECT_EQ(helper::TextSearcher("").Find("abc", 0), std::string::npos);
}

TEST(UtilityTextTest, CaseTrimAndSubstring) {
    // Only ASCII letters are lowered. The UTF-8 bytes of É pass unchanged, and the wide
    // ToLowerInPlace likewise leaves U+00C9.
    EXPECT_EQ(helper::ToLowerA("MiXeD 123 \xC3\x89"), "mixed 123 \xC3\x89");
    std::u16string text = u"ABC d\u00C9";
    helper::ToLowerInPlace(text);
    EXPECT_EQ(text, u"abc d\u00C9");
    std::u16string blanks = u" \t\r\n ";
    // An all-blank text trims to empty, and spaces inside the text stay.
    EXPECT_EQ(helper::TrimWhitespace(blanks), u"");
    std::u16string padded = u"\t x y \n";
    EXPECT_EQ(helper::TrimWhitespace(padded), u"x y");
    // Stops at the first separator, and gives the whole text when the separator is absent.
    EXPECT_EQ(helper::SubstringBefore(u"x.y.z", u"."), u"x");
    EXPECT_EQ(helper::SubstringBefore(u"x.y.z", u";"), u"x.y.z");
}

// The pattern requires lower-case hex, the version digit 4 and a variant digit from 8 to b. The
// 100 calls must give 100 distinct texts.
TEST(UtilityUuidTest, MakesDistinctLowerCaseUuids) {
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string uuid = helper::CreateUUIDString();
        EXPECT_TRUE(std::regex_match(uuid, form)) << uuid;
        EXPECT_TRUE(seen.insert(uuid).second);
    }
}

// The answer the next UuidCreate of this test program gives instead of the layer's; none: the
// layer answers.
std::optional<RPC_STATUS> gUuidAnswer;

}  // namespace

// Stands in for the layer's UuidCreate in this test program (the foundation is linked in
// statically, so its call lands here), to give the answers the layer never gives.
extern "C" RPC_STATUS UuidCreate(UUID* uuid) {
    // With no answer set, the next UuidCreate after this one in lookup order is found with dlsym
    // once, kept in a static, and answers.
    if (!gUuidAnswer) {
        using Create = RPC_STATUS (*)(UUID*);
        static const auto layer = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "UuidCreate"));
        return layer(uuid);
    }
    *uuid = UUID{0x01234567, 0x89ab, 0x4cde, {0x8f, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd}};
    // Every set answer, success or not, comes with this fixed UUID, so a test can see whether
    // CreateUUIDString still formats it for that status.
    return *gUuidAnswer;
}

namespace {

// Two statuses still give the formatted fixed UUID, and only the no-address status gives empty
// text. The reset at the end hands UuidCreate back to the layer.
TEST(UtilityUuidTest, OnlyTheNoAddressAnswerGivesNoText) {
    const struct {
        RPC_STATUS answer;
        const char* expected;
    } cases[] = {
        {RPC_S_OK, "01234567-89ab-4cde-8f01-23456789abcd"},
        {RPC_S_UUID_LOCAL_ONLY, "01234567-89ab-4cde-8f01-23456789abcd"},  // 1824: still a UUID
        {RPC_S_UUID_NO_ADDRESS, ""},                                      // 1739
    };
    for (const auto& c : cases) {
        gUuidAnswer = c.answer;
        EXPECT_EQ(helper::CreateUUIDString(), c.expected) << c.answer;
    }
    gUuidAnswer.reset();
}

class UtilityFilesTest : public zeltest::MachineTest {};

// The mask "*.DB" matches "one.db" despite the case difference. Matches are appended after what
// the vector already holds, as the folder, a backslash and the name. GetFiles returns 0 whether or
// not anything matched. With "*", "." and ".." are listed too, and "." comes first.
TEST_F(UtilityFilesTest, GetFilesListsMatchesWithTheFolderInFront) {
    const std::string folder = root() + "/cache";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    std::ofstream(folder + "/one.db") << "x";
    std::ofstream(folder + "/two.txt") << "x";
    const std::u16string wfolder = helper::ToWString(folder);
    std::vector<std::u16string> files{u"kept"};
    EXPECT_EQ(helper::GetFiles(wfolder, u"*.DB", files), 0);
    EXPECT_EQ(files, (std::vector<std::u16string>{u"kept", wfolder + u"\\one.db"}));
    std::vector<std::u16string> none;
    EXPECT_EQ(helper::GetFiles(wfolder, u"*.cab", none), 0);
    EXPECT_TRUE(none.empty());
    std::vector<std::u16string> all;
    helper::GetFiles(wfolder, u"*", all);
    EXPECT_EQ(all.size(), 4u);  // ".", "..", and the two files
    EXPECT_EQ(all[0], wfolder + u"\\.");
}

TEST(ConnectivityTest, AnswersThroughTheInjectedProbe) {
    for (int answer : {1, 0, -1}) {
        // SetConnectivityProbe returns the probe it replaced, which is put back after each case so
        // later tests get it again. Each probe answer, 1, 0 or -1, comes back unchanged.
        auto previous = helper::SetConnectivityProbe([answer] { return answer; });
        EXPECT_EQ(helper::IsConnectedToInternet(), answer);
        helper::SetConnectivityProbe(previous);
    }
    // A probe that throws gives -1, and no exception leaves IsConnectedToInternet.
    auto previous = helper::SetConnectivityProbe([]() -> int { throw std::runtime_error("boom"); });
    EXPECT_EQ(helper::IsConnectedToInternet(), -1);
    helper::SetConnectivityProbe(previous);
}

TEST(ConnectivityTest, DefaultAnswersMinusOneWhenItCannotAsk) {
    const char* old = ::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // setenv may invalidate the pointer getenv returned, so the old value is copied before the
    // change.
    const std::string saved = old == nullptr ? "" : old;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/zel-test-bus", 1);
    EXPECT_EQ(helper::IsConnectedToInternet(), -1);
    if (old != nullptr) {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
    } else {
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
}

class FileSystemAPITest : public zeltest::MachineTest {};

// Runs in the machine's temp folder. GetTempFileName with 0 creates the file, which PathFileExists
// then sees. A second CopyFile with fail-if-exists set fails with error 80, and a second
// CreateDirectory fails with error 183.
TEST_F(FileSystemAPITest, PassesEachCallThrough) {
    Messaging::FileSystemAPI fs;
    WCHAR temp[MAX_PATH];
    const DWORD n = fs.GetTempPath(MAX_PATH, temp);
    ASSERT_GT(n, 0u);
    WCHAR name[MAX_PATH];
    ASSERT_NE(fs.GetTempFileName(temp, u"zel", 0, name), 0u);
    EXPECT_TRUE(fs.PathFileExists(name));
    const std::u16string copy = std::u16string(temp) + u"copy";
    EXPECT_TRUE(fs.CopyFile(name, copy.c_str(), TRUE));
    EXPECT_FALSE(fs.CopyFile(name, copy.c_str(), TRUE));
    EXPECT_EQ(GetLastError(), 80u);
    const std::u16string folder = std::u16string(temp) + u"folder";
    EXPECT_TRUE(fs.CreateDirectory(folder.c_str(), nullptr));
    EXPECT_FALSE(fs.CreateDirectory(folder.c_str(), nullptr));  // zero also when it exists
    EXPECT_EQ(GetLastError(), 183u);
}

}  // namespace
