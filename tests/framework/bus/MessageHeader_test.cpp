/*
 * Pins the exact byte layout of MessageHeader by comparing raw bytes with hand-built little-endian
 * images. It covers the template, the headers of created messages and replies, copies of version 1
 * and version 2 headers from unaligned buffers, the session extension and the flag helpers.
 * TemplateBytes is the reference image; each test starts from it and overwrites only the fields
 * the code under test should change.
 */
#include "framework/bus/MessageHeader.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "framework/bus/Message.h"

namespace {

using namespace Ostrand;

// Copies the raw bytes of the whole struct, so padding or stray bytes also show up in comparisons.
std::vector<BYTE> BytesOf(const MessageHeader& header) {
    std::vector<BYTE> bytes(sizeof(header));
    std::memcpy(bytes.data(), &header, sizeof(header));
    return bytes;
}

// Writes width bytes of value, least significant first; for example value 0x0102 with width 2 puts
// 0x02 at offset and 0x01 after it.
void PutLE(std::vector<BYTE>& bytes, size_t offset, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) {
        bytes[offset + i] = static_cast<BYTE>(value >> (8 * i));
    }
}

// The template's bytes with the given totalSize and flags.
std::vector<BYTE> TemplateBytes(DWORD totalSize, DWORD flags = 0) {
    // 108 bytes, the size a version 2 header is copied as below; every field not set here must be
    // zero.
    std::vector<BYTE> bytes(108, 0);
    PutLE(bytes, 0, 1, 2);
    PutLE(bytes, 2, totalSize, 4);
    PutLE(bytes, 6, flags, 4);
    // Offset 10 holds the version, which is 2 in the template.
    PutLE(bytes, 10, 2, 2);
    // Offsets 100 and 102 hold the session extension's type 11 and length 8, the values
    // SessionExtensionOnlyForVersionTwo reads back.
    PutLE(bytes, 100, 11, 2);
    PutLE(bytes, 102, 8, 2);
    return bytes;
}

TEST(MessageHeaderTest, TemplateBytes) {
    EXPECT_EQ(BytesOf(makeMessageHeaderTemplate()), TemplateBytes(0));
}

TEST(MessageHeaderTest, CreatedMessageBytes) {
    const auto message = Message::create(u"a", u"", u"");
    ASSERT_TRUE(message);
    const std::u16string& sender = Message::defaultSender();
    EXPECT_EQ(sender, u"framework_tests");
    EXPECT_EQ(message->getSender(), sender);
    // totalSize counts two bytes per UTF-16 character of name, sender and payload, plus 114; name
    // "a" and the 15-character default sender give 2 * 16 + 114 = 146.
    const DWORD expected = static_cast<DWORD>(2 * (1 + sender.size() + 0) + 114);
    EXPECT_EQ(BytesOf(message->getHeader()), TemplateBytes(expected));

    const auto full = Message::create(u"zel.message.show", u"HOBRIN", u"{\"a\":1}");
    ASSERT_TRUE(full);
    // Here the 16 + 6 + 7 characters give 2 * 29 + 114 = 172.
    EXPECT_EQ(BytesOf(full->getHeader()), TemplateBytes(2 * (16 + 6 + 7) + 114));
}

// A received message with its originator, message id and session filled in by the bus.
std::shared_ptr<Message> MakeReceived(bool replyRequested) {
    auto request = Message::create(u"q", u"S", u"");
    MessageHeader& h = request->getHeader();
    for (BYTE i = 0; i < 24; ++i) {
        h.originatorAddress[i] = static_cast<BYTE>(0x10 + i);
        h.addresseeAddress[i] = 0xEE;
    }
    for (BYTE i = 0; i < 12; ++i) {
        h.originatorExtra[i] = static_cast<BYTE>(0x40 + i);
    }
    h.messageId = 0x0102030405060708ull;
    h.sessionId = 3;
    // Bit 5 and the reply-requested bit are set on the request, and neither may be copied into a
    // reply.
    setFlag(h, 5);
    if (replyRequested) {
        setFlag(h, MESSAGE_FLAG_REPLY_REQUESTED);
    }
    return request;
}

TEST(MessageHeaderTest, ReplyToMessageWithoutReplyRequestedIsPlainMessage) {
    const auto reply = MakeReceived(false)->createReply(u"r", u"T", u"xy");
    ASSERT_TRUE(reply);
    // Without the reply-requested flag, the reply carries none of the request's address, id or
    // session fields.
    EXPECT_EQ(BytesOf(reply->getHeader()), TemplateBytes(2 * (1 + 1 + 2) + 114));
}

TEST(MessageHeaderTest, ReplyToRequestIsAddressedToItsOriginator) {
    const auto reply = MakeReceived(true)->createReply(u"r", u"T", u"xy");
    ASSERT_TRUE(reply);
    // Only bit 0, the reply flag, is set in the reply.
    std::vector<BYTE> expected = TemplateBytes(2 * (1 + 1 + 2) + 114, 0x1);
    for (size_t i = 0; i < 24; ++i) {
        // The request's originator address lands at offset 36 and its extra bytes at offset 72;
        // the request's own addressee bytes are dropped.
        expected[36 + i] = static_cast<BYTE>(0x10 + i);
    }
    for (size_t i = 0; i < 12; ++i) {
        expected[72 + i] = static_cast<BYTE>(0x40 + i);
    }
    // The request's message id becomes the reply's field at offset 92.
    PutLE(expected, 92, 0x0102030405060708ull, 8);
    EXPECT_EQ(BytesOf(reply->getHeader()), expected);
}

TEST(MessageHeaderTest, VersionOneHeaderIsUpgradedWithTotalSizePlusEight) {
    // A 100-byte header at an odd address: it must be read byte-wise.
    std::array<BYTE, 101> buffer{};
    BYTE* v1 = buffer.data() + 1;
    for (size_t i = 0; i < 100; ++i) {
        v1[i] = static_cast<BYTE>(i * 3 + 1);
    }
    v1[10] = 1;  // version 1
    v1[11] = 0;
    DWORD totalSize = 0;
    std::memcpy(&totalSize, v1 + 2, 4);

    MessageHeader copy;
    copyMessageHeader(copy, v1);
    const std::vector<BYTE> bytes = BytesOf(copy);
    std::vector<BYTE> expected(v1, v1 + 100);
    // Upgrading keeps the first 100 bytes, sets version 2, grows totalSize by the 8 appended bytes
    // and appends an extension of type 11, length 8 and session id 0.
    PutLE(expected, 2, totalSize + 8, 4);
    PutLE(expected, 10, 2, 2);
    expected.insert(expected.end(), {11, 0, 8, 0, 0, 0, 0, 0});
    EXPECT_EQ(bytes, expected);
    ASSERT_TRUE(getSessionExtension(copy, 2));
    EXPECT_EQ(+(getSessionExtension(copy, 2)->sessionId), 0u);
}

TEST(MessageHeaderTest, VersionTwoHeaderIsCopiedWhole) {
    std::array<BYTE, 109> buffer{};
    BYTE* v2 = buffer.data() + 1;
    for (size_t i = 0; i < 108; ++i) {
        v2[i] = static_cast<BYTE>(255 - i);
    }
    v2[10] = 2;
    v2[11] = 0;
    MessageHeader copy;
    copyMessageHeader(copy, v2);
    EXPECT_EQ(BytesOf(copy), std::vector<BYTE>(v2, v2 + 108));
}

TEST(MessageHeaderTest, NoSourceGivesTemplate) {
    MessageHeader copy;
    std::memset(&copy, 0x5A, sizeof(copy));
    // The 0x5A fill must be fully overwritten by the template.
    copyMessageHeader(copy, nullptr);
    EXPECT_EQ(BytesOf(copy), TemplateBytes(0));
}

TEST(MessageHeaderTest, SessionExtensionOnlyForVersionTwo) {
    MessageHeader h = makeMessageHeaderTemplate();
    h.sessionId = 9;
    ASSERT_TRUE(getSessionExtension(h, 2));
    EXPECT_EQ(+(getSessionExtension(h, 2)->extensionType), 11);
    EXPECT_EQ(+(getSessionExtension(h, 2)->extensionLength), 8);
    EXPECT_EQ(+(getSessionExtension(h, 2)->sessionId), 9u);
    // Asking for version 1, or giving a header marked version 1, yields no extension.
    EXPECT_FALSE(getSessionExtension(h, 1));
    h.version = 1;
    EXPECT_FALSE(getSessionExtension(h, 2));
}

TEST(MessageHeaderTest, FlagOperationsTouchOneBit) {
    MessageHeader h = makeMessageHeaderTemplate();
    h.flags = 0x80000100u;
    // Flags are bit indices: MESSAGE_FLAG_REPLY is bit 0 and MESSAGE_FLAG_NON_REPLY_COPY_PUBLISHED
    // is bit 4, so 0x80000100 becomes 0x80000111 and all other bits stay as they were.
    setFlag(h, MESSAGE_FLAG_REPLY);
    setFlag(h, MESSAGE_FLAG_NON_REPLY_COPY_PUBLISHED);
    EXPECT_EQ(+(h.flags), 0x80000111u);
    EXPECT_TRUE(testFlag(h, 4));
    EXPECT_FALSE(testFlag(h, 1));
    clearFlag(h, MESSAGE_FLAG_REPLY);
    EXPECT_EQ(+(h.flags), 0x80000110u);
    h.inReplyToId = 5;
    clearInReplyTo(h);
    EXPECT_EQ(+(h.inReplyToId), 0u);
    // Bits past the field are neither set nor reported.
    setFlag(h, 32);
    EXPECT_EQ(+(h.flags), 0x80000110u);
    EXPECT_FALSE(testFlag(h, 40));
}

}  // namespace
