// The bus library is an outside party: its header and the system's own definition of the
// 108-byte message header are kept apart on purpose. This test includes both and compares every
// constant and every field's place, so the two cannot drift apart unnoticed.
#include <gtest/gtest.h>

#include <cstddef>

#include "Tidewire.h"
#include "framework/ModuleStatus.h"
#include "framework/bus/MessageHeader.h"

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

}  // namespace
