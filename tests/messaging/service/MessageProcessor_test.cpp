/*
 * Drives JSONProcessor and JSONSummaryProcessor over variants of one complete service message and
 * checks the MessageInfo they fill, their boolean result and the log lines they write. Each
 * variant comes from kMessage: With swaps one piece of text, and Viewers swaps the whole viewers
 * array. The fixture holds one MessageInfo that Process fills and a LogCapture that collects every
 * log record, so a test reads the record and the captured lines after a call. Tests that loop make
 * a fresh record for each case and clear the capture wherever they count lines.
 */
#include "messaging/service/MessageProcessor.h"

#include <gtest/gtest.h>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/LogCapture.h"

namespace {

using ETWLogging::LevelError;
using ETWLogging::LevelNormal;

// A complete service message; tests change one part of it with With().
const std::u16string kMessage =
    u"{\"id\":\"msg-1\",\"name\":\"Tip\",\"priority\":\"high\",\"is_active\":false,"
    u"\"metadata\":{\"cohort\":{\"id\":3,\"name\":\"C\"},\"experiment\":{\"id\":4,\"name\":\"E\"},"
    u"\"target_segment\":{\"id\":5,\"name\":\"T\"},\"session_id\":\"S1\"},"
    u"\"viewers\":[{\"type\":\"message-container-smartmessaging\","
    u"\"dimensions\":{\"height\":300,\"width\":400},"
    u"\"content\":{\"timeout\":30,\"type\":\"Messaging - URL\",\"url\":\"https://x/y\"}},"
    u"{\"type\":\"toast\",\"content\": { \"n\" : 1 , \"arr\" : [ true , null ] } }]}";

// Replaces only the first occurrence of from. The text is taken by value, so the default is a copy
// of kMessage, and chained calls pass the previous result as the third argument. When from is
// absent the test records a nonfatal failure and the text comes back unchanged.
std::u16string With(const std::u16string& from, const std::u16string& to,
                    std::u16string text = kMessage) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::u16string::npos) << "the test message lacks the text to change";
    if (at != std::u16string::npos) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Keeps everything up to the viewers member, then appends the given array and the closing brace.
// This works because viewers is the last member of kMessage; for example, Viewers(u"[]") gives the
// metadata followed by "viewers":[]}.
std::u16string Viewers(const std::u16string& array) {
    const size_t at = kMessage.find(u"\"viewers\":");
    return kMessage.substr(0, at) + u"\"viewers\":" + array + u"}";
}

// A viewer whose type no test message uses. It is put in the record beforehand so a test can see
// whether a failed call leaves the old list in place.
ViewerInfo Earlier() {
    ViewerInfo viewer;
    viewer.type = u"earlier";
    return viewer;
}

class MessageProcessorTest : public ::testing::Test {
protected:
    // Uses a fresh JSONProcessor for each call; the empty section means the whole text is the
    // message.
    bool Process(const std::u16string& text, const std::u16string& section = u"") {
        return JSONProcessor().process(section, text, info);
    }

    // Runs both and expects the same log lines of each.
    template <typename First, typename Second>
    void ExpectSameLines(First first, Second second) {
        // Clearing before each run drops lines logged earlier in the test, so only the lines of
        // each run are compared. Only the text is compared, not the level or the source, and a
        // count mismatch stops the test before the loop.
        capture.Clear();
        first();
        const auto firstLines = capture.Records();
        capture.Clear();
        second();
        const auto secondLines = capture.Records();
        ASSERT_EQ(secondLines.size(), firstLines.size());
        for (size_t i = 0; i < firstLines.size(); ++i) {
            EXPECT_EQ(secondLines[i].text, firstLines[i].text);
        }
    }

    MessageInfo info;
    ETWLogging::testing::LogCapture capture;
};

TEST_F(MessageProcessorTest, CompleteMessageFillsEveryField) {
    ASSERT_TRUE(Process(kMessage));
    EXPECT_EQ(info.id, u"msg-1");
    EXPECT_EQ(info.name, u"Tip");
    EXPECT_EQ(info.priority, u"high");
    EXPECT_FALSE(info.isActive);
    EXPECT_EQ(info.cohortId, 3);
    EXPECT_EQ(info.cohortName, u"C");
    EXPECT_EQ(info.experimentId, 4);
    EXPECT_EQ(info.experimentName, u"E");
    EXPECT_EQ(info.targetSegmentId, 5);
    EXPECT_EQ(info.targetSegmentName, u"T");
    EXPECT_EQ(info.sessionId, u"S1");
    ASSERT_EQ(info.viewers.size(), 2u);

    const ViewerInfo& smart = info.viewers[0];
    EXPECT_EQ(smart.type, u"message-container-smartmessaging");
    EXPECT_EQ(smart.height, 300);
    EXPECT_EQ(smart.width, 400);
    EXPECT_EQ(smart.timeout, 30);
    EXPECT_EQ(smart.contentType, u"Messaging - URL");  // as written
    EXPECT_EQ(smart.url, u"https://x/y");
    // The smart-messaging viewer keeps its content as parsed fields, so its raw content text stays
    // empty.
    EXPECT_EQ(smart.content, u"");

    const ViewerInfo& toast = info.viewers[1];
    EXPECT_EQ(toast.type, u"toast");
    // Other viewers keep their content re-serialized, without the spaces of the source text.
    EXPECT_EQ(toast.content, u"{\"n\":1,\"arr\":[true,null]}");
    // With no timeout in the content the timeout is -1, and absent dimensions leave height at 0.
    EXPECT_EQ(toast.timeout, -1);
    EXPECT_EQ(toast.height, 0);
    EXPECT_EQ(toast.url, u"");
    // The log shows the content type in lower case, although the field keeps it as written.
    EXPECT_TRUE(capture.Contains(LevelNormal, u" Output type is \"messaging - url\". Extracting"));
}

TEST_F(MessageProcessorTest, LogLinesNameTheSourceAndTheStep) {
    ASSERT_TRUE(Process(With(u"\"priority\":\"high\"", u"\"priority\":\"\"")));
    const auto records = capture.Records();
    const auto it = std::find_if(records.begin(), records.end(), [](const auto& r) {
        return r.text == u"JSON Message improperly formatted: priority is empty.";
    });
    ASSERT_NE(it, records.end());
    // Each record carries its level, the source file name and the qualified function as well as
    // the text. An empty priority is only logged, and the call still succeeds.
    EXPECT_EQ(it->level, 4u);
    EXPECT_EQ(it->file, u"MessageProcessor.cpp");
    EXPECT_EQ(it->function, u"JSONProcessor::processTopLevel");
    EXPECT_EQ(info.priority, u"");
}

TEST_F(MessageProcessorTest, ActiveFlagIsTrueUnlessTheBooleanSaysFalse) {
    struct Case {
        std::u16string member;
        bool active;
    } const cases[] = {
        {u"\"is_active\":false", false},    {u"\"is_active\":true", true},
        {u"\"is_active\":\"false\"", true}, {u"\"is_active\":0", true},
        {u"\"absent\":false", true},
    };
    // Only a boolean false clears the flag; the string "false", the number 0 and a missing member
    // all leave it true.
    for (const Case& c : cases) {
        MessageInfo record;
        ASSERT_TRUE(JSONProcessor().process(u"", With(u"\"is_active\":false", c.member), record));
        EXPECT_EQ(record.isActive, c.active) << std::string(c.member.begin(), c.member.end());
    }
}

TEST_F(MessageProcessorTest, MissingNameIsLoggedButNotAFailure) {
    ASSERT_TRUE(Process(With(u"\"name\":\"Tip\",", u"")));
    EXPECT_EQ(info.name, u"");
    EXPECT_TRUE(capture.Contains(LevelError, u"Messsage name empty."));
}

TEST_F(MessageProcessorTest, MessageIdMustBeANonEmptyString) {
    // A number, a fractional number, an empty string and null all fail the call. The record's id
    // keeps its earlier value, so the id is stored only when valid.
    for (const std::u16string id : {u"5", u"5.0", u"\"\"", u"null"}) {
        MessageInfo record;
        record.id = u"before";
        EXPECT_FALSE(JSONProcessor().process(u"", With(u"\"msg-1\"", id), record));
        EXPECT_EQ(record.id, u"before");
    }
    EXPECT_TRUE(capture.Contains(LevelError, u"ID cannot be empty."));
}

TEST_F(MessageProcessorTest, CohortIdThatIsNotA32BitIntegerFailsTheMessage) {
    // Each case breaks one rule: a fractional form, a string, one above INT32_MAX, one below
    // INT32_MIN, and the exponent form of an integer. The id is stored before the cohort is read,
    // so a failure partway through leaves earlier fields filled.
    for (const std::u16string id : {u"5.0", u"\"5\"", u"2147483648", u"-2147483649", u"5e0"}) {
        capture.Clear();
        MessageInfo record;
        EXPECT_FALSE(JSONProcessor().process(
            u"", With(u"\"cohort\":{\"id\":3", u"\"cohort\":{\"id\":" + id), record));
        EXPECT_EQ(record.cohortId, 0);
        EXPECT_EQ(record.id, u"msg-1");  // set before the defect
        std::vector<std::u16string> errors;
        for (const auto& r : capture.Records()) {
            if (r.level == LevelError) {
                errors.push_back(r.text);
            }
        }
        // The failure is logged three times, from the innermost step outward, and nothing else is
        // logged at error level.
        EXPECT_EQ(errors, (std::vector<std::u16string>{
                              u"JSON Message improperly formatted: Cohort ID cannot be empty.",
                              u"JSON Message improperly formatted. Unable to get cohort "
                              u"information.",
                              u" Unable to process top level information."}));
    }
    // The extremes of the range are integers like any other.
    ASSERT_TRUE(Process(With(u"\"cohort\":{\"id\":3", u"\"cohort\":{\"id\":-2147483648")));
    EXPECT_EQ(info.cohortId, INT32_MIN);
}

TEST_F(MessageProcessorTest, ExperimentWithoutIdLogsTheNumberZero) {
    // A missing experiment id fails the message, and its log line ends with the number 0.
    EXPECT_FALSE(Process(With(u"\"experiment\":{\"id\":4,", u"\"experiment\":{")));
    EXPECT_TRUE(capture.Contains(
        LevelError, u"JSON Message improperly formatted: Experiment ID cannot be empty. 0"));
    EXPECT_TRUE(capture.Contains(LevelError, u"Unable to get experiment ID."));
}

TEST_F(MessageProcessorTest, EmptyNamesOfMetadataEntriesAreLoggedAtTheirLevels) {
    // Empties the cohort and experiment names and drops the target segment name, chaining the
    // three changes through the text argument. The call still succeeds; the cohort line is at
    // normal level and the other two are at error level.
    std::u16string text = With(u"\"name\":\"C\"", u"\"name\":\"\"");
    text = With(u"\"name\":\"E\"", u"\"name\":\"\"", text);
    text = With(u",\"name\":\"T\"", u"", text);
    ASSERT_TRUE(Process(text));
    EXPECT_TRUE(capture.Contains(LevelNormal, u"Cohort name is empty."));
    EXPECT_TRUE(capture.Contains(LevelError, u"Experiment name cannot be empty."));
    EXPECT_TRUE(capture.Contains(LevelError, u"Target Segment name cannot be empty."));
}

TEST_F(MessageProcessorTest, StructuralDefectsFailWithTheirMessages) {
    struct Case {
        std::u16string text;
        std::u16string logged;
    } const cases[] = {
        {With(u"\"metadata\":", u"\"meta\":"), u"No \"metadata\" field detected. "},
        {With(u"\"metadata\":{", u"\"metadata\":[{",
              With(u"\"session_id\":\"S1\"}", u"\"session_id\":\"S1\"}]")),
         u"Metadata section must be a JSON object."},
        {With(u"\"cohort\":", u"\"cohorts\":"), u"No \"cohort\" field detected. "},
        {With(u"\"target_segment\":{\"id\":5", u"\"target_segment\":{\"id\":true"),
         u"Target Segment ID cannot be empty."},
        {With(u"\"viewers\":", u"\"viewer\":"), u"No \"viewers\" field detected. "},
        {Viewers(u"{}"), u"Viewers must be in the form of an array."},
        {u"{\"a\":1}{\"b\":2}", u"Unable to parse JSON message"},
        {With(u"\"n\" : 1", u"\"n\" : 7834341e308"), u"Unable to parse JSON message"},
        {u"[" + kMessage + u"]", u"Unable to Parse JSON String to Document."},
    };
    // Each case breaks the message in one place. The large exponent is outside the range of a
    // double, and the two back-to-back objects leave text after the first value, so both fail in
    // the parse. The array around the message parses but is not an object.
    for (const Case& c : cases) {
        capture.Clear();
        MessageInfo record;
        EXPECT_FALSE(JSONProcessor().process(u"", c.text, record))
            << std::string(c.logged.begin(), c.logged.end());
        EXPECT_TRUE(capture.Contains(LevelError, c.logged))
            << std::string(c.logged.begin(), c.logged.end());
    }
}

TEST_F(MessageProcessorTest, BadViewerElementFailsAndKeepsTheEarlierViewers) {
    info.viewers = {Earlier()};
    // The second element is a number, so the whole viewers list fails. The record keeps the
    // earlier list rather than taking the first, valid viewer.
    EXPECT_FALSE(Process(Viewers(u"[{\"type\":\"toast\",\"content\":{}},5]")));
    ASSERT_EQ(info.viewers.size(), 1u);
    EXPECT_EQ(info.viewers[0].type, u"earlier");
    EXPECT_TRUE(capture.Contains(LevelError, u"Elements of the \"viewer\" array must be JSON"));

    capture.Clear();
    // A viewer with no type also fails the list, but only the outer steps write lines about it.
    EXPECT_FALSE(Process(Viewers(u"[{\"content\":{}}]")));
    ASSERT_EQ(info.viewers.size(), 1u);
    EXPECT_EQ(info.viewers[0].type, u"earlier");
    for (const auto& r : capture.Records()) {
        EXPECT_NE(r.function, u"JSONProcessor::processViewer") << "a viewer without a type "
                                                                  "fails without a line of its own";
    }
    EXPECT_TRUE(capture.Contains(LevelError, u"Unable to Process \"viewers\" field."));
}

TEST_F(MessageProcessorTest, EmptyViewersArrayGivesNoViewers) {
    info.viewers = {Earlier()};
    // A valid empty array does replace the earlier list.
    ASSERT_TRUE(Process(Viewers(u"[]")));
    EXPECT_TRUE(info.viewers.empty());
}

TEST_F(MessageProcessorTest, ViewerWithoutContentStaysInTheList) {
    // Missing content is logged at error level, yet the viewer is kept and the call succeeds, with
    // timeout -1 and width 0 as defaults.
    ASSERT_TRUE(Process(Viewers(u"[{\"type\":\"toast\",\"dimensions\":{\"height\":200}}]")));
    ASSERT_EQ(info.viewers.size(), 1u);
    EXPECT_EQ(info.viewers[0].timeout, -1);
    EXPECT_EQ(info.viewers[0].content, u"");
    EXPECT_EQ(info.viewers[0].height, 200);
    EXPECT_EQ(info.viewers[0].width, 0);
    EXPECT_TRUE(capture.Contains(LevelError, u"No Content section detected"));
    EXPECT_TRUE(capture.Contains(LevelError,
                                 u" Unable to process the content for the viewer of type toast."));
}

TEST_F(MessageProcessorTest, DimensionsThatAreNotAnObjectAreLoggedAndIgnored) {
    // Dimensions given as an array are logged and skipped, and content that is a bare number is
    // kept as its text.
    ASSERT_TRUE(Process(Viewers(u"[{\"type\":\"t\",\"dimensions\":[1],\"content\":7}]")));
    ASSERT_EQ(info.viewers.size(), 1u);
    EXPECT_EQ(info.viewers[0].height, 0);
    EXPECT_EQ(info.viewers[0].content, u"7");
    EXPECT_TRUE(capture.Contains(LevelError, u"Viewer object improperly formatted"));
}

TEST_F(MessageProcessorTest, SmartMessagingContentTypes) {
    struct Case {
        std::u16string content;
        bool contentOk;
        std::u16string contentType;
        std::u16string url;
    } const cases[] = {
        {u"{\"type\":\" MESSAGING-url\\t\",\"url\":\"u1\"}", true, u" MESSAGING-url\t", u"u1"},
        {u"{\"type\":\"messaging-text\",\"url\":\"u1\"}", true, u"messaging-text", u""},
        {u"{\"type\":\"messaging-url\"}", false, u"messaging-url", u""},
        {u"{\"url\":\"u1\"}", false, u"", u""},
        {u"\"text\"", false, u"", u""},
    };
    // The url is taken only when the content type is messaging-url, ignoring case and surrounding
    // white space, as the first case shows; the type itself is stored as written. Three cases are
    // logged as content failures: a messaging-url without a url, content without a type, and
    // content that is not an object. Every case still succeeds and keeps the viewer.
    for (const Case& c : cases) {
        capture.Clear();
        MessageInfo record;
        ASSERT_TRUE(JSONProcessor().process(
            u"",
            Viewers(u"[{\"type\":\"message-container-smartmessaging\",\"content\":" + c.content +
                    u"}]"),
            record));
        ASSERT_EQ(record.viewers.size(), 1u);
        const ViewerInfo& v = record.viewers[0];
        EXPECT_EQ(v.contentType, c.contentType);
        EXPECT_EQ(v.url, c.url);
        EXPECT_EQ(v.content, u"");
        EXPECT_EQ(capture.Contains(LevelError, u"Unable to process the content"), !c.contentOk)
            << std::string(c.content.begin(), c.content.end());
    }
}

TEST_F(MessageProcessorTest, SmartMessagingNameInOtherCaseIsAnOrdinaryViewer) {
    // The smart-messaging viewer type is matched in its exact case, so this viewer keeps its raw
    // content and gets no url. Its timeout is still read from the content.
    ASSERT_TRUE(Process(
        Viewers(u"[{\"type\":\"Message-Container-SmartMessaging\",\"content\":{\"timeout\":9,"
                u"\"type\":\"messaging-url\",\"url\":\"u\",\"d\":0.5}}]")));
    ASSERT_EQ(info.viewers.size(), 1u);
    EXPECT_EQ(info.viewers[0].url, u"");
    EXPECT_EQ(info.viewers[0].timeout, 9);
    EXPECT_EQ(info.viewers[0].content,
              u"{\"timeout\":9,\"type\":\"messaging-url\",\"url\":\"u\",\"d\":0.5}");
}

TEST_F(MessageProcessorTest, SectionNameSelectsTheMessage) {
    const std::u16string combined = u"{\"other\":1,\"service_response\":" + kMessage + u"}";
    // The named member of the outer object is processed as the message.
    ASSERT_TRUE(Process(combined, u"service_response"));
    EXPECT_EQ(info.id, u"msg-1");

    MessageInfo record;
    // A section absent from the text is logged as a warning, and the call fails.
    EXPECT_FALSE(JSONProcessor().process(u"service_response", kMessage, record));
    EXPECT_TRUE(capture.Contains(
        ETWLogging::LevelWarning,
        u"JSON Message improperly formatted: No serice response section detected"));
    // A section whose value is the number 1 also fails.
    EXPECT_FALSE(JSONProcessor().process(u"other", combined, record));
}

TEST_F(MessageProcessorTest, EmptyTextSucceedsAndLeavesTheRecordUntouched) {
    info.id = u"kept";
    // Empty text counts as success with nothing read.
    ASSERT_TRUE(Process(u""));
    EXPECT_EQ(info.id, u"kept");
    EXPECT_TRUE(capture.Contains(LevelNormal, u"Message is empty."));
}

TEST_F(MessageProcessorTest, ReplacedStepIsUsedByTheOthers) {
    struct FixedTimeout : JSONProcessor {
        // processTimeout is overridable and is called for every viewer, the toast included
        // although its content has no timeout. The value the override stores is the one kept.
        int32_t processTimeout(const Value&, ViewerInfo& viewer) override {
            viewer.timeout = 77;
            return 77;
        }
    };
    ASSERT_TRUE(FixedTimeout().process(u"", kMessage, info));
    EXPECT_EQ(info.viewers[0].timeout, 77);
    EXPECT_EQ(info.viewers[1].timeout, 77);
}

// The summary reads everything the full processor reads, with the same result and the same
// error lines, but leaves every viewer's content text empty.
TEST_F(MessageProcessorTest, SummaryReadsAllButTheContentText) {
    // The cases cover a long content text, numeric content, a viewer without content, a failing
    // viewer list, missing metadata and cut-off JSON, so both successful and failing paths must
    // match.
    const struct {
        const char* name;
        std::u16string text;
    } cases[] = {
        {"complete", kMessage},
        {"content of every kind",
         Viewers(u"[{\"type\":\"toast\",\"content\":{\"timeout\":12,\"html\":\"" +
                 std::u16string(4096, u'x') + u"\"}},{\"type\":\"t\",\"content\":7}]")},
        {"a viewer without content", Viewers(u"[{\"type\":\"toast\"}]")},
        {"a bad viewer", Viewers(u"[{\"type\":\"toast\",\"content\":{}},5]")},
        {"no metadata", With(u"\"metadata\"", u"\"other\"")},
        {"not JSON", u"{\"id\":"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MessageInfo full;
        MessageInfo summary;
        bool fullResult = false;
        // The full processor runs first, so its result is known when the summary's result is
        // checked inside the second run.
        ExpectSameLines(
            [&] { fullResult = JSONProcessor().process(u"", c.text, full); },
            [&] { EXPECT_EQ(JSONSummaryProcessor().process(u"", c.text, summary), fullResult); });
        EXPECT_EQ(summary.id, full.id);
        EXPECT_EQ(summary.sessionId, full.sessionId);
        EXPECT_EQ(summary.experimentId, full.experimentId);
        ASSERT_EQ(summary.viewers.size(), full.viewers.size());
        for (size_t i = 0; i < full.viewers.size(); ++i) {
            EXPECT_EQ(summary.viewers[i].type, full.viewers[i].type);
            EXPECT_EQ(summary.viewers[i].timeout, full.viewers[i].timeout);
            EXPECT_EQ(summary.viewers[i].url, full.viewers[i].url);
            EXPECT_EQ(summary.viewers[i].content, u"");
        }
    }
}

// The parse in place of a text the caller gives up reads as the parse of a copy does, and a
// text beyond the parse's bounds is refused by both (by process before it copies the text).
TEST_F(MessageProcessorTest, AParseInPlaceReadsAsAParseOfACopy) {
    // Builds kMaxValues empty objects in one array; with the array itself and the rest of the
    // message, that is more values than the parse takes.
    std::u16string many = u"[{}";
    for (size_t i = 1; i < Quillon::json::kMaxValues; ++i) {
        many += u",{}";
    }
    const struct {
        const char* name;
        std::u16string text;
        bool parsed;
    } cases[] = {
        {"complete", kMessage, true},
        {"more values than the parse takes", Viewers(many + u"]"), false},
        {"not JSON", u"{\"id\":", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MessageInfo copied;
        MessageInfo inPlace;
        // processInPlace takes a text it may consume, so it gets its own copy and c.text stays
        // whole for the copying run.
        std::u16string text = c.text;
        ExpectSameLines(
            [&] { EXPECT_EQ(JSONSummaryProcessor().process(u"", c.text, copied), c.parsed); },
            [&] {
                EXPECT_EQ(JSONSummaryProcessor().processInPlace(u"", text, inPlace), c.parsed);
            });
        EXPECT_EQ(inPlace.id, copied.id);
        EXPECT_EQ(inPlace.sessionId, copied.sessionId);
        EXPECT_EQ(inPlace.viewers.size(), copied.viewers.size());
        // Both refusals, by size and by syntax, are logged as parse failures.
        if (!c.parsed) {
            EXPECT_TRUE(capture.Contains(LevelError, u"Unable to parse JSON message"));
        }
    }
}

}  // namespace
