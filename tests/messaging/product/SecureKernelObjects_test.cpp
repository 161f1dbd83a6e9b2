/*
 * Checks the helpers that build kernel objects under a restricted security descriptor. The first
 * test takes apart the descriptor that CreateSecurityDescriptor fills in, entry by entry. The
 * machine tests show that CreateSecureEvent and CreateSecureMutex tell a new named object from an
 * existing one both by their status output and by their log line. A last test, run only as root,
 * shows that another user can neither create nor open root's objects.
 */
#include "messaging/product/SecureKernelObjects.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/LogCapture.h"
#include "support/MachineRootFixture.h"
#include "support/OtherUser.h"

namespace {

using ETWLogging::LevelError;
using ETWLogging::LevelInformation;
using ETWLogging::LevelNormal;
using Messaging::Utilities::CreateSecureEvent;
using Messaging::Utilities::CreateSecureMutex;
using Messaging::Utilities::kAbortEventName;

constexpr char16_t kMutexName[] = u"Global\\{DB9A9265-20CC-4D2F-8877-63F30F6763A9}";

// The SID of an allowed entry of the list, as its authority and sub-authorities.
std::vector<DWORD> SidOf(const ACCESS_ALLOWED_ACE* ace) {
    const auto* sid = reinterpret_cast<const SID*>(&ace->SidStart);
    // The authority is stored big-endian, so Value[5] is its lowest byte and the higher bytes are
    // not compared.
    std::vector<DWORD> parts = {sid->IdentifierAuthority.Value[5]};
    for (BYTE i = 0; i < sid->SubAuthorityCount; ++i) {
        parts.push_back(sid->SubAuthority[i]);
    }
    return parts;
}

TEST(SecurityDescriptorTest, GrantsSystemAndAdministratorsOnly) {
    SECURITY_ATTRIBUTES attributes{};
    // This is set TRUE first so that the check below proves CreateSecurityDescriptor overwrites it
    // with FALSE.
    attributes.bInheritHandle = TRUE;
    SECURITY_DESCRIPTOR descriptor{};
    // The holder owns the ACL that the descriptor points to, so it must outlive every use of the
    // descriptor; Reset frees it and clears the pointer.
    Messaging::Utilities::NotQuiteNullDacl holder;
    ASSERT_EQ(0u, Messaging::Utilities::CreateSecurityDescriptor(attributes, descriptor, holder));
    EXPECT_EQ(24u, attributes.nLength);
    EXPECT_FALSE(attributes.bInheritHandle);
    EXPECT_EQ(&descriptor, attributes.lpSecurityDescriptor);

    // Both flags start at the opposite of the expected result, so the checks prove
    // GetSecurityDescriptorDacl wrote them.
    BOOL present = FALSE;
    BOOL defaulted = TRUE;
    PACL acl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(&descriptor, &present, &acl, &defaulted));
    EXPECT_TRUE(present);
    EXPECT_FALSE(defaulted);
    // The DACL is the holder's own ACL, not a copy of it.
    ASSERT_EQ(holder.Acl(), acl);
    ASSERT_EQ(2, acl->AceCount);
    EXPECT_EQ(ACL_REVISION, acl->AclRevision);
    // The entries are in list order, each written as authority then sub-authorities: the first is
    // 5-18, the second 5-32-544.
    const std::vector<std::vector<DWORD>> expected = {{5, 18}, {5, 32, 544}};
    for (DWORD i = 0; i < 2; ++i) {
        LPVOID entry = nullptr;
        ASSERT_TRUE(GetAce(acl, i, &entry));
        const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        EXPECT_EQ(ACCESS_ALLOWED_ACE_TYPE, ace->Header.AceType);  // no deny entry, no world
        EXPECT_EQ(DWORD(GENERIC_ALL), ace->Mask);
        EXPECT_EQ(expected[i], SidOf(ace));
    }

    holder.Reset();
    EXPECT_EQ(nullptr, holder.Acl());
}

class SecureObjectsTest : public zeltest::MachineTest {};

TEST_F(SecureObjectsTest, EventIsCreatedOnceAndThenOpened) {
    ETWLogging::testing::LogCapture log;
    HANDLE first = nullptr;
    // The status starts at 99 so the check below proves the call wrote 0 for a new event.
    DWORD status = 99;
    ASSERT_EQ(0u, CreateSecureEvent(kAbortEventName, first, &status));
    EXPECT_EQ(0u, status);
    EXPECT_TRUE(log.Contains(LevelInformation,
                             std::u16string(kAbortEventName) + u" Event created successfully"));
    // A new event starts unsignalled: a wait with no timeout returns WAIT_TIMEOUT.
    EXPECT_EQ(DWORD(WAIT_TIMEOUT), WaitForSingleObject(first, 0));

    HANDLE second = nullptr;
    ASSERT_EQ(0u, CreateSecureEvent(kAbortEventName, second, &status));
    // Opening an existing event still returns 0; only the status (1631) and the log line tell it
    // apart from creating one.
    EXPECT_EQ(1631u, status);
    EXPECT_TRUE(log.Contains(LevelInformation,
                             std::u16string(kAbortEventName) + u" Event Opened successfully"));
    // One event: signalled through the opened handle, seen through the first; manual reset.
    ASSERT_TRUE(SetEvent(second));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(first, 0));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(first, 0));

    HANDLE third = nullptr;
    ASSERT_EQ(0u, CreateSecureEvent(kAbortEventName, third));  // the status is optional
    // All three handles must be closed before the object goes away, which the re-creation below
    // relies on.
    CloseHandle(third);
    CloseHandle(second);
    CloseHandle(first);

    // Once every handle is closed the event is gone: the next one is new again.
    ASSERT_EQ(0u, CreateSecureEvent(kAbortEventName, first, &status));
    EXPECT_EQ(0u, status);
    EXPECT_EQ(DWORD(WAIT_TIMEOUT), WaitForSingleObject(first, 0));
    CloseHandle(first);
}

TEST_F(SecureObjectsTest, MutexIsCreatedOnceAndThenOpened) {
    ETWLogging::testing::LogCapture log;
    HANDLE first = nullptr;
    DWORD status = 77;  // left as it is when the mutex is new
    ASSERT_EQ(0u, CreateSecureMutex(kMutexName, false, first, status, false,
                                    SYNCHRONIZE | MUTANT_QUERY_STATE));
    // Unlike the event, creating a mutex does not write the status.
    EXPECT_EQ(77u, status);
    // The created line is logged at LevelNormal with a trailing space, the opened one at
    // LevelInformation; Contains needs both to match exactly.
    EXPECT_TRUE(
        log.Contains(LevelNormal, std::u16string(kMutexName) + u" Mutex created successfully "));

    HANDLE second = nullptr;
    ASSERT_EQ(0u, CreateSecureMutex(kMutexName, false, second, status, false,
                                    SYNCHRONIZE | MUTANT_QUERY_STATE));
    EXPECT_EQ(1631u, status);
    EXPECT_TRUE(
        log.Contains(LevelInformation, std::u16string(kMutexName) + u" Mutex Opened successfully"));
    // No handle owns the mutex, so a wait with no timeout takes it; it is released before the
    // handles are closed.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(second, 0));
    ReleaseMutex(second);
    CloseHandle(second);
    CloseHandle(first);
}

TEST_F(SecureObjectsTest, NeitherCreatedNorOpenedGives110) {
    // Only root makes "Global\" objects, and root's are closed to other users.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    // Root creates both objects first, so the child finds them there and must open them rather
    // than create them.
    HANDLE event = nullptr;
    ASSERT_EQ(0u, CreateSecureEvent(kAbortEventName, event));
    HANDLE mutex = nullptr;
    DWORD status = 0;
    ASSERT_EQ(0u, CreateSecureMutex(kMutexName, false, mutex, status, false, SYNCHRONIZE));
    // Each failed check returns its own nonzero code, so a child result other than 0 names the
    // step that failed.
    const int child = zeltest::RunAsNobody(root(), [] {
        ETWLogging::testing::LogCapture log;
        HANDLE h = nullptr;
        DWORD s = 0;
        // On failure the handle must stay null, not merely the result be 110.
        if (CreateSecureEvent(kAbortEventName, h, &s) != 110 || h != nullptr) {
            return 1;
        }
        // The log line carries the error code of the failed open.
        if (!log.Contains(LevelError, u"Open event failed 5")) {
            return 2;
        }
        if (CreateSecureMutex(kMutexName, false, h, s, false, SYNCHRONIZE) != 110 ||
            s != ERROR_ACCESS_DENIED || !log.Contains(LevelError, u"Open mutex failed 5")) {
            return 3;
        }
        return 0;
    });
    EXPECT_EQ(0, child);
    // Root keeps its handles until the child is done, so the objects exist for the child's whole
    // run.
    CloseHandle(mutex);
    CloseHandle(event);
}

}  // namespace
