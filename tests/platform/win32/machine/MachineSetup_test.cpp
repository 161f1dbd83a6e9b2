#include "machine/MachineSetup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/win32/registry/RegistryTestSupport.h"
#include "zelmachine.h"

namespace {

class MachineSetupTest : public zeltest::MachineTest {};

TEST_F(MachineSetupTest, CreatesTheKeyFileForRootOnlyAndKeepsAnExistingOne) {
    EXPECT_EQ(win32::ReadScramblerKey(ZEL_SCRAMBLER_KEY_REGISTRY).error,
              static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    ASSERT_EQ(ZelSetUpMachine(), 0u);
    auto path = win32::ScramblerKeysPath();
    ASSERT_TRUE(path.ok());
    struct stat st {};
    ASSERT_EQ(::stat(path.value.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);

    char key[ZEL_SCRAMBLER_KEY_LENGTH];
    DWORD size = sizeof key;
    ASSERT_EQ(ZelGetScramblerKey(ZEL_SCRAMBLER_KEY_INI, key, &size), 0u);
    EXPECT_EQ(std::string(key, size), "{0D8E4B71-3C25-4F9A-B6E2-71A9F05C3D14}");
    // The automation settings' key is a fourth text of its own.
    size = sizeof key;
    ASSERT_EQ(ZelGetScramblerKey(ZEL_SCRAMBLER_KEY_AUTOMATION, key, &size), 0u);
    EXPECT_EQ(std::string(key, size), "{C36BE93A-132E-4843-861D-61AADC4BE2E4}");
    size = 10;
    EXPECT_EQ(ZelGetScramblerKey(ZEL_SCRAMBLER_KEY_INI, key, &size),
              static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(size, 38u);
    EXPECT_EQ(ZelGetScramblerKey(9, key, &size), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // A machine keeps the keys it was given; set-up does not reset them.
    std::ofstream(path.value)
        << "RegistryValueKey={AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}\nIniValueKey=short\n";
    ASSERT_EQ(ZelSetUpMachine(), 0u);
    EXPECT_EQ(win32::ReadScramblerKey(ZEL_SCRAMBLER_KEY_REGISTRY).value,
              "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}");
    EXPECT_EQ(win32::ReadScramblerKey(ZEL_SCRAMBLER_KEY_INI).error,
              static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_EQ(win32::ReadScramblerKey(ZEL_SCRAMBLER_KEY_DEFAULT).error,
              static_cast<DWORD>(ERROR_INVALID_DATA));
}

TEST_F(MachineSetupTest, ServiceKeysAreARootOnlySettingThatSetUpKeeps) {
    char key[ZEL_SERVICE_SHARED_KEY_LENGTH];
    DWORD size = sizeof key;
    EXPECT_EQ(ZelGetServiceKey(ZEL_SERVICE_KEY_APPLICATION, key, &size),
              static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root sets a machine up";
    }
    ASSERT_EQ(ZelSetUpMachine(), 0u);
    auto path = win32::ServiceKeysPath();
    ASSERT_TRUE(path.ok());
    struct stat st {};
    ASSERT_EQ(::stat(path.value.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    size = sizeof key;
    ASSERT_EQ(ZelGetServiceKey(ZEL_SERVICE_KEY_APPLICATION, key, &size), 0u);
    EXPECT_EQ(size, 35u);
    size = sizeof key;
    ASSERT_EQ(ZelGetServiceKey(ZEL_SERVICE_KEY_SHARED, key, &size), 0u);
    EXPECT_EQ(size, 44u);
    size = 10;
    EXPECT_EQ(ZelGetServiceKey(ZEL_SERVICE_KEY_SHARED, key, &size),
              static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(ZelGetServiceKey(7, key, &size), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // The file is checked line by line: a key of the wrong form is refused, not used.
    struct Case {
        const char* line;
        DWORD which;
        DWORD expected;
    } cases[] = {
        {"ServiceAppKey=0123456789ABCDEF0123456789ABCDEFXYZ", ZEL_SERVICE_KEY_APPLICATION, 0},
        {"ServiceAppKey=0123456789abcdef0123456789ABCDEFXYZ", ZEL_SERVICE_KEY_APPLICATION,
         ERROR_INVALID_DATA},
        {"ServiceAppKey=0123456789ABCDEF0123456789ABCDEFXY1", ZEL_SERVICE_KEY_APPLICATION,
         ERROR_INVALID_DATA},
        {"ServiceAppKey=0123456789ABCDEF0123456789ABCDEFXYZW", ZEL_SERVICE_KEY_APPLICATION,
         ERROR_INVALID_DATA},
        {"ServiceSharedKey=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA+/=", ZEL_SERVICE_KEY_SHARED,
         0},
        {"ServiceSharedKey=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", ZEL_SERVICE_KEY_SHARED,
         ERROR_INVALID_DATA},
        {"ServiceSharedKey=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA-_=", ZEL_SERVICE_KEY_SHARED,
         ERROR_INVALID_DATA},
        {"Other=1", ZEL_SERVICE_KEY_SHARED, ERROR_INVALID_DATA},
    };
    for (const auto& c : cases) {
        std::ofstream(path.value, std::ios::trunc) << c.line << "\r\n";
        size = sizeof key;
        EXPECT_EQ(ZelGetServiceKey(c.which, key, &size), c.expected) << c.line;
    }
    // Set-up keeps the machine's own keys.
    ASSERT_EQ(ZelSetUpMachine(), 0u);
    size = sizeof key;
    EXPECT_EQ(ZelGetServiceKey(ZEL_SERVICE_KEY_APPLICATION, key, &size),
              static_cast<DWORD>(ERROR_INVALID_DATA));
}

TEST_F(MachineSetupTest, OtherUsersCannotReadTheKeys) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a child as another user";
    }
    ASSERT_EQ(ZelSetUpMachine(), 0u);
    int status = regtest::RunAsNobody(root(), [] {
        char key[ZEL_SCRAMBLER_KEY_LENGTH];
        DWORD size = sizeof key;
        if (ZelGetScramblerKey(ZEL_SCRAMBLER_KEY_REGISTRY, key, &size) != ERROR_ACCESS_DENIED)
            return 1;
        char serviceKey[ZEL_SERVICE_SHARED_KEY_LENGTH];
        size = sizeof serviceKey;
        if (ZelGetServiceKey(ZEL_SERVICE_KEY_SHARED, serviceKey, &size) != ERROR_ACCESS_DENIED)
            return 3;
        // The registry itself stays usable for them.
        regtest::Key k;
        if (regtest::Open(HKEY_LOCAL_MACHINE, u"Software", k, KEY_READ) != 0)
            return 2;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
