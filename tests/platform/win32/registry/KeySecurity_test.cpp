// Key security against the calling process's Linux user: these tests run part of their work
// in a child process for the unprivileged user "nobody" (they need root to make one), on both
// paths into the registry: through the machine's service, which serves the child as the user
// it is, and in the process itself, where the same checks run for that user.
#include <gtest/gtest.h>

#include "platform/win32/registry/RegistryPaths.h"
#include "platform/win32/registry/RegistryTestSupport.h"
#include "support/OtherUser.h"
#include "security/Descriptor.h"

namespace {

using regtest::Create;
using regtest::Key;
using regtest::Open;

class KeySecurityTest : public regtest::PathTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to run a child as another user";
        }
        PathTest::SetUp();
    }
};

// Child-side check: the exit code names the first expectation that failed.
#define CHILD_EXPECT(cond, code) \
    if (!(cond))                 \
    return code

TEST_P(KeySecurityTest, OtherUsersReadTheMachineButDoNotWriteIt) {
    Key key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Quillon\\ZEL", key), 0);
    ASSERT_EQ(regtest::SetDword(key.get(), u"Version", 7), 0);
    int status = RunAsOtherUser([] {
        Key read;
        CHILD_EXPECT(Open(HKEY_LOCAL_MACHINE, u"Software\\Quillon\\ZEL", read, KEY_READ) == 0, 1);
        CHILD_EXPECT(regtest::Query(read.get(), u"Version").data.size() == 4, 2);
        Key write;
        CHILD_EXPECT(Open(HKEY_LOCAL_MACHINE, u"Software\\Quillon\\ZEL", write, KEY_WRITE) ==
                         ERROR_ACCESS_DENIED,
                     3);
        CHILD_EXPECT(Create(HKEY_LOCAL_MACHINE, u"Software\\Quillon\\ZEL\\New", write) ==
                         ERROR_ACCESS_DENIED,
                     4);
        CHILD_EXPECT(
            RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\Quillon\\ZEL") == ERROR_ACCESS_DENIED, 5);
        CHILD_EXPECT(SHDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\Quillon") == ERROR_ACCESS_DENIED,
                     6);
        // The user's own hive is theirs.
        Key mine;
        CHILD_EXPECT(Create(HKEY_CURRENT_USER, u"Software\\Mine", mine) == 0, 7);
        CHILD_EXPECT(regtest::SetDword(mine.get(), u"v", 1) == 0, 8);
        return 0;
    });
    EXPECT_EQ(status, 0);
    Key check;
    EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, u"Software\\Quillon\\ZEL\\New", check),
              ERROR_FILE_NOT_FOUND);
    // Root's own hive is not the other user's.
    Key rootsOwn;
    EXPECT_EQ(Open(HKEY_CURRENT_USER, u"Software\\Mine", rootsOwn), ERROR_FILE_NOT_FOUND);
}

TEST_P(KeySecurityTest, SecurityIsStoredPerKeyAndGrantsWhatItSays) {
    Key open;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Open", open), 0);
    Key closed;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Closed", closed), 0);

    // Everyone may write "Open"; nobody but the machine's administrators may even read "Closed".
    auto openSd = win32::security::SerializeSelfRelative(
        win32::security::MachineDefaultDescriptor(KEY_ALL_ACCESS, KEY_ALL_ACCESS));
    ASSERT_EQ(RegSetKeySecurity(open.get(), DACL_SECURITY_INFORMATION, openSd.data()), 0);
    auto closedSd = win32::security::SerializeSelfRelative(
        win32::security::MachineDefaultDescriptor(KEY_ALL_ACCESS, 0));
    ASSERT_EQ(RegSetKeySecurity(closed.get(), DACL_SECURITY_INFORMATION, closedSd.data()), 0);

    // Asking for the DACL gives the DACL alone.
    auto daclOnly = win32::security::SerializeSelfRelative(
        win32::security::MachineDefaultDescriptor(KEY_ALL_ACCESS, KEY_ALL_ACCESS),
        DACL_SECURITY_INFORMATION);
    DWORD size = 4;
    BYTE tiny[4];
    EXPECT_EQ(RegGetKeySecurity(open.get(), DACL_SECURITY_INFORMATION, tiny, &size),
              ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, daclOnly.size());
    std::vector<BYTE> stored(size);
    ASSERT_EQ(RegGetKeySecurity(open.get(), DACL_SECURITY_INFORMATION, stored.data(), &size), 0);
    EXPECT_EQ(stored, daclOnly);
    Key noControl;
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"Software\\Open", noControl, KEY_QUERY_VALUE), 0);
    EXPECT_EQ(RegGetKeySecurity(noControl.get(), DACL_SECURITY_INFORMATION, stored.data(), &size),
              ERROR_ACCESS_DENIED);

    int status = RunAsOtherUser([] {
        Key k;
        CHILD_EXPECT(Open(HKEY_LOCAL_MACHINE, u"Software\\Open", k, KEY_ALL_ACCESS) == 0, 1);
        CHILD_EXPECT(regtest::SetDword(k.get(), u"written", 1) == 0, 2);
        Key sub;
        CHILD_EXPECT(Create(k.get(), u"Sub\\Deeper", sub) == 0, 3);  // inherits the open entries
        CHILD_EXPECT(
            Open(HKEY_LOCAL_MACHINE, u"Software\\Closed", k, KEY_READ) == ERROR_ACCESS_DENIED, 4);
        return 0;
    });
    EXPECT_EQ(status, 0);
    Key deeper;
    EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, u"Software\\Open\\Sub\\Deeper", deeper, KEY_READ), 0);
}

INSTANTIATE_TEST_SUITE_P(Paths, KeySecurityTest,
                         ::testing::Values(regtest::Path::Direct, regtest::Path::Service),
                         regtest::PathName);

}  // namespace
