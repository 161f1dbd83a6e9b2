// The text of the trusted list: sections, comments and the lists built from them.
#include <gtest/gtest.h>

#include "foundation/trust/TrustedListFormat.h"

namespace {

using Ambertide::trust::BuildSignerLists;
using Ambertide::trust::ParseTrustedList;

TEST(TrustedListFormatTest, ParsesSectionsCommentsAndLineEnds) {
    const auto table = ParseTrustedList(
        "ignored before any header\n"
        "/* a comment that goes on\n"
        "an entry between comment lines\n"
        "*/\n"
        "[ VER ]\r\n"
        "  8\t\n"
        "// SIG // looks like a signature line\n"
        "[ORG]\n"
        "Quillon Ltd\n"
        "[ver]\n"
        "9\n"
        "[ORG]\n"
        "  Quillon Inc  \n"
        "\n"
        "[EMPTY]\n");
    ASSERT_TRUE(table);
    EXPECT_EQ(table->at(u"VER"), (std::vector<std::u16string>{u"8"}));
    EXPECT_EQ(table->at(u"ver"), (std::vector<std::u16string>{u"9"}));  // another section
    // A repeated header adds to its section instead of replacing it.
    EXPECT_EQ(table->at(u"ORG"), (std::vector<std::u16string>{u"Quillon Ltd", u"Quillon Inc"}));
    // A header with no entries still makes a section, so the table has four: VER, ver, ORG and
    // EMPTY.
    EXPECT_TRUE(table->at(u"EMPTY").empty());
    EXPECT_EQ(table->size(), 4u);
    EXPECT_EQ(table->count(u"/*"), 0u);
}

TEST(TrustedListFormatTest, CommentMarkersCountOnlyAtTheStartOfALine) {
    const auto table = ParseTrustedList("[SER]\n/* hidden\nAB12\n*/\n");
    ASSERT_TRUE(table);
    EXPECT_EQ(table->at(u"SER"), (std::vector<std::u16string>{u"AB12"}));
}

TEST(TrustedListFormatTest, HeaderWithoutNameFailsTheParse) {
    // A header whose name is empty after trimming makes the whole parse return nothing, not a
    // table that lacks that section.
    EXPECT_FALSE(ParseTrustedList("[VER]\n8\n[]\n"));
    EXPECT_FALSE(ParseTrustedList("[VER]\n8\n[  \t]\n"));
    // One character is no header: it is an entry.
    EXPECT_TRUE(ParseTrustedList("[VER]\n8\n[\n"));
}

TEST(TrustedListFormatTest, BuildsListsOnlyFromASingleDecimalVersion) {
    const struct {
        const char* text;
        bool builds;
    } cases[] = {
        {"[VER]\n8\n", true},
        {"[ORG]\nQuillon\n", false},       // no version
        {"[VER]\n8\n[VER]\n9\n", false},   // two entries
        {"[VER]\n", false},                // no entry
        {"[VER]\n8a\n", false},            // not decimal
        {"[VER]\n99999999999\n", false},   // beyond 32 bits
        {"[VER]\n8\n[SHA]\nZZ\n", false},  // not hexadecimal
    };
    // Every text parses, and only BuildSignerLists refuses. It needs exactly one VER entry,
    // decimal and within 32 bits, and every SHA entry in hexadecimal.
    for (const auto& c : cases) {
        const auto table = ParseTrustedList(c.text);
        ASSERT_TRUE(table) << c.text;
        EXPECT_EQ(BuildSignerLists(*table).has_value(), c.builds) << c.text;
    }
}

TEST(TrustedListFormatTest, ListsKeepAbsentApartFromEmpty) {
    const auto onlyVersion = BuildSignerLists(*ParseTrustedList("[VER]\n8\n"));
    ASSERT_TRUE(onlyVersion);
    EXPECT_EQ(onlyVersion->version, 8u);
    EXPECT_FALSE(onlyVersion->organisations);
    EXPECT_TRUE(onlyVersion->rootDigests.empty());
    EXPECT_TRUE(onlyVersion->refusedSerials.empty());

    const auto full = BuildSignerLists(*ParseTrustedList(
        "[VER]\n12\n[ORG]\n[SER]\n0a1B\n[SHA]\n00112233445566778899AABBCCDDEEFF00112233\n"
        "0011223344556677889900112233445566778899a\n\n0011\n"));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->version, 12u);
    ASSERT_TRUE(full->organisations);
    EXPECT_TRUE(full->organisations->empty());  // present and empty: no name is accepted
    EXPECT_EQ(full->refusedSerials, (std::vector<std::u16string>{u"0a1B"}));
    // The blank line adds no digest. The 40 digits give 20 bytes ending in 0x33, the odd count of
    // 41 gives an empty digest instead of a failure, and 0011 gives two bytes.
    ASSERT_EQ(full->rootDigests.size(), 3u);
    EXPECT_EQ(full->rootDigests[0].size(), 20u);
    EXPECT_EQ(full->rootDigests[0][19], 0x33);
    EXPECT_TRUE(full->rootDigests[1].empty());  // 41 digits: no digest
    EXPECT_EQ(full->rootDigests[2], (std::vector<BYTE>{0x00, 0x11}));
}

}  // namespace
