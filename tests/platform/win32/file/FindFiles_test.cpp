/*
 * Checks the Win32 file search in two ways: WildcardMatch alone against a table of patterns, and
 * FindFirstFileW, FindNextFileW and FindClose over real entries made in the FileTest work folder.
 * List drives a whole enumeration, checks that it ends cleanly, and keeps the error of a failed
 * first call in lastError_, so tests compare both names and error codes.
 */
#include <sys/stat.h>

#include <vector>

#include <windows.h>

#include "platform/win32/file/FileTestSupport.h"
#include "file/Files.h"

namespace {

using filetest::FileTest;
using filetest::N;
using filetest::WriteText;

TEST(WildcardMatchTest, MatchesLikeWindows) {
    // The rows fix Windows' rules: case is ignored, '*.*' matches names without a dot and '.*' an
    // empty extension, and the last row must fail over a long name.
    const struct {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        {"*", "anything", true},
        {"*.*", "noext", true},
        {"*.*", ".", true},
        {"*.db", "Vault.DB", true},
        {"*.db", "vault.dbx", false},
        {"v?ult.db", "vault.db", true},
        {"v?ult.db", "vult.db", false},
        {"log.*", "log", true},
        {"log.*", "LOG.txt", true},
        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYbZ", false},
        {"", "", true},
        {"*a", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(win32::WildcardMatch(c.pattern, c.name), c.match)
            << c.pattern << " vs " << c.name;
    }
}

class FindFilesTest : public FileTest {
protected:
    // Names come in the order the search yields them, and the tests compare whole vectors, so the
    // order is checked too.
    std::vector<std::string> List(const std::string& pattern) {
        std::vector<std::string> names;
        WIN32_FIND_DATAW data;
        HANDLE h = FindFirstFileW(filetest::W(pattern).c_str(), &data);
        // lastError_ changes only here; a later successful List leaves the old value.
        if (h == INVALID_HANDLE_VALUE) {
            lastError_ = GetLastError();
            return names;
        }
        do {
            names.push_back(N(data.cFileName));
        } while (FindNextFileW(h, &data));
        // The loop must stop because the entries ran out, not on another error.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
        EXPECT_TRUE(FindClose(h));
        return names;
    }
    DWORD lastError_ = 0;
};

TEST_F(FindFilesTest, ListsDotEntriesAndMatchesWithoutCase) {
    WriteText(Path("B.DB"), "12345");
    WriteText(Path("a.db"), "");
    WriteText(Path("c.txt"), "");
    ASSERT_EQ(::mkdir(Path("Sub").c_str(), 0755), 0);
    // Backslash and slash both separate the folder from the pattern.
    EXPECT_EQ(List(work_ + "\\*"),
              (std::vector<std::string>{".", "..", "a.db", "B.DB", "c.txt", "Sub"}));
    EXPECT_EQ(List(work_ + "\\*.db"), (std::vector<std::string>{"a.db", "B.DB"}));
    EXPECT_EQ(List(work_ + "/sub*"), (std::vector<std::string>{"Sub"}));
}

TEST_F(FindFilesTest, ReportsAttributesAndSize) {
    WriteText(Path("f"), "12345");
    ASSERT_EQ(::mkdir(Path("d").c_str(), 0755), 0);
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(WPath("f").c_str(), &data);  // no wildcard: that one entry
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(data.nFileSizeLow, 5u);
    // A plain file reports ARCHIVE alone and a folder DIRECTORY alone.
    EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_NE(data.ftLastWriteTime.dwHighDateTime, 0u);
    FindClose(h);
    h = FindFirstFileW(WPath("d").c_str(), &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
    FindClose(h);
}

TEST_F(FindFilesTest, NoMatchAndMissingFolderHaveTheirOwnErrors) {
    EXPECT_TRUE(List(work_ + "\\*.db").empty());
    EXPECT_EQ(lastError_, 2u);
    EXPECT_TRUE(List(work_ + "\\missing\\*").empty());
    EXPECT_EQ(lastError_, 3u);
    EXPECT_TRUE(List(work_ + "\\").empty());
    EXPECT_EQ(lastError_, 2u);
    EXPECT_FALSE(FindNextFileW(reinterpret_cast<HANDLE>(0x1234), nullptr));
    EXPECT_EQ(GetLastError(), 6u);
}

}  // namespace
