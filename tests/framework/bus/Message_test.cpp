/*
 * Tests for Message's strings, its ownership of a moved-in payload, and its header size
 * accounting. totalSize counts two bytes per UTF-16 unit of name, sender and payload plus 114
 * fixed bytes, and totalSizeFor refuses totals beyond a DWORD. senderFromModulePath keeps the text
 * after the last '/' or '\\'.
 */
#include "framework/bus/Message.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

using Ostrand::Message;

TEST(MessageTest, KeepsItsStringsAndGivenSender) {
    const auto m = Message::create(u"zel.query.sequencer.state", u"HOBRIN", u"{}");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->getName(), u"zel.query.sequencer.state");
    EXPECT_EQ(m->getSender(), u"HOBRIN");
    EXPECT_EQ(m->getPayload(), u"{}");
}

// A payload given over is kept where it was, not copied (a show's may be megabytes).
TEST(MessageTest, APayloadGivenOverIsTakenWithoutACopy) {
    std::u16string payload(1 << 16, u'x');
    const char16_t* storage = payload.data();
    const auto m = Message::create(u"n", u"s", std::move(payload));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->getPayload().data(), storage);
    EXPECT_EQ(m->getPayload().size(), size_t(1) << 16);
    // Worked example: 2 * (1 + 1 + 65536) + 114 = 131190.
    EXPECT_EQ(+(m->getHeader().totalSize), 2u * (1 + 1 + (1 << 16)) + 114);
}

TEST(MessageTest, SizesCountUtf16Units) {
    // One character outside the basic plane is two units.
    const auto m = Message::create(u"n", u"s", u"\U0001F600");
    ASSERT_TRUE(m);
    // The emoji counts as 2 units, so the total is 2 * (1 + 1 + 2) + 114 = 122.
    EXPECT_EQ(+(m->getHeader().totalSize), 2u * (1 + 1 + 2) + 114);
}

// Whichever separator comes last wins, and a path ending in a separator gives an empty sender.
TEST(MessageTest, SenderFromModulePathCutsAtLastSeparator) {
    const struct {
        std::u16string path;
        std::u16string sender;
    } cases[] = {
        {u"/opt/zel/lib/VessoryModule.so", u"VessoryModule.so"},
        {u"C:\\Program Files\\Zel\\VessoryModule.dll", u"VessoryModule.dll"},
        {u"/mixed\\sep/Lib.so", u"Lib.so"},
        {u"/mixed/sep\\Lib.so", u"Lib.so"},
        {u"Plain.so", u"Plain.so"},
        {u"/ends/with/", u""},
        {u"", u""},
        {u"/" + std::u16string(258, u'x'), std::u16string(258, u'x')},
        // 260 characters do not fit a MAX_PATH buffer with their terminator.
        {u"/" + std::u16string(259, u'x'), u""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Message::senderFromModulePath(c.path), c.sender);
    }
}

TEST(MessageTest, TotalSizeThatDoesNotFitIsRefused) {
    EXPECT_EQ(Message::totalSizeFor(0, 0, 0), 114u);
    // most is the largest unit count whose total still fits a DWORD. One unit more must be
    // refused, and a size_t-max count must be refused without wrapping.
    const size_t most = (std::numeric_limits<DWORD>::max() - 114) / 2;
    EXPECT_EQ(Message::totalSizeFor(most, 0, 0), static_cast<DWORD>(2 * most + 114));
    EXPECT_FALSE(Message::totalSizeFor(most, 1, 0));
    EXPECT_FALSE(Message::totalSizeFor(std::numeric_limits<size_t>::max(), 1, 1));
}

}  // namespace
