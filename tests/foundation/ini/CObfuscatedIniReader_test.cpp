#include "foundation/ini/CObfuscatedIniReader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <zelmachine.h>

#include "foundation/HelperFunctions.h"
#include "support/MachineRootFixture.h"

namespace {

using Ambertide::CObfuscatedIniReader;

class IniReaderTest : public zeltest::MachineTest {
protected:
    void SetUp() override {
        // Each test gets a fresh machine root, so log.ini starts absent.
        ASSERT_EQ(ZelSetUpMachine(), 0u);
        path_ = root() + "/log.ini";
        widePath_ = helper::ToWString(path_);
    }
    void WriteFile(const std::string& text) {
        std::ofstream out(path_, std::ios::binary);
        out << text;
    }
    std::string ReadFile() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The value text of `key=` in the file, or empty.
    std::string StoredValue(const std::string& key) const {
        std::istringstream lines(ReadFile());
        std::string line;
        while (std::getline(lines, line)) {
            // A prefix match at position 0, so looking up MaxSize never picks the _MaxSize header
            // line.
            if (line.rfind(key + "=", 0) == 0) {
                std::string value = line.substr(key.size() + 1);
                // The file uses CRLF and getline splits only on LF, so the trailing CR is dropped.
                if (!value.empty() && value.back() == '\r') {
                    value.pop_back();
                }
                return value;
            }
        }
        return {};
    }
    void ReplaceInFile(const std::string& from, const std::string& to) {
        std::string text = ReadFile();
        // Only the first occurrence is replaced; the ASSERT returns from this helper only, not
        // from the test.
        const size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, from.size(), to);
        WriteFile(text);
    }

    std::string path_;
    std::u16string widePath_;
};

TEST_F(IniReaderTest, PlainEntriesAreLoadedButInvisibleToTheLookups) {
    WriteFile("[Config]\r\nMaxSize=5\r\nName=plain\r\n");
    CObfuscatedIniReader reader;
    ASSERT_TRUE(reader.Load(widePath_.c_str()));
    int value = 0;
    std::u16string text;
    // Entries without a header are refused by the typed lookups even though their text is loaded.
    EXPECT_FALSE(reader.GetInt(u"Config", u"MaxSize", value));
    EXPECT_FALSE(reader.GetString(u"Config", u"Name", text));
    Ambertide::IniSection section;
    ASSERT_TRUE(reader.GetSection(u"Config", section));
    EXPECT_EQ(section[u"MaxSize"], u"5");
    EXPECT_EQ(section[u"Name"], u"plain");
    EXPECT_FALSE(reader.GetSection(u"Missing", section));
}

TEST_F(IniReaderTest, SetIntStoresHeaderAndPayloadAndIsVisibleAtOnceAndAfterReload) {
    WriteFile("[Config]\r\n");
    CObfuscatedIniReader reader;
    ASSERT_TRUE(reader.Load(widePath_.c_str()));
    ASSERT_TRUE(reader.SetInt(u"Config", u"MaxSize", 5));
    int value = 0;
    ASSERT_TRUE(reader.GetInt(u"Config", u"MaxSize", value));
    EXPECT_EQ(value, 5);

    const std::string header = StoredValue("_MaxSize");
    // The header is 74 hex digits, starting with a fixed 8-digit tag.
    EXPECT_EQ(header.size(), 74u);
    EXPECT_EQ(header.rfind("514E5247", 0), 0u);
    // version 1, N = 4, type 4 integer, scrambled marker 1
    EXPECT_EQ(header.substr(8, 32), "01000000040000000400000001000000");
    // The payload is 10 hex digits: 8 for the four integer bytes and a last pair, whose final
    // digit the damage test shows is not read.
    EXPECT_EQ(StoredValue("MaxSize").size(), 10u);
    EXPECT_NE(StoredValue("MaxSize").substr(0, 8), "05000000");  // not stored in the clear

    CObfuscatedIniReader again;
    ASSERT_TRUE(again.Load(widePath_.c_str()));
    value = 0;
    ASSERT_TRUE(again.GetInt(u"Config", u"MaxSize", value));
    EXPECT_EQ(value, 5);
}

TEST_F(IniReaderTest, TextsAndNegativeNumbersRoundTrip) {
    CObfuscatedIniReader reader;
    // Load fails on the missing file but keeps the path, so the Set calls below create it.
    EXPECT_FALSE(reader.Load(widePath_.c_str()));  // missing file keeps the path
    ASSERT_TRUE(reader.SetString(u"Names", u"Owner", u"Zoë Smith"));
    ASSERT_TRUE(reader.SetInt(u"Names", u"Delta", -42));
    CObfuscatedIniReader again;
    ASSERT_TRUE(again.Load(widePath_.c_str()));
    std::u16string text;
    int value = 0;
    ASSERT_TRUE(again.GetString(u"Names", u"Owner", text));
    EXPECT_EQ(text, u"Zoë Smith");
    ASSERT_TRUE(again.GetInt(u"Names", u"Delta", value));
    EXPECT_EQ(value, -42);
    // For a text the second field is 10, the UTF-8 byte count of "Zoë Smith" with ë taking two
    // bytes, and the type field is 1.
    EXPECT_EQ(StoredValue("_Owner").substr(8, 32),
              "01000000"
              "0A000000"
              "01000000"
              "01000000");
}

TEST_F(IniReaderTest, DamagedPayloadOrHeaderHidesTheValue) {
    struct Case {
        const char* name;
        std::string key;
        size_t digit;  // which hex digit of the stored value to change
        bool visible;
    };
    const Case cases[] = {
        {"first payload digit", "MaxSize", 0, false},
        {"last payload digit", "MaxSize", 7, false},
        {"checksum digit is not read", "MaxSize", 9, true},
        {"header version", "_MaxSize", 8, false},
        {"header digest", "_MaxSize", 50, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a new file, so an earlier case's damage cannot carry over.
        std::filesystem::remove(path_);
        CObfuscatedIniReader writer;
        writer.Load(widePath_.c_str());
        ASSERT_TRUE(writer.SetInt(u"Config", u"MaxSize", 0x40000));
        std::string stored = StoredValue(c.key);
        std::string changed = stored;
        // A '0' becomes '1' and any other digit becomes '0', so the stored text always changes at
        // that one place.
        changed[c.digit] = changed[c.digit] == '0' ? '1' : '0';
        ReplaceInFile(c.key + "=" + stored, c.key + "=" + changed);
        CObfuscatedIniReader reader;
        ASSERT_TRUE(reader.Load(widePath_.c_str()));
        int value = 0;
        EXPECT_EQ(reader.GetInt(u"Config", u"MaxSize", value), c.visible);
    }
}

TEST_F(IniReaderTest, ShortOrEmptyPayloadsAreRefusedNotReadPastTheirEnd) {
    CObfuscatedIniReader writer;
    writer.Load(widePath_.c_str());
    ASSERT_TRUE(writer.SetInt(u"Config", u"A", 7));
    ASSERT_TRUE(writer.SetInt(u"Config", u"B", 7));
    const std::string a = StoredValue("A");
    ReplaceInFile("A=" + a, "A=");
    // B is left with the first 6 of A's payload digits, fewer than the 8 a four-byte integer
    // needs.
    ReplaceInFile("B=" + StoredValue("B"), "B=" + a.substr(0, 6));
    CObfuscatedIniReader reader;
    ASSERT_TRUE(reader.Load(widePath_.c_str()));
    int value = 0;
    EXPECT_FALSE(reader.GetInt(u"Config", u"A", value));
    EXPECT_FALSE(reader.GetInt(u"Config", u"B", value));
}

TEST_F(IniReaderTest, FirstDuplicateKeyWinsAndSectionsAndCommentsFollowTheRules) {
    CObfuscatedIniReader writer;
    writer.Load(widePath_.c_str());
    ASSERT_TRUE(writer.SetInt(u"Config", u"First", 1));
    ASSERT_TRUE(writer.SetInt(u"Config", u"Second", 2));
    const std::string header1 = StoredValue("_First");
    const std::string payload1 = StoredValue("First");
    const std::string payload2 = StoredValue("Second");
    // The header written for First sits before two Value payloads; the reader pairs it with the
    // first Value line, so 1 is read and Second's payload is ignored, and the header decodes
    // although it was written under another name.
    WriteFile(
        "[Config]\r\n"
        "_Value=" +
        header1 + "\r\nValue=" + payload1 +
        "\r\n"
        "Value=" +
        payload2 +
        "\r\n"
        "[   ]\r\n"
        "; Plain=x\r\n"
        "Plain=y\r\n"
        "no equals sign here\r\n"
        "  [Other]  \r\n"
        "Plain=z\r\n");
    CObfuscatedIniReader reader;
    ASSERT_TRUE(reader.Load(widePath_.c_str()));
    int value = 0;
    ASSERT_TRUE(reader.GetInt(u"Config", u"Value", value));
    EXPECT_EQ(value, 1);
    Ambertide::IniSection config;
    ASSERT_TRUE(reader.GetSection(u"Config", config));
    EXPECT_EQ(config[u"Plain"], u"y");  // the blank section kept "Config"; the comment skipped
    EXPECT_EQ(config.count(u"; Plain"), 0u);
    EXPECT_EQ(config.count(u"_Value"), 0u);  // headers are not entries
    Ambertide::IniSection other;
    ASSERT_TRUE(reader.GetSection(u"Other", other));
    EXPECT_EQ(other[u"Plain"], u"z");
}

TEST_F(IniReaderTest, GetSectionShowsDecodedTextsAndUndecodedHex) {
    CObfuscatedIniReader writer;
    writer.Load(widePath_.c_str());
    ASSERT_TRUE(writer.SetInt(u"Config", u"Good", 12));
    ASSERT_TRUE(writer.SetInt(u"Config", u"Bad", 13));
    const std::string bad = StoredValue("Bad");
    std::string changed = bad;
    // An 'F' becomes 'E' and anything else becomes 'F', so the first digit always changes and the
    // payload no longer checks out.
    changed[0] = changed[0] == 'F' ? 'E' : 'F';
    ReplaceInFile("Bad=" + bad, "Bad=" + changed);
    CObfuscatedIniReader reader;
    ASSERT_TRUE(reader.Load(widePath_.c_str()));
    Ambertide::IniSection section;
    ASSERT_TRUE(reader.GetSection(u"Config", section));
    EXPECT_EQ(section[u"Good"], u"12");
    // The damaged entry is shown exactly as stored, hex and all.
    EXPECT_EQ(helper::ToUTF8(section[u"Bad"]), changed);
}

TEST_F(IniReaderTest, LoadStartsFromEmptyTablesEachTime) {
    CObfuscatedIniReader reader;
    reader.Load(widePath_.c_str());
    ASSERT_TRUE(reader.SetInt(u"Config", u"Kept", 1));
    std::filesystem::remove(path_);
    WriteFile("[Config]\r\n");
    ASSERT_TRUE(reader.Load(widePath_.c_str()));
    int value = 0;
    // The value set before the second Load is gone, so Load clears the old tables rather than
    // merging into them.
    EXPECT_FALSE(reader.GetInt(u"Config", u"Kept", value));
}

TEST_F(IniReaderTest, WritesAreRefusedWithoutAPath) {
    CObfuscatedIniReader reader;
    EXPECT_FALSE(reader.Load(u""));
    EXPECT_FALSE(reader.SetInt(u"Config", u"A", 1));
    EXPECT_FALSE(reader.SetString(u"Config", u"A", u"x"));
    // A path that names a folder cannot be read as a file: the path is dropped.
    const std::u16string folder = helper::ToWString(root());
    // Reading a folder fails and also drops the path, so the write below is refused and no log.ini
    // appears.
    EXPECT_FALSE(reader.Load(folder.c_str()));
    EXPECT_FALSE(reader.SetInt(u"Config", u"A", 1));
    EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(IniReaderTest, LongLinesArriveInPieces) {
    // A line longer than 1023 bytes is parsed as several lines; the second piece holds "=".
    const std::string key(1023, 'k');
    // The first 1023-byte piece is all k with no '=' and yields no entry; the second piece is
    // Tail=1.
    WriteFile("[Config]\r\n" + key + "Tail=1\r\n");
    CObfuscatedIniReader reader;
    ASSERT_TRUE(reader.Load(widePath_.c_str()));
    Ambertide::IniSection section;
    ASSERT_TRUE(reader.GetSection(u"Config", section));
    EXPECT_EQ(section.count(u"Tail"), 1u);
}

// A byte that is not UTF-8 (a Latin-1 "é") becomes U+FFFD: the section header and the entry
// that hold it are kept, so no key lands in the wrong section or is lost, and nothing is
// reported as a failed conversion.
TEST_F(IniReaderTest, BytesThatAreNotUtf8KeepTheirLines) {
    // Static so the lambda can use it without capturing anything.
    static std::vector<std::u16string> reports;
    reports.clear();
    const auto previous = helper::SetConversionFailureReporter(
        [](const char16_t*, const std::u16string& message) { reports.push_back(message); });
    WriteFile("[First]\r\n[Caf\xE9]\r\nKey=value\r\nName=caf\xE9\r\n");
    CObfuscatedIniReader reader;
    const bool loaded = reader.Load(widePath_.c_str());
    // The earlier reporter is restored before any ASSERT can end the test early.
    helper::SetConversionFailureReporter(previous);
    ASSERT_TRUE(loaded);
    Ambertide::IniSection second;
    ASSERT_TRUE(reader.GetSection(u"Caf\uFFFD", second));
    EXPECT_EQ(second[u"Key"], u"value");
    EXPECT_EQ(second[u"Name"], u"caf\uFFFD");
    Ambertide::IniSection first;
    // Key must not fall into First, which would happen if the bad header line were dropped.
    EXPECT_FALSE(reader.GetSection(u"First", first) && first.count(u"Key") != 0);
    EXPECT_TRUE(reports.empty());
}

}  // namespace
