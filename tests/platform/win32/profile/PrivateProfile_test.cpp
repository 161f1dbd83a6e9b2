/*
 * Tests the private-profile (.ini) functions against files written and read back as plain text.
 * Lookups ignore case and take the first match, lists come back null-separated, and writes edit
 * lines in place while keeping comments and blank lines. Writes refuse text that would add lines,
 * and struct values round-trip as upper-case hex with a checksum. PrivateProfileTest gives each
 * test the path test.ini from WPath. Get reads through GetPrivateProfileStringW and keeps only the
 * returned count of characters. The last test writes from two processes at once and counts the
 * keys through the profile library.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include <windows.h>

#include "platform/win32/file/FileTestSupport.h"
#include "profile/Profile.h"
#include "support/ForkedProcess.h"

namespace {

using filetest::FileTest;
using filetest::ReadText;
using filetest::W;
using filetest::WriteText;

class PrivateProfileTest : public FileTest {
protected:
    void SetUp() override {
        FileTest::SetUp();
        file_ = WPath("test.ini");
    }
    std::u16string Get(const char16_t* section, const char16_t* key,
                       const char16_t* def = u"<none>", DWORD size = 256) {
        // One slot more than the size passed, filled with '#'. The string is built from exactly n
        // characters, so the filler and terminator are left out, while nulls inside a list answer
        // are kept.
        std::vector<WCHAR> buffer(size + 1, u'#');
        const DWORD n =
            GetPrivateProfileStringW(section, key, def, buffer.data(), size, file_.c_str());
        return std::u16string(buffer.data(), n);
    }
    std::u16string file_;
};

TEST_F(PrivateProfileTest, LooksUpWithoutCaseAndFirstOccurrenceWins) {
    WriteText(
        Path("test.ini"),
        "; comment=not a key\r\n[Logging]\r\nMaxSize = 5 \r\nmaxsize=6\r\nQuoted=\"  a b \"\r\n"
        "[logging]\r\nOther=1\r\n[Second]\r\nMaxSize=7\r\n");
    // Blanks around the key and value are trimmed and case is ignored. Of MaxSize=5 and maxsize=6,
    // the first wins.
    EXPECT_EQ(Get(u"LOGGING", u"MAXSIZE"), u"5");
    // The enclosing quotes are removed; the blanks inside them stay.
    EXPECT_EQ(Get(u"Logging", u"Quoted"), u"  a b ");
    EXPECT_EQ(Get(u"Logging", u"Other"), u"<none>");  // the first section of that name only
    EXPECT_EQ(Get(u"Second", u"maxSize"), u"7");
    // The default's trailing blanks are trimmed. A missing key leaves last error 2,
    // ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(Get(u"Second", u"missing", u"dflt   "), u"dflt");
    EXPECT_EQ(GetLastError(), 2u);
    EXPECT_EQ(GetPrivateProfileIntW(u"Logging", u"MaxSize", 9, file_.c_str()), 5u);
    EXPECT_EQ(GetPrivateProfileIntW(u"Logging", u"Nothing", 9, file_.c_str()), 9u);
}

TEST_F(PrivateProfileTest, ListsSectionsAndKeysAndCutsLongAnswers) {
    WriteText(Path("test.ini"), "[A]\nk1=v\nK1=w\nk2=x\n[B]\n[a]\n");
    // "[a]" matches the section A already listed, so it is not repeated. Likewise K1 is the same
    // key as k1.
    EXPECT_EQ(Get(nullptr, nullptr), std::u16string(u"A\0B\0", 4));
    EXPECT_EQ(Get(u"a", nullptr), std::u16string(u"k1\0k2\0", 6));
    // Size 1 leaves room for nothing but the terminator, so 0 characters come back with
    // ERROR_MORE_DATA.
    EXPECT_EQ(Get(u"A", u"k1", u"", 1), u"");  // room for the terminator only
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    // With size 3: 3 - 2 = 1 character, "A", fits before the two closing nulls, and the count
    // returned is 1.
    const std::u16string cut = Get(nullptr, nullptr, u"", 3);  // list rule: size - 2 and two nulls
    EXPECT_EQ(cut, u"A");
}

TEST_F(PrivateProfileTest, WriteReplacesInPlaceAppendsAndKeepsOtherLines) {
    WriteText(Path("test.ini"), "[S]\r\n; keep me\r\nkey=old\r\nnext=1\r\n\r\n[T]\r\nx=1\r\n");
    // "s" finds [S], and the line is rewritten with the key as now spelled, KEY. A new key goes
    // after the section's last key but before its blank line, and a new section goes at the end.
    ASSERT_TRUE(WritePrivateProfileStringW(u"s", u"KEY", u"new", file_.c_str()));
    ASSERT_TRUE(WritePrivateProfileStringW(u"S", u"added", u"2", file_.c_str()));
    ASSERT_TRUE(WritePrivateProfileStringW(u"U", u"k", u"v", file_.c_str()));
    EXPECT_EQ(
        ReadText(Path("test.ini")),
        "[S]\r\n; keep me\r\nKEY=new\r\nnext=1\r\nadded=2\r\n\r\n[T]\r\nx=1\r\n[U]\r\nk=v\r\n");
    // A null value deletes one key. A null key deletes the whole section, [T] and x=1, while the
    // blank line before it stays with S.
    ASSERT_TRUE(WritePrivateProfileStringW(u"S", u"next", nullptr, file_.c_str()));
    ASSERT_TRUE(WritePrivateProfileStringW(u"T", nullptr, nullptr, file_.c_str()));
    EXPECT_EQ(ReadText(Path("test.ini")),
              "[S]\r\n; keep me\r\nKEY=new\r\nadded=2\r\n\r\n[U]\r\nk=v\r\n");
}

TEST_F(PrivateProfileTest, CreatesAMissingFileButNotAMissingFolder) {
    ASSERT_TRUE(WritePrivateProfileStringW(u"S", u"k", u"\u00e9", file_.c_str()));
    EXPECT_EQ(ReadText(Path("test.ini")), "[S]\r\nk=\xC3\xA9\r\n");  // UTF-8 is the ANSI code page
    EXPECT_EQ(Get(u"S", u"k"), u"\u00e9");
    // A missing folder is not created: error 3, ERROR_PATH_NOT_FOUND.
    EXPECT_FALSE(WritePrivateProfileStringW(u"S", u"k", u"v", WPath("none/x.ini").c_str()));
    EXPECT_EQ(GetLastError(), 3u);
}

TEST_F(PrivateProfileTest, ANameWithoutAFolderLivesInTheWindowsFolder) {
    ASSERT_TRUE(WritePrivateProfileStringW(u"S", u"k", u"v", u"plain.ini"));
    // A bare file name resolves under the root's Windows folder.
    EXPECT_EQ(ReadText(root() + "/Windows/plain.ini"), "[S]\r\nk=v\r\n");
}

TEST_F(PrivateProfileTest, RefusesTextThatWouldAddLines) {
    WriteText(Path("test.ini"), "[S]\r\nk=v\r\n");
    const struct {
        const char16_t* section;
        const char16_t* key;
        const char16_t* value;
    } cases[] = {
        {u"S", u"k", u"v\r\n[Injected]\r\nx=1"},
        {u"S]x", u"k", u"v"},
        {u"S", u"a=b", u"v"},
        {u"S\n", u"k", u"v"},
        {u"S", u" ", u"v"},
    };
    // Each case would break the line structure: a CR/LF in the value, ']' or a newline in the
    // section, '=' in the key, or a key that is only a blank. Each fails with 87,
    // ERROR_INVALID_PARAMETER, and the file is unchanged after all of them.
    for (const auto& c : cases) {
        EXPECT_FALSE(WritePrivateProfileStringW(c.section, c.key, c.value, file_.c_str()));
        EXPECT_EQ(GetLastError(), 87u);
    }
    EXPECT_EQ(ReadText(Path("test.ini")), "[S]\r\nk=v\r\n");
}

TEST_F(PrivateProfileTest, ReadOnlyFileIsNotWritten) {
    WriteText(Path("test.ini"), "[S]\r\nk=v\r\n");
    ASSERT_TRUE(SetFileAttributesW(file_.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_FALSE(WritePrivateProfileStringW(u"S", u"k", u"w", file_.c_str()));
    // 5 is ERROR_ACCESS_DENIED, and the old value is still read back.
    EXPECT_EQ(GetLastError(), 5u);
    EXPECT_EQ(Get(u"S", u"k"), u"v");
}

TEST_F(PrivateProfileTest, StructFormIsUpperHexWithChecksum) {
    const uint8_t data[] = {0x51, 0x4E, 0x52, 0x47, 0xFF};
    ASSERT_TRUE(WritePrivateProfileStructW(u"S", u"_k", const_cast<uint8_t*>(data), sizeof data,
                                           file_.c_str()));
    // checksum: 0x51 + 0x4E + 0x52 + 0x47 + 0xFF = 0x237 -> 0x37
    EXPECT_EQ(ReadText(Path("test.ini")), "[S]\r\n_k=514E5247FF37\r\n");
    uint8_t back[5] = {};
    // Section and key are matched without case here too. The 12 hex digits hold the 5 bytes
    // followed by the checksum byte.
    ASSERT_TRUE(GetPrivateProfileStructW(u"s", u"_K", back, sizeof back, file_.c_str()));
    EXPECT_EQ(std::vector<uint8_t>(back, back + 5), std::vector<uint8_t>(data, data + 5));

    const struct {
        const char* stored;
        UINT size;
        DWORD error;
    } bad[] = {
        {"514E5247FF37", 4, 24},  // length does not fit the size
        {"514E5247FF38", 5, 13},  // checksum
        {"514E52G7FF37", 5, 13},  // not hex
    };
    // 24 is ERROR_BAD_LENGTH: 12 digits need a size of 5, not 4. 13 is ERROR_INVALID_DATA, for a
    // wrong checksum and for a non-hex digit.
    for (const auto& b : bad) {
        WriteText(Path("test.ini"), std::string("[S]\r\nk=") + b.stored + "\r\n");
        EXPECT_FALSE(GetPrivateProfileStructW(u"S", u"k", back, b.size, file_.c_str())) << b.stored;
        EXPECT_EQ(GetLastError(), b.error) << b.stored;
    }
    EXPECT_FALSE(GetPrivateProfileStructW(u"S", u"missing", back, 5, file_.c_str()));
    EXPECT_EQ(GetLastError(), 2u);
}

// Each process writes 40 distinct keys into one section. Any key lost to a concurrent rewrite of
// the file would leave fewer than 80.
TEST_F(PrivateProfileTest, ConcurrentWritersFromTwoProcessesLoseNothing) {
    constexpr int kPerWriter = 40;
    const std::u16string file = file_;
    zeltest::ForkedProcess child([&](zeltest::ForkedProcess&) {
        bool ok = true;
        for (int i = 0; i < kPerWriter; ++i) {
            const std::u16string key = u"child" + W(std::to_string(i));
            // The write comes before && so it still runs after an earlier failure.
            ok = WritePrivateProfileStringW(u"S", key.c_str(), u"c", file.c_str()) && ok;
        }
        return ok ? 0 : 1;
    });
    for (int i = 0; i < kPerWriter; ++i) {
        const std::u16string key = u"parent" + W(std::to_string(i));
        EXPECT_TRUE(WritePrivateProfileStringW(u"S", key.c_str(), u"p", file.c_str()));
    }
    ASSERT_EQ(child.Join(), 0);
    auto keys = win32::profile::KeyNames(filetest::N(file), u"S");
    ASSERT_TRUE(keys.ok());
    EXPECT_EQ(keys.value.size(), 2u * kPerWriter);
}

}  // namespace
