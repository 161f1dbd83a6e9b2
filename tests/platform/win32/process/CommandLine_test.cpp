// Windows command-line splitting and quoting.
#include "process/CommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <windows.h>

namespace {

using Args = std::vector<std::u16string>;

// Backslashes are literal unless they run into a quote. 2n of them before a quote give n and the
// quote toggles quoting, so a\\"b c" gives a\b c. 2n+1 of them give n and a literal quote, so
// a\\\"b gives a\"b. A doubled quote inside quotes is one literal quote, an unterminated quote
// runs to the end, and a leading blank leaves an empty program name.
TEST(CommandLineTest, SplitsByTheWindowsRules) {
    const struct {
        const char16_t* line;
        Args expected;
    } cases[] = {
        {u"prog a b", {u"prog", u"a", u"b"}},
        {u"prog  \t a\t\tb ", {u"prog", u"a", u"b"}},
        {u"\"C:\\Program Files\\x.exe\" -s", {u"C:\\Program Files\\x.exe", u"-s"}},
        // The program name has no escapes: a trailing backslash stays.
        {u"\"C:\\dir\\\" next", {u"C:\\dir\\", u"next"}},
        {u"prog \"a b\" c", {u"prog", u"a b", u"c"}},
        {u"prog a\\\\b", {u"prog", u"a\\\\b"}},
        {u"prog a\\\"b", {u"prog", u"a\"b"}},
        {u"prog a\\\\\"b c\"", {u"prog", u"a\\b c"}},
        {u"prog a\\\\\\\"b", {u"prog", u"a\\\"b"}},
        {u"prog \"\"", {u"prog", u""}},
        {u"prog \"a\"\"b\"", {u"prog", u"a\"b"}},
        {u"prog \"unterminated arg", {u"prog", u"unterminated arg"}},
        {u"prog a\"b c\"d", {u"prog", u"ab cd"}},
        {u" lead", {u"", u"lead"}},
        {u"prog", {u"prog"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(win32::SplitCommandLine(c.line), c.expected);
    }
}

TEST(CommandLineTest, QuotedArgumentsSplitBackUnchanged) {
    const Args arguments = {u"C:\\Program Files\\tool", u"",           u"plain",    u"two words",
                            u"quote\"inside",           u"trailing\\", u"a\\\\\"b", u"tab\there"};
    // Joining and then splitting returns each argument unchanged, including an empty one, a
    // trailing backslash and an embedded tab.
    EXPECT_EQ(win32::SplitCommandLine(win32::JoinCommandLine(arguments)), arguments);
}

TEST(CommandLineTest, CommandLineToArgvWReturnsOneFreeableBlock) {
    int count = 0;
    // The pointer array and the strings are freed by the one LocalFree below, which returns null.
    LPWSTR* argv = CommandLineToArgvW(u"\"/opt/my tool\" -x \"y z\"", &count);
    ASSERT_NE(argv, nullptr);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(std::u16string(argv[0]), u"/opt/my tool");
    EXPECT_EQ(std::u16string(argv[1]), u"-x");
    EXPECT_EQ(std::u16string(argv[2]), u"y z");
    // argv[count] is a null terminator.
    EXPECT_EQ(argv[3], nullptr);
    EXPECT_EQ(LocalFree(argv), nullptr);
}

TEST(CommandLineTest, EmptyCommandLineGivesTheCurrentProgram) {
    int count = 0;
    // An empty line yields one argument, the same path GetModuleFileNameW reports for the program.
    LPWSTR* argv = CommandLineToArgvW(u"", &count);
    ASSERT_NE(argv, nullptr);
    ASSERT_EQ(count, 1);
    WCHAR path[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, path, MAX_PATH), 0u);
    EXPECT_EQ(std::u16string(argv[0]), std::u16string(path));
    LocalFree(argv);
    // A null count pointer gives no array and sets ERROR_INVALID_PARAMETER.
    EXPECT_EQ(CommandLineToArgvW(u"x", nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(CommandLineTest, GetCommandLineWSplitsBackIntoThisProgramsArguments) {
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    ASSERT_NE(argv, nullptr);
    ASSERT_GE(count, 1);
    // The test binary's name must appear in the first argument.
    EXPECT_NE(std::u16string(argv[0]).find(u"win32_tests"), std::u16string::npos);
    LocalFree(argv);
}

TEST(CommandLineTest, GetModuleFileNameWCutsToTheBuffer) {
    WCHAR full[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, full, MAX_PATH);
    ASSERT_GT(length, 4u);
    WCHAR small[4];
    // A buffer of 4 is filled to its size. The return is 4, the error is
    // ERROR_INSUFFICIENT_BUFFER, and the text is the first 3 units plus a terminator.
    EXPECT_EQ(GetModuleFileNameW(nullptr, small, 4), 4u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(std::u16string(small), std::u16string(full, 3));
}

}  // namespace
