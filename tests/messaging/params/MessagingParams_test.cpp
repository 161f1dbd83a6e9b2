/*
 * Tests MessagingParams, which reads /name:value options from one command line into a record and
 * can also build that line from a map of named values. Each TEST_F gets a fresh record and a log
 * capture, so logged lines are checked per test. ParseCmdLine can be called again on the same
 * record. ParseCmdParam reads from the line held by the last parse, and ParseParamMap builds a
 * line from the map and fills the record from it. Static checks for cleanup lines and for the
 * category event are tested on plain text.
 */
#include "messaging/params/MessagingParams.h"

#include <gtest/gtest.h>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/LogCapture.h"

namespace {

using ETWLogging::LevelError;
using ETWLogging::LevelNormal;
using Messaging::MessagingParams;
using Map = std::map<std::u16string, std::u16string>;

std::string Narrow(const std::u16string& text) {
    return std::string(text.begin(), text.end());
}

// The capture lives as long as the test, so it holds every record the test's calls write unless it
// is cleared.
class MessagingParamsTest : public ::testing::Test {
protected:
    MessagingParams params;
    ETWLogging::testing::LogCapture capture;
};

// A new record starts in mode 1, the show mode, with an empty id and line.
TEST_F(MessagingParamsTest, NewRecordShowsWithEmptyValues) {
    EXPECT_EQ(params.mode, 1);
    EXPECT_EQ(params.GetAppID(), u"");
    EXPECT_EQ(params.GetCmdLine(), u"");
}

// Only application_id is required: every other option keeps its default and the whole line is kept
// as given.
TEST_F(MessagingParamsTest, OnlyTheApplicationIdLeavesTheRestAtDefaults) {
    ASSERT_TRUE(params.ParseCmdLine(u"/application_id:abc"));
    EXPECT_EQ(params.GetAppID(), u"abc");
    EXPECT_EQ(params.mode, 1);
    EXPECT_EQ(params.GetMessageID(), u"");
    EXPECT_EQ(params.GetEventName(), u"");
    EXPECT_EQ(params.GetCategoryName(), u"");
    EXPECT_EQ(params.GetEnvironmentEventName(), u"");
    EXPECT_EQ(params.GetCmdLine(), u"/application_id:abc");
    // Each missing option: not found at level 4, then its own line at level 1.
    for (const char16_t* option : {u"/mode:", u"/message_id:", u"/product_event:",
                                   u"/category_name:", u"/environment_event:"}) {
        EXPECT_TRUE(capture.Contains(
            LevelError, std::u16string(u"The ") + option + u" param not found in command line"))
            << Narrow(option);
    }
    EXPECT_TRUE(capture.Contains(LevelNormal, u"No Calling Mode found. Using default \"Show\"."));
    EXPECT_TRUE(capture.Contains(LevelNormal, u"No Client Id found."));
    EXPECT_TRUE(capture.Contains(LevelNormal, u"No Event Name found."));
    EXPECT_TRUE(capture.Contains(LevelNormal, u"No Category Name found."));
    EXPECT_TRUE(capture.Contains(LevelNormal, u"No environment_event found."));
}

// Options can come in any order and blanks around values are trimmed. A value runs to the next
// blank followed by a slash, so the category keeps its quotes and the trailing x. The mode value
// is read regardless of case, so GET gives 0.
TEST_F(MessagingParamsTest, OptionsInAnyOrderWithTrimmedValues) {
    ASSERT_TRUE(
        params.ParseCmdLine(u"/mode:GET  /application_id:  abc  /environment_event:user_unlocked "
                            u"/message_id:m1 /product_event:ev /category_name:\"My Tips\" x"));
    EXPECT_EQ(params.mode, 0);
    EXPECT_EQ(params.GetAppID(), u"abc");
    EXPECT_EQ(params.GetEnvironmentEventName(), u"user_unlocked");
    EXPECT_EQ(params.GetMessageID(), u"m1");
    EXPECT_EQ(params.GetEventName(), u"ev");
    EXPECT_EQ(params.GetCategoryName(), u"\"My Tips\" x");
}

// get gives 0, cleanup 2 and show 1; an empty or unknown value falls back to 1. The mode is preset
// to 7 to show that each parse sets it.
TEST_F(MessagingParamsTest, ModeValues) {
    struct Case {
        std::u16string line;
        int32_t mode;
    } const cases[] = {
        {u"/application_id:a /mode:get", 0},
        {u"/application_id:a /mode:Cleanup", 2},
        {u"/application_id:a /mode:show", 1},
        {u"/application_id:a /mode:", 1},
        {u"/application_id:a /mode:gets", 1},
        {u"/application_id:a /Mode:get", 1},  // option names are case-sensitive
    };
    for (const Case& c : cases) {
        MessagingParams p;
        p.mode = 7;
        ASSERT_TRUE(p.ParseCmdLine(c.line)) << Narrow(c.line);
        EXPECT_EQ(p.mode, c.mode) << Narrow(c.line);
    }
}

// A cleanup line is accepted but fills nothing: the id, line and mode stay at their defaults even
// when an application id is given. A bare cleanup word, with blanks around it, counts too.
TEST_F(MessagingParamsTest, ACleanupLineIsAcceptedAndStoresNothing) {
    for (const std::u16string line :
         {u"/application_id:abc /mode:cleanup", u"/mode: cleanup  /application_id:abc", u"cleanup",
          u"  cleanup\t", u"/mode:cleanup"}) {
        MessagingParams p;
        ASSERT_TRUE(p.ParseCmdLine(line)) << Narrow(line);
        EXPECT_EQ(p.GetAppID(), u"") << Narrow(line);
        EXPECT_EQ(p.mode, 1) << Narrow(line);
        EXPECT_EQ(p.GetCmdLine(), u"") << Narrow(line);
    }
}

// The word "cleanup" inside another value, or a mode that only contains it, is an ordinary run.
TEST_F(MessagingParamsTest, CleanupIsDecidedOnTheModeValueAndTheWholeLineOnly) {
    // Only a mode value equal to cleanup after trimming, or a whole trimmed line equal to it,
    // counts. Capitals do not, though ParseCmdLine still reads Cleanup as mode 2.
    struct Case {
        std::u16string line;
        bool cleanup;
    } const cases[] = {
        {u"cleanup", true},
        {u" cleanup ", true},
        {u"/application_id:a /mode:cleanup", true},
        {u"/application_id:a /mode:  cleanup  /category_name:c", true},
        {u"/application_id:a /category_name:cleanup_tips", false},
        {u"/application_id:cleanup /mode:show", false},
        {u"/application_id:a /product_event:cleanup", false},
        {u"/application_id:a /environment_event:cleanup", false},
        {u"/application_id:a /mode:cleanups", false},
        {u"/application_id:a /mode:pre_cleanup", false},
        {u"/application_id:a /mode:Cleanup", false},
        {u"cleanup now", false},
        {u"Cleanup", false},
        {u"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MessagingParams::IsCleanupLine(c.line), c.cleanup) << Narrow(c.line);
    }
}

// A category named cleanup_tips is an ordinary run: its values and the line are kept.
TEST_F(MessagingParamsTest, ACategoryNamedCleanupTipsIsAnOrdinaryRun) {
    const std::u16string line = u"/application_id:abc /category_name:cleanup_tips";
    ASSERT_TRUE(params.ParseCmdLine(line));
    EXPECT_EQ(params.GetAppID(), u"abc");
    EXPECT_EQ(params.GetCategoryName(), u"cleanup_tips");
    EXPECT_EQ(params.mode, MessagingParams::kModeShow);
    EXPECT_EQ(params.GetCmdLine(), line);
}

// Only the environment_event value is searched. policy_refresh anywhere in it wins over
// context_change, matching is case-sensitive, and the same words in other options give empty text.
TEST_F(MessagingParamsTest, TheCategoryEventIsReadFromTheEnvironmentEventValue) {
    struct Case {
        std::u16string line;
        std::u16string event;
    } const cases[] = {
        {u"/application_id:a /environment_event:context_change", u"context_change"},
        {u"/application_id:a /environment_event:user_unlocked|policy_refresh", u"policy_refresh"},
        {u"/application_id:a /environment_event:context_change_policy_refresh", u"policy_refresh"},
        {u"/application_id:a /environment_event:policy_refresh_context_change", u"policy_refresh"},
        {u"/application_id:a /category_name:policy_refresh", u""},
        {u"/application_id:context_change /environment_event:user_unlocked", u""},
        {u"/application_id:a /environment_event:Policy_Refresh", u""},
        {u"/application_id:a", u""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MessagingParams::CategoryEventOf(c.line), c.event) << Narrow(c.line);
    }
}

// An empty line, a line with no application_id, and one whose id is empty after trimming are each
// refused and leave the defaults.
TEST_F(MessagingParamsTest, RefusedLines) {
    for (const std::u16string line :
         {u"", u"/mode:get", u"/application_id:   /mode:get", u"/application_id:"}) {
        MessagingParams p;
        capture.Clear();
        EXPECT_FALSE(p.ParseCmdLine(line)) << Narrow(line);
        EXPECT_EQ(p.GetAppID(), u"");
        EXPECT_EQ(p.mode, 1);
    }
    // The capture was cleared before each line, so this record comes from the last one,
    // "/application_id:".
    EXPECT_TRUE(capture.Contains(LevelError, u"Error: Failed to parse application ID."));
    capture.Clear();
    // An empty line logs its own error instead of the application ID one.
    EXPECT_FALSE(params.ParseCmdLine(u""));
    EXPECT_TRUE(capture.Contains(LevelError,
                                 u"List of Parameters is empty. This is not a valid ZEL call."));
}

TEST_F(MessagingParamsTest, ValueEndsOnlyAtABlankFollowedByASlash) {
    // The first occurrence of an option counts, even inside another option's value.
    ASSERT_TRUE(params.ParseCmdLine(u"/application_id:a/mode:get /application_id:b"));
    // The id ends only at a blank followed by a slash, so it takes in a/mode:get. /mode: is still
    // found inside it, giving mode 0, and the second application_id is never read.
    EXPECT_EQ(params.GetAppID(), u"a/mode:get");
    EXPECT_EQ(params.mode, 0);

    MessagingParams tab;
    ASSERT_TRUE(tab.ParseCmdLine(u"/application_id:abc\t/mode:get"));
    // A tab does not end a value, so the id takes in the rest of the line.
    EXPECT_EQ(tab.GetAppID(), u"abc\t/mode:get");
}

TEST_F(MessagingParamsTest, SecondLineKeepsValuesItDoesNotMention) {
    ASSERT_TRUE(params.ParseCmdLine(
        u"/application_id:a /mode:get /category_name:c /message_id:m /product_event:e"));
    // Category and event stay from the first parse, since an option absent from the line leaves
    // its field alone.
    ASSERT_TRUE(params.ParseCmdLine(u"/application_id:b /message_id:"));
    EXPECT_EQ(params.GetAppID(), u"b");
    EXPECT_EQ(params.GetCategoryName(), u"c");
    EXPECT_EQ(params.GetEventName(), u"e");
    EXPECT_EQ(params.GetMessageID(), u"");  // present and empty replaces
    EXPECT_EQ(params.mode, 1);              // every parse sets the mode
    EXPECT_EQ(params.GetCmdLine(), u"/application_id:b /message_id:");
}

TEST_F(MessagingParamsTest, ParseCmdParamResults) {
    std::u16string value = u"kept";
    // ParseCmdParam returns 4306 before any line is held, 87 for an empty name and 1168 for a name
    // not in the line, and it leaves the value alone in each case; 0 means found.
    EXPECT_EQ(params.ParseCmdParam(u"/mode:", value), 4306u);
    ASSERT_TRUE(params.ParseCmdLine(u"/application_id:a"));
    EXPECT_EQ(params.ParseCmdParam(u"", value), 87u);
    EXPECT_EQ(params.ParseCmdParam(u"/mode:", value), 1168u);
    EXPECT_EQ(value, u"kept");
    EXPECT_EQ(params.ParseCmdParam(u"/application_id:", value), 0u);
    EXPECT_EQ(value, u"a");
    EXPECT_TRUE(capture.Contains(LevelError, u"Empty command line argument."));
    EXPECT_TRUE(capture.Contains(LevelError, u"Empty input param."));
}

TEST_F(MessagingParamsTest, ParseCmdParamWithANameHoldingBlankSlash) {
    ASSERT_TRUE(params.ParseCmdLine(u"/application_id:a x /y:z"));
    std::u16string value;
    // The name is searched as plain text, so "x /y:" is found although it holds a blank and a
    // slash, and z is its value.
    EXPECT_EQ(params.ParseCmdParam(u"x /y:", value), 0u);
    EXPECT_EQ(value, u"z");
}

TEST_F(MessagingParamsTest, ParamMapBuildsTheLineInOptionOrder) {
    const Map map{{u"CategoryId", u"tips"},
                  {u"EventType", u"ev"},
                  {u"ModeId", u"get"},
                  {u"AppId", u"app1"},
                  {u"ClientId", u"ignored"}};
    // The line is built in a fixed option order, each followed by a blank, whatever the map's
    // order; ClientId has no option and is dropped. 2001 is the result on success.
    ASSERT_EQ(params.ParseParamMap(map), 2001u);
    EXPECT_EQ(params.GetCmdLine(),
              u"/application_id:app1 /mode:get /product_event:ev /category_name:tips ");
    EXPECT_EQ(params.mode, 0);
    EXPECT_EQ(params.GetAppID(), u"app1");
    EXPECT_EQ(params.GetEventName(), u"ev");
    EXPECT_EQ(params.GetCategoryName(), u"tips");
    EXPECT_EQ(params.GetMessageID(), u"");
}

TEST_F(MessagingParamsTest, ParamMapResults) {
    // An empty map gives 3204 and a map lacking AppId 2011; one lacking ModeId, or with an AppId
    // that is only blanks, gives 3201.
    EXPECT_EQ(params.ParseParamMap({}), 3204u);
    EXPECT_EQ(params.ParseParamMap({{u"ModeId", u"get"}}), 2011u);
    EXPECT_EQ(params.ParseParamMap({{u"AppId", u"a"}}), 3201u);
    EXPECT_EQ(params.GetCmdLine(), u"");  // refused before any parse
    EXPECT_EQ(params.ParseParamMap({{u"AppId", u"   "}, {u"ModeId", u"get"}}), 3201u);
    EXPECT_EQ(params.GetAppID(), u"");
}

TEST_F(MessagingParamsTest, ParamMapRefusesValuesThatCouldChangeTheLine) {
    // Values holding cleanup, an option name after a blank, a tab or nothing, or a control
    // character are each refused with 3201 and a line naming the key.
    ASSERT_EQ(params.ParseParamMap({{u"AppId", u"first"}, {u"ModeId", u"get"}}), 2001u);
    struct Case {
        std::u16string key;
        std::u16string value;
    } const cases[] = {
        {u"CategoryId", u"cleanup"},      {u"EventType", u"x_cleanup_y"},
        {u"AppId", u"a /mode:show"},      {u"EventType", u"e /category_name:c"},
        {u"AppId", u"a/mode:show"},       {u"CategoryId", u"c/application_id:other"},
        {u"EventType", u"e\t/mode:show"}, {u"CategoryId", u"line\nbreak"},
        {u"ModeId", u"get\x7f"},
    };
    for (const Case& c : cases) {
        // Each case starts from a map that would pass, so only the one value under test can cause
        // the refusal.
        Map map{{u"AppId", u"second"}, {u"ModeId", u"show"}};
        map[c.key] = c.value;
        capture.Clear();
        EXPECT_EQ(params.ParseParamMap(map), 3201u) << Narrow(c.key) << "=" << Narrow(c.value);
        EXPECT_TRUE(capture.Contains(LevelError, u"The value of " + c.key + u" is refused"));
    }
    // Nothing of the refused maps reached the record.
    EXPECT_EQ(params.GetAppID(), u"first");
    EXPECT_EQ(params.mode, 0);
    EXPECT_EQ(params.GetCmdLine(), u"/application_id:first /mode:get ");

    // Capitals do not make a cleanup line; the mode option still reads them.
    ASSERT_EQ(params.ParseParamMap({{u"AppId", u"a"}, {u"ModeId", u"Cleanup"}}), 2001u);
    EXPECT_EQ(params.mode, 2);
    // Blanks and a slash without a blank before it are ordinary text.
    ASSERT_EQ(params.ParseParamMap(
                  {{u"AppId", u"a"}, {u"ModeId", u"get"}, {u"CategoryId", u"Tips and/or tricks"}}),
              2001u);
    EXPECT_EQ(params.GetCategoryName(), u"Tips and/or tricks");
}

}  // namespace
