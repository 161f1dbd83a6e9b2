// A process's program path, and token membership of well-known SIDs.
#include <gtest/gtest.h>

#include <grp.h>
#include <unistd.h>

#include <string>

#include <windows.h>

#include "support/ForkedProcess.h"

namespace {

// Reads the /proc/self/exe link into a zeroed buffer one byte short of its size, so the text stays
// terminated. A failed readlink returns -1, which gives an empty string. Each byte is widened to
// one char16_t, so the result matches the API's answer only for ASCII paths.
std::u16string OwnProgram() {
    char target[4096] = {};
    const ssize_t length = ::readlink("/proc/self/exe", target, sizeof(target) - 1);
    return std::u16string(target, target + (length > 0 ? length : 0));
}

TEST(QueryFullProcessImageNameTest, GivesTheProgramAndRefusesShortBuffers) {
    WCHAR path[4096];
    DWORD size = 4096;
    ASSERT_TRUE(QueryFullProcessImageNameW(GetCurrentProcess(), 0, path, &size));
    EXPECT_EQ(std::u16string(path), OwnProgram());
    // On success the size is rewritten to the length in characters, without the terminator, so it
    // equals the path's length.
    EXPECT_EQ(size, OwnProgram().size());

    // Exactly the length without room for the terminator is short.
    DWORD shortSize = static_cast<DWORD>(OwnProgram().size());
    EXPECT_FALSE(QueryFullProcessImageNameW(GetCurrentProcess(), 0, path, &shortSize));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

    // PROCESS_NAME_NATIVE is refused rather than answered in another form. A null buffer is an
    // invalid parameter even when the size is large.
    EXPECT_FALSE(QueryFullProcessImageNameW(GetCurrentProcess(), PROCESS_NAME_NATIVE, path, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    EXPECT_FALSE(QueryFullProcessImageNameW(GetCurrentProcess(), 0, nullptr, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(QueryFullProcessImageNameTest, AnotherUsersProgramIsAccessDenied) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to become another user";
    }
    // The child drops its supplementary groups, then sets gid and then uid to 65534; after setuid
    // it could no longer change groups. Exit 10 means the switch failed and 11 means OpenProcess
    // failed, so a pass shows that the open succeeds and only the name query is denied.
    const DWORD rootsPid = static_cast<DWORD>(::getpid());
    zeltest::ForkedProcess other([rootsPid](zeltest::ForkedProcess&) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
            return 10;
        }
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, rootsPid);
        if (process == nullptr) {
            return 11;
        }
        WCHAR path[4096];
        DWORD size = 4096;
        const BOOL ok = QueryFullProcessImageNameW(process, 0, path, &size);
        const DWORD error = GetLastError();
        CloseHandle(process);
        return !ok && error == ERROR_ACCESS_DENIED ? 0 : 1;
    });
    EXPECT_EQ(other.Join(), 0);
}

TEST(CheckTokenMembershipTest, RootIsLocalSystemAndUsersAreNot) {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID system = nullptr;
    ASSERT_TRUE(
        AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system));
    // The value 7 is neither TRUE nor FALSE, so the check proves the call wrote the flag.
    BOOL member = 7;
    ASSERT_TRUE(CheckTokenMembership(nullptr, system, &member));
    EXPECT_EQ(member, ::geteuid() == 0 ? TRUE : FALSE);

    if (::geteuid() == 0) {
        zeltest::ForkedProcess user([system](zeltest::ForkedProcess&) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
                return 10;
            }
            // Starts as TRUE so that a call leaving the flag unwritten fails the check.
            BOOL isMember = TRUE;
            return CheckTokenMembership(nullptr, system, &isMember) && !isMember ? 0 : 1;
        });
        EXPECT_EQ(user.Join(), 0);
    }

    // A primary token cannot be asked, as on Windows.
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &token));
    EXPECT_FALSE(CheckTokenMembership(token, system, &member));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_IMPERSONATION_TOKEN));
    CloseHandle(token);
    // Two bytes are shorter than any valid SID, so the call must reject them with
    // ERROR_INVALID_SID.
    BYTE broken[2] = {9, 9};
    EXPECT_FALSE(CheckTokenMembership(nullptr, broken, &member));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SID));
    // Freed last because both the child's check and the primary-token check above use this SID.
    FreeSid(system);
}

}  // namespace
