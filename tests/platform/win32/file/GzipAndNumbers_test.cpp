// gzopen_w, _wtol and the write-through move: the additions the vault update stands on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FileTestSupport.h"
#include "zelcrt.h"
#include "zelgzip.h"

namespace {

using filetest::Exists;
using filetest::ReadText;
using filetest::WriteText;

// Adds nothing to FileTest: Path and WPath name files in its work folder.
class GzipFileTest : public filetest::FileTest {};

TEST_F(GzipFileTest, WritesAndReadsBackThroughAWidePath) {
    const std::string text = "vault bytes \x01\x02 and more";
    gzFile out = gzopen_w(WPath("v.gz").c_str(), "wb");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(gzwrite(out, text.data(), static_cast<unsigned>(text.size())),
              static_cast<int>(text.size()));
    EXPECT_EQ(gzclose(out), Z_OK);
    // A gzip file begins with its header, not with the written text.
    EXPECT_NE(ReadText(Path("v.gz")).substr(0, 2), "va");  // packed, not plain

    gzFile in = gzopen_w(WPath("v.gz").c_str(), "rb");
    ASSERT_NE(in, nullptr);
    char buffer[64] = {};
    // The 64-byte buffer is larger than the text, so gzread stops at the end of the data and
    // returns its length.
    EXPECT_EQ(gzread(in, buffer, sizeof buffer), static_cast<int>(text.size()));
    EXPECT_EQ(std::string(buffer, text.size()), text);
    EXPECT_EQ(gzclose(in), Z_OK);
}

// A written gzip file holds a vault: its owner's alone, also under a umask of 0 and also when a
// readable file was there before.
TEST_F(GzipFileTest, WrittenFilesAreTheOwnersAloneWhateverTheUmask) {
    // old.gz starts readable by everyone, so the loop shows an existing file being narrowed, not
    // only new ones created at 0600.
    WriteText(Path("old.gz"), "x");
    ASSERT_EQ(::chmod(Path("old.gz").c_str(), 0666), 0);
    // With umask 0 nothing is masked off; the loop uses only EXPECT, so the umask is restored
    // whatever fails.
    const mode_t before = ::umask(0);
    struct Case {
        const char* name;
        const char* mode;
    } cases[] = {{"new.gz", "wb"}, {"old.gz", "wb"}, {"appended.gz", "ab"}};
    for (const auto& c : cases) {
        gzFile out = gzopen_w(WPath(c.name).c_str(), c.mode);
        EXPECT_NE(out, nullptr) << c.name;
        if (out != nullptr) {
            EXPECT_EQ(gzclose(out), Z_OK);
        }
        struct stat st {};
        EXPECT_EQ(::stat(Path(c.name).c_str(), &st), 0) << c.name;
        // Only the permission bits count: read and write for the owner, nothing for group or
        // others.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
    }
    ::umask(before);
}

TEST_F(GzipFileTest, RefusesLinksMissingFilesAndModesWithoutADirection) {
    WriteText(Path("target"), "x");
    ASSERT_EQ(::symlink(Path("target").c_str(), Path("link").c_str()), 0);
    // A symlink is refused even for reading, with ERROR_CANT_RESOLVE_FILENAME.
    EXPECT_EQ(gzopen_w(WPath("link").c_str(), "rb"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANT_RESOLVE_FILENAME));
    EXPECT_EQ(gzopen_w(WPath("link").c_str(), "wb"), nullptr);  // nothing written through it
    EXPECT_EQ(ReadText(Path("target")), "x");

    EXPECT_EQ(gzopen_w(WPath("missing").c_str(), "rb"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // A mode must name one direction: empty, "b" alone and "r+" are each refused with
    // ERROR_INVALID_PARAMETER.
    for (const char* mode : {"", "b", "r+"}) {
        EXPECT_EQ(gzopen_w(WPath("target").c_str(), mode), nullptr) << mode;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    // Only the null result is checked for a null path, not its error.
    EXPECT_EQ(gzopen_w(nullptr, "rb"), nullptr);
    // "x": the file must not exist.
    EXPECT_EQ(gzopen_w(WPath("target").c_str(), "wbx"), nullptr);
    EXPECT_EQ(ReadText(Path("target")), "x");
}

TEST_F(GzipFileTest, AWriteThroughMoveReplacesLikeAPlainOne) {
    WriteText(Path("new"), "new");
    WriteText(Path("old"), "old");
    // Without MOVEFILE_REPLACE_EXISTING an existing target stops the move; write-through alone
    // does not replace.
    EXPECT_FALSE(MoveFileExW(WPath("new").c_str(), WPath("old").c_str(), MOVEFILE_WRITE_THROUGH));
    EXPECT_EQ(GetLastError(), 183u);
    ASSERT_TRUE(MoveFileExW(WPath("new").c_str(), WPath("old").c_str(),
                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
    EXPECT_EQ(ReadText(Path("old")), "new");
    EXPECT_FALSE(Exists(Path("new")));
    // The first move took the source away, so repeating it fails.
    EXPECT_FALSE(MoveFileExW(WPath("new").c_str(), WPath("old").c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
    EXPECT_EQ(GetLastError(), 2u);
}

// As the table shows, leading blanks are skipped, one sign is read, digits stop at the first other
// character, no digit yields 0, and values beyond the 32-bit range clamp, e.g. 2147483648 to
// 2147483647 and -2147483649 to -2147483648.
TEST(WideNumberTest, ReadsTheLeadingDecimalNumberAsWindowsDoes) {
    const struct {
        const char16_t* text;
        LONG value;
    } cases[] = {
        {u"200", 200},
        {u"  \t404 Not Found", 404},
        {u"-12", -12},
        {u"+7x", 7},
        {u"", 0},
        {u"abc", 0},
        {u"- 5", 0},
        {u"2147483647", 2147483647},
        {u"2147483648", 2147483647},
        {u"99999999999999999999", 2147483647},
        {u"-2147483648", -2147483647 - 1},
        {u"-2147483649", -2147483647 - 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_wtol(c.text), c.value) << filetest::N(c.text);
    }
    EXPECT_EQ(_wtol(nullptr), 0);
}

}  // namespace
