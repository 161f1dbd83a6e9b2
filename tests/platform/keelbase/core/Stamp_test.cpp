/*
 * Checks the fixed-size message header helpers: the template every header starts from, the size
 * formula, copying a header of either version into a version-2 one, stamping the bus-owned fields
 * over what a sender claimed, and turning unique names into the 24-byte address field and back.
 */
#include "core/Stamp.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tidewire {
namespace {

TEST(HeaderTest, TemplateAndTotalSize) {
    const TidewireMessageHeader header = HeaderTemplate();
    EXPECT_EQ(+header.headerType, 1);
    EXPECT_EQ(+header.version, 2);
    EXPECT_EQ(+header.extensionType, 11);
    EXPECT_EQ(+header.extensionLength, 8);
    EXPECT_EQ(+header.flags, 0u);
    EXPECT_EQ(+header.sessionId, 0u);
    // The three counts are summed and doubled, then 114 is added: 1 + 17 + 0 = 18 gives 36 + 114 =
    // 150, and all zeros gives 114 alone.
    EXPECT_EQ(TotalSize(1, 17, 0), 2u * 18 + 114);
    EXPECT_EQ(TotalSize(0, 0, 0), 114u);
}

TEST(HeaderTest, ReadHeaderCopiesVersionTwoWhole) {
    TidewireMessageHeader source = HeaderTemplate();
    source.flags = 0x13;
    source.messageId = 9;
    source.sessionId = 4;
    const TidewireMessageHeader copy = ReadHeader(&source);
    EXPECT_EQ(std::memcmp(&copy, &source, sizeof(copy)), 0);
}

TEST(HeaderTest, ReadHeaderTakesOnlyHundredBytesOfOtherVersions) {
    // A version-1 header is 100 bytes: anything after it must not be read.
    uint8_t bytes[TIDEWIRE_HEADER_V1_SIZE];
    TidewireMessageHeader source = HeaderTemplate();
    source.version = 1;
    source.inReplyToId = 77;
    std::memcpy(bytes, &source, sizeof(bytes));
    auto* header = new uint8_t[TIDEWIRE_HEADER_V1_SIZE];  // exact size, so ASan sees overreads
    std::memcpy(header, bytes, sizeof(bytes));
    // Only the first TIDEWIRE_HEADER_V1_SIZE bytes come from the source, so inReplyToId, which
    // lies within them, is kept, while version becomes 2 and extensionType and sessionId take the
    // template's values.
    const TidewireMessageHeader copy = ReadHeader(reinterpret_cast<TidewireMessageHeader*>(header));
    delete[] header;
    EXPECT_EQ(+copy.version, 2);
    EXPECT_EQ(+copy.inReplyToId, 77u);
    EXPECT_EQ(+copy.extensionType, 11);
    EXPECT_EQ(+copy.sessionId, 0u);
}

TEST(HeaderTest, ReadHeaderOfNullIsTheTemplate) {
    const TidewireMessageHeader copy = ReadHeader(nullptr);
    const TidewireMessageHeader expected = HeaderTemplate();
    EXPECT_EQ(std::memcmp(&copy, &expected, sizeof(copy)), 0);
}

TEST(StampTest, ReplacesTheBusFieldsAndKeepsTheRest) {
    TidewireMessageHeader claimed = HeaderTemplate();
    EncodeAddress(":1.1", claimed.originatorAddress);
    // Each claimed field is set away from the template, the extra bytes to 0xAB, so every check
    // below shows whether StampHeader replaced the field or kept it.
    std::memset(claimed.originatorExtra, 0xAB, sizeof(claimed.originatorExtra));
    EncodeAddress(":1.9", claimed.addresseeAddress);
    claimed.messageId = 5;
    claimed.inReplyToId = 6;
    claimed.sessionId = 77;
    claimed.totalSize = 1;
    claimed.flags = 0x11;
    claimed.version = 1;
    const PeerIdentity peer{":1.42", 1000, 4321, 3};

    // The originator becomes the peer's name, and its extra words hold uid, pid and zero. The id
    // is 42 << 32 | 8, totalSize comes from 4, 2 and 0 as in TotalSize, and version is forced to
    // 2. Flags, addressee and inReplyToId stay as claimed.
    const auto header = StampHeader(claimed, peer, MakeMessageId(42, 8), 3, 4, 2, 0);
    EXPECT_EQ(DecodeAddress(header.originatorAddress), ":1.42");
    uint32_t extra[3];
    std::memcpy(extra, header.originatorExtra, sizeof(extra));
    EXPECT_EQ(extra[0], 1000u);
    EXPECT_EQ(extra[1], 4321u);
    EXPECT_EQ(extra[2], 0u);
    EXPECT_EQ(+header.messageId, (uint64_t(42) << 32) | 8);
    EXPECT_EQ(+header.sessionId, 3u);
    EXPECT_EQ(+header.totalSize, 2u * (4 + 2 + 0) + 114);
    EXPECT_EQ(+header.version, 2);
    EXPECT_EQ(+header.flags, 0x11u);
    EXPECT_EQ(DecodeAddress(header.addresseeAddress), ":1.9");
    EXPECT_EQ(+header.inReplyToId, 6u);
}

TEST(AddressTest, EncodesAndDecodesUniqueNames) {
    struct Case {
        const char* name;
        bool valid;
    } cases[] = {
        {":1.42", true}, {":1.0", true}, {":12.4294967295", true}, {":1.4294967296", false},
        {"1.42", false}, {":1.", false}, {":.5", false},           {":1.4x", false},
        {":1", false},   {"", false},    {"org.zel.Name", false},
    };
    // A valid name is a colon, digits, a dot, then digits that fit in 32 bits: 4294967295 passes
    // and 4294967296 fails. Whatever EncodeAddress leaves for an invalid name must not decode, and
    // ConnectionNumber must agree.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t address[24];
        EncodeAddress(c.name, address);
        EXPECT_EQ(DecodeAddress(address).has_value(), c.valid);
        EXPECT_EQ(ConnectionNumber(c.name).has_value(), c.valid);
    }
    EXPECT_EQ(ConnectionNumber(":1.42"), 42u);
    // A 24-byte buffer of '1' with no NUL must not decode, and EncodeAddress reports false for a
    // 24-character string.
    uint8_t full[24];
    std::memset(full, '1', sizeof(full));
    full[0] = ':';
    full[2] = '.';
    EXPECT_FALSE(DecodeAddress(full).has_value());  // no terminating NUL
    EXPECT_FALSE(EncodeAddress(std::string(24, '1'), full));
}

}  // namespace
}  // namespace tidewire
