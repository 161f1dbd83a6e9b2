/*
 * Tests for reading the originator stamp from a message header and for the rules that judge it.
 * StampedHeader starts from makeMessageHeaderTemplate and writes a bus name, a uid and pid, and a
 * session the way the tests expect the bus to. readMessageOriginator parses those fields back out.
 * isTrustedOriginator, acceptOriginator and refuseOriginator are then checked against uid, pid,
 * session and expected-sender rules, both on a Message and on a MessageOriginator held apart from
 * it. A header taken straight from the template counts as unstamped and is refused by every rule.
 */
#include "framework/bus/MessageOriginator.h"

#include <gtest/gtest.h>

#include <cstring>

#include <processthreadsapi.h>
#include <zelidentity.h>

namespace {

using namespace Ostrand;

// The name's characters are copied without a terminator. uid and pid go in the first two of three
// DWORDs in originatorExtra, with the third left at zero.
MessageHeader StampedHeader(const char* busName, DWORD uid, DWORD pid, DWORD session) {
    MessageHeader header = makeMessageHeaderTemplate();
    std::memcpy(header.originatorAddress, busName, std::strlen(busName));
    const DWORD extra[3] = {uid, pid, 0};
    std::memcpy(header.originatorExtra, extra, sizeof extra);
    header.sessionId = session;
    return header;
}

TEST(MessageOriginatorTest, ReadsTheStampedNameUidPidAndSession) {
    const auto originator = readMessageOriginator(StampedHeader(":1.42", 1000, 4321, 3));
    EXPECT_EQ(originator.busName, ":1.42");
    EXPECT_EQ(originator.uid, 1000u);
    EXPECT_EQ(originator.pid, 4321u);
    EXPECT_EQ(originator.sessionId, 3u);
}

// The 24-character name fills originatorAddress exactly, so the reader has to stop at the field's
// end rather than at a terminator. StampedHeader("") copies no name bytes first.
TEST(MessageOriginatorTest, ANameFillingTheWholeFieldIsReadWithoutATerminator) {
    const std::string full(24, 'x');
    MessageHeader header = StampedHeader("", 0, 0, 0);
    std::memcpy(header.originatorAddress, full.data(), full.size());
    EXPECT_EQ(readMessageOriginator(header).busName, full);
}

// isTrustedOriginator accepts a sender uid of 0 from any process, or a sender whose uid equals the
// own uid. Anything else is refused, including user 1000 when the process itself runs as 0.
TEST(MessageOriginatorTest, TrustsRootAndTheOwnUserOnly) {
    struct Case {
        DWORD senderUid;
        DWORD ownUid;
        bool trusted;
    };
    const Case cases[] = {
        {0, 0, true},     {0, 1000, true},           {1000, 1000, true}, {1001, 1000, false},
        {1000, 0, false}, {0xFFFFFFFF, 1000, false}, {65534, 0, false},
    };
    for (const Case& c : cases) {
        // Only uid is set; the rule reads no other field here.
        MessageOriginator originator;
        originator.uid = c.senderUid;
        EXPECT_EQ(isTrustedOriginator(originator, c.ownUid), c.trusted)
            << "sender " << c.senderUid << " own " << c.ownUid;
    }
}

// The one-argument overload compares the header's uid against ZelGetCurrentUserId rather than
// taking the own uid from the caller.
TEST(MessageOriginatorTest, AMessageIsJudgedAgainstThisProcesssUser) {
    const DWORD own = ZelGetCurrentUserId();
    // other must differ from own and must not be 0, because 0 would pass as root.
    const DWORD other = own == 0 ? 65534 : own + 1;
    auto fromOther = Message::create(u"n", u"s", u"{}");
    fromOther->getHeader() = StampedHeader(":1.7", other, 77, 0);
    auto fromOwn = Message::create(u"n", u"s", u"{}");
    fromOwn->getHeader() = StampedHeader(":1.8", own, 78, 0);
    EXPECT_FALSE(isTrustedOriginator(*fromOther));
    EXPECT_TRUE(isTrustedOriginator(*fromOwn));
}

TEST(MessageOriginatorTest, AMessageWithoutTheBussStampIsForeignUnderEveryRule) {
    // An unstamped header reads as uid 0, which would pass for root.
    const DWORD own = ZelGetCurrentUserId();
    const DWORD other = own == 0 ? 65534 : own + 1;
    // thisProcessOnly compares the stamped pid with this process's pid.
    const DWORD pid = GetCurrentProcessId();
    const MessageHeader unstamped = makeMessageHeaderTemplate();
    // uid 0 passes the default rule, but pid+1 fails thisProcessOnly.
    const MessageHeader rootElsewhere = StampedHeader(":1.3", 0, pid + 1, 0);
    const MessageHeader ownProcess = StampedHeader(":1.4", own, pid, 0);
    const MessageHeader otherInSession5 = StampedHeader(":1.5", other, 4000, 5);
    // A default rule accepts what isTrustedOriginator accepts. For example, root elsewhere is
    // accepted and another user is refused.
    OriginatorRule anyTrusted;
    OriginatorRule thisProcess;
    thisProcess.thisProcessOnly = true;
    OriginatorRule session5;
    // alsoSession admits, in addition, any sender stamped with session 5, even another user.
    session5.alsoSession = 5;
    OriginatorRule noSession;
    // The same sender in session 5 is refused under a rule naming a different session.
    noSession.alsoSession = 0xFFFFFFFF;
    const MessageHeader started = StampedHeader(":1.6", other, 4100, 5);
    const MessageHeader startedAsRoot = StampedHeader(":1.9", 0, 4100, 5);
    const MessageHeader otherPidSameUser = StampedHeader(":1.10", other, 4101, 5);
    OriginatorRule onlyStarted;
    // onlySender requires both pid and uid to match. It overrides the root and own-process
    // acceptance, so rootElsewhere and ownProcess are refused.
    onlyStarted.onlySender = ExpectedSender{4100, other};
    onlyStarted.alsoSession = 5;  // the exact sender wins over the session
    OriginatorRule nobodyExpected;
    // An expected sender of pid 0 and uid 0 admits none of these headers, not even the unstamped
    // one.
    nobodyExpected.onlySender = ExpectedSender{0, 0};
    struct Case {
        const char* name;
        const MessageHeader* header;
        const OriginatorRule* rule;
        bool accepted;
    } cases[] = {
        {"unstamped, trusted rule", &unstamped, &anyTrusted, false},
        {"unstamped, this process", &unstamped, &thisProcess, false},
        {"unstamped, session rule", &unstamped, &session5, false},
        {"root elsewhere, trusted rule", &rootElsewhere, &anyTrusted, true},
        {"root elsewhere, this process", &rootElsewhere, &thisProcess, false},
        {"own process, this process", &ownProcess, &thisProcess, true},
        {"other user, trusted rule", &otherInSession5, &anyTrusted, false},
        {"other user in the session", &otherInSession5, &session5, true},
        {"other user, no session", &otherInSession5, &noSession, false},
        {"the expected pid and uid", &started, &onlyStarted, true},
        {"the expected pid as another uid", &startedAsRoot, &onlyStarted, false},
        {"the expected uid from another pid", &otherPidSameUser, &onlyStarted, false},
        {"root, not the expected sender", &rootElsewhere, &onlyStarted, false},
        {"own process, not the expected sender", &ownProcess, &onlyStarted, false},
        {"unstamped, an expected sender of pid 0", &unstamped, &nobodyExpected, false},
        {"root elsewhere, an expected sender of pid 0", &rootElsewhere, &nobodyExpected, false},
    };
    // A fresh message per case takes the header by copy. refuseOriginator must always return the
    // opposite of acceptOriginator for the same rule.
    for (const Case& c : cases) {
        auto message = Message::create(u"n", u"s", u"{}");
        message->getHeader() = *c.header;
        EXPECT_EQ(acceptOriginator(*message, *c.rule), c.accepted) << c.name;
        EXPECT_EQ(refuseOriginator(u"test", *message, *c.rule), !c.accepted) << c.name;
    }
    // The rule judges a held originator as it judges the message.
    EXPECT_TRUE(acceptOriginator(readMessageOriginator(started), onlyStarted));
    // uid 0 does not rescue a sender whose uid differs from the expected one.
    EXPECT_FALSE(acceptOriginator(readMessageOriginator(startedAsRoot), onlyStarted));
    // Message::create leaves the template header, so the one-argument check refuses it even though
    // its uid reads as root.
    auto unstampedMessage = Message::create(u"n", u"s", u"{}");
    EXPECT_FALSE(isTrustedOriginator(*unstampedMessage));
}

}  // namespace
