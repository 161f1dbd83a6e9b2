/*
 * Checks FormatLogLine, which turns a LogLineFields record into one UTF-16 log line. The line
 * holds a 12-hour stamp, the level's name in parentheses, the fields the option bits select, then
 * the text and a CRLF. Each case builds its record with At and compares the whole line, or checks
 * that bad levels and empty texts get the refusal code.
 */
#include "diagnostics/filelog/LogLine.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using ETWLogging::FormatLogLine;
using ETWLogging::LogLineFields;

// Builds a level-3 record with the text "hello" and no options. SYSTEMTIME takes year, month, day
// of week and day in that order, so the stamp's date is 01/02/2024.
LogLineFields At(WORD hour, WORD minute, WORD second) {
    LogLineFields f;
    f.time = SYSTEMTIME{2024, 1, 1, 2, hour, minute, second, 0};
    f.level = 3;
    f.text = u"hello";
    return f;
}

TEST(LogLineTest, TwelveHourClock) {
    const struct {
        WORD hour, minute, second;
        const char16_t* stamp;
    } cases[] = {
        {0, 5, 9, u"01/02/2024 12:05:09 AM$"},    {12, 0, 0, u"01/02/2024 12:00:00 PM$"},
        {23, 59, 59, u"01/02/2024 11:59:59 PM$"}, {9, 30, 1, u"01/02/2024 09:30:01 AM$"},
        {13, 0, 0, u"01/02/2024 01:00:00 PM$"},
    };
    // Hour 0 prints as 12 AM, hour 12 as 12 PM and hour 13 as 01 PM, each part zero-padded to two
    // digits.
    for (const auto& c : cases) {
        std::u16string line;
        ASSERT_EQ(FormatLogLine(At(c.hour, c.minute, c.second), line), 0u);
        EXPECT_EQ(line, std::u16string(c.stamp) + u" -- (Information)$ hello\r\n");
    }
}

TEST(LogLineTest, FieldsInOptionOrderCutAndRightAligned) {
    LogLineFields f = At(14, 7, 9);
    // 0x3C sets bits 0x04 through 0x20, and the line shows image, PID/TID, file:line and function
    // in that order. The image is right-aligned to 15 characters, the PID to 5 and the TID to 6.
    // The file name after its last backslash is aligned to 20 and the line number to 5. The
    // function keeps its first 40 characters, followed by "()".
    f.options = 0x3C;
    f.level = 4;
    f.processImage = u"Hobrin.exe";
    f.processId = 42;
    f.threadId = 123456;
    f.file = u"C:\\src\\dir\\Seventeen_chars.c";  // 17 characters after the last backslash
    f.line = 7;
    f.function = u"Namespace::AVeryLongClassNameForTesting::AndAMethod";
    std::u16string line;
    ASSERT_EQ(FormatLogLine(f, line), 0u);
    EXPECT_EQ(line,
              u"01/02/2024 02:07:09 PM$ -- (Error)$"
              u" [     Hobrin.exe]$"
              u" [PID:   42 TID:123456]$"
              u" [   Seventeen_chars.c:    7]$"
              u" [Namespace::AVeryLongClassNameForTesting:()]$"
              u" hello\r\n");
}

TEST(LogLineTest, EmptyFieldsKeepTheirBlank) {
    LogLineFields f = At(1, 2, 3);
    f.options = 0x10 | 0x08 | 0x20;  // no image, no file, no function
    std::u16string line;
    ASSERT_EQ(FormatLogLine(f, line), 0u);
    // Each selected field that is empty still adds one blank. Three bits give four blanks before
    // the text, one bit gives two, and no options give one.
    EXPECT_EQ(line, u"01/02/2024 01:02:03 AM$ -- (Information)$    hello\r\n");
    f.options = 0x10;
    ASSERT_EQ(FormatLogLine(f, line), 0u);
    EXPECT_EQ(line, u"01/02/2024 01:02:03 AM$ -- (Information)$  hello\r\n");
}

TEST(LogLineTest, ATextEndingInALineFeedGetsNoSecondLineEnd) {
    LogLineFields f = At(1, 2, 3);
    f.text = u"two\nlines\n";
    std::u16string line;
    ASSERT_EQ(FormatLogLine(f, line), 0u);
    // The inner line feed is kept as it is, and no CRLF is added after the final one.
    EXPECT_EQ(line, u"01/02/2024 01:02:03 AM$ -- (Information)$ two\nlines\n");
}

TEST(LogLineTest, LevelsWithoutANameAndEmptyTextsAreRefused) {
    std::u16string line;
    // Levels 0, 7 and 100 have no name and return 87, while level 6 is accepted below and printed
    // as Information.
    for (DWORD level : {0u, 7u, 100u}) {
        LogLineFields f = At(1, 2, 3);
        f.level = level;
        EXPECT_EQ(FormatLogLine(f, line), 87u) << level;
    }
    LogLineFields f = At(1, 2, 3);
    f.text = u"";
    EXPECT_EQ(FormatLogLine(f, line), 87u);
    f.text = nullptr;
    EXPECT_EQ(FormatLogLine(f, line), 87u);
    f = At(1, 2, 3);
    f.level = 6;
    ASSERT_EQ(FormatLogLine(f, line), 0u);
    EXPECT_NE(line.find(u"(Information)$"), std::u16string::npos);
}

}  // namespace
