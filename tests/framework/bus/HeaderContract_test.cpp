// The bus library is an outside party: its header and the system's own definition of the
// 108-byte message header are kept apart on purpose. This test includes both and compares every
// constant and every field's place, so the two cannot drift apart unnoticed. So too for the
// other contracts with one definition on each side: the platform's interface version, the rule
// by which a user is trusted, and the messaging statuses whose texts the tools print.
#include <gtest/gtest.h>

#include <cstddef>

#include <zelidentity.h>

#include "Brantock.h"
#include "Tidewire.h"
#include "framework/InterfaceVersion.h"
#include "framework/ModuleStatus.h"
#include "framework/bus/MessageHeader.h"
#include "framework/bus/MessageOriginator.h"
#include "messaging/MessagingStatus.h"
#include "zeltool/CodeText.h"

namespace {

using Ostrand::MessageHeader;

TEST(HeaderContractTest, TheSystemsHeaderHasTheBusLibrarysLayout) {
    static_assert(sizeof(MessageHeader) == sizeof(TidewireMessageHeader));
    static_assert(sizeof(MessageHeader) == TIDEWIRE_HEADER_SIZE);
#define ZEL_SAME_FIELD(field)                                                                \
    static_assert(offsetof(MessageHeader, field) == offsetof(TidewireMessageHeader, field)); \
    static_assert(sizeof(MessageHeader::field) == sizeof(TidewireMessageHeader::field))
    ZEL_SAME_FIELD(headerType);
    ZEL_SAME_FIELD(totalSize);
    ZEL_SAME_FIELD(flags);
    ZEL_SAME_FIELD(version);
    ZEL_SAME_FIELD(originatorAddress);
    ZEL_SAME_FIELD(addresseeAddress);
    ZEL_SAME_FIELD(originatorExtra);
    ZEL_SAME_FIELD(addresseeExtra);
    ZEL_SAME_FIELD(messageId);
    ZEL_SAME_FIELD(inReplyToId);
    ZEL_SAME_FIELD(extensionType);
    ZEL_SAME_FIELD(extensionLength);
    ZEL_SAME_FIELD(sessionId);
#undef ZEL_SAME_FIELD
    SUCCEED();
}

TEST(HeaderContractTest, EveryConstantHasTheBusLibrarysValue) {
    EXPECT_EQ(Ostrand::MESSAGE_FLAG_REPLY, DWORD(TIDEWIRE_FLAG_REPLY));
    EXPECT_EQ(Ostrand::MESSAGE_FLAG_REPLY_REQUESTED, DWORD(TIDEWIRE_FLAG_REPLY_REQUESTED));
    EXPECT_EQ(Ostrand::MESSAGE_FLAG_NO_NON_REPLY_COPY, DWORD(TIDEWIRE_FLAG_NO_NON_REPLY_COPY));
    EXPECT_EQ(Ostrand::MESSAGE_FLAG_NON_REPLY_COPY_PUBLISHED, DWORD(TIDEWIRE_FLAG_NON_REPLY_COPY));
    EXPECT_EQ(Ostrand::MESSAGE_HEADER_VERSION, WORD(TIDEWIRE_HEADER_VERSION));
    EXPECT_EQ(Ostrand::MESSAGE_HEADER_V1_SIZE, size_t(TIDEWIRE_HEADER_V1_SIZE));
    EXPECT_EQ(Ostrand::MESSAGE_SESSION_EXTENSION_TYPE, WORD(TIDEWIRE_SESSION_EXTENSION_TYPE));
    EXPECT_EQ(sizeof(Ostrand::MessageSessionExtension), size_t(TIDEWIRE_SESSION_EXTENSION_LENGTH));
}

TEST(HeaderContractTest, TheBusLibrarysStatusesAreTheModuleStatuses) {
    EXPECT_EQ(DWORD(MODULE_STATUS_SUCCESS), DWORD(TIDEWIRE_STATUS_SUCCESS));
    EXPECT_EQ(DWORD(MODULE_STATUS_UNSUCCESSFUL), DWORD(TIDEWIRE_STATUS_UNSUCCESSFUL));
    EXPECT_EQ(DWORD(MODULE_STATUS_INVALID_HANDLE), DWORD(TIDEWIRE_STATUS_INVALID_HANDLE));
    EXPECT_EQ(DWORD(MODULE_STATUS_INVALID_PARAMETER), DWORD(TIDEWIRE_STATUS_INVALID_PARAMETER));
    EXPECT_EQ(DWORD(MODULE_STATUS_NO_MEMORY), DWORD(TIDEWIRE_STATUS_NO_MEMORY));
    EXPECT_EQ(DWORD(MODULE_STATUS_TIMEOUT), DWORD(TIDEWIRE_STATUS_TIMEOUT));
    EXPECT_EQ(DWORD(MODULE_STATUS_UNKNOWN_EXCEPTION), DWORD(TIDEWIRE_STATUS_UNKNOWN_EXCEPTION));
    EXPECT_EQ(DWORD(MODULE_STATUS_APP_SERVICE_UNAUTHORIZED), DWORD(TIDEWIRE_STATUS_UNAUTHORIZED));
}

TEST(HeaderContractTest, TheSystemBindsThePlatformAtItsInterfaceVersion) {
    static_assert(Ostrand::PLATFORM_INTERFACE_VERSION == TIDEWIRE_INTERFACE_VERSION);
    static_assert(Ostrand::PLATFORM_INTERFACE_VERSION == BRANTOCK_MODULE_INTERFACE_VERSION);
    static_assert(Ostrand::PLATFORM_INTERFACE_VERSION == BRANTOCK_HOST_INTERFACE_VERSION);
    SUCCEED();
}

// Root and the judging process's own user are trusted, nobody else; the system's originator
// check judges by the same rule the platform's bus and shares do.
TEST(HeaderContractTest, OnlyRootAndTheOwnUserAreTrusted) {
    const struct {
        DWORD uid;
        DWORD ownUid;
        bool trusted;
    } cases[] = {
        {0, 1000, true},            // root
        {1000, 1000, true},         // the own user
        {0, 0, true},               // root judged by root
        {1001, 1000, false},        // another user
        {1000, 0, false},           // a user judged by root
        {0xFFFFFFFF, 1000, false},  // the kernel's "no user"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.uid << " judged by " << c.ownUid);
        EXPECT_EQ(ZelIsTrustedUser(c.uid, c.ownUid), c.trusted);
        Ostrand::MessageOriginator originator;
        originator.uid = c.uid;
        originator.pid = 42;
        EXPECT_EQ(Ostrand::isTrustedOriginator(originator, c.ownUid), c.trusted);
    }
}

// The tools print a text for every messaging status, from a table of the platform's own.
TEST(HeaderContractTest, EveryMessagingStatusHasTheToolsText) {
    for (const uint32_t status : Messaging::kEveryStatus) {
        EXPECT_NE(zeltool::CodeMeaning(zeltool::CodeKind::MessagingResult, status), "") << status;
    }
}

}  // namespace
