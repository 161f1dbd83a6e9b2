#include "machine/MachineSetup.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fstream>

#include "platform/win32/registry/RegistryTestSupport.h"
#include "support/OtherUser.h"
#include "support/RegistryService.h"
#include "zelmachine.h"

namespace {

class MachineSetupTest : public zeltest::MachineTest {};

TEST_F(MachineSetupTest, CreatesTheKeyFileReadableByAllAndKeepsAnExistingOne) {
    EXPECT_EQ(win32::ReadScramblerKey(ZEL_SCRAMBLER_KEY_REGISTRY).error,
              static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    ASSERT_EQ(ZelSetUpMachine(), 0u);
    auto path = win32::ScramblerKeysPath();
    ASSERT_TRUE(path.ok());
    struct stat st {};
    ASSERT_EQ(::stat(path.value.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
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

// The scrambler key texts are for every user to read and for root alone to change; the service
// keys stay root's.
TEST_F(MachineSetupTest, OtherUsersReadTheScramblerKeysButNotTheServiceKeys) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a child as another user";
    }
    ASSERT_EQ(ZelSetUpMachine(), 0u);
    zeltest::RegistryService service(root());  // other users reach the registry through it
    ASSERT_TRUE(service.started());
    const std::string keysPath = win32::ScramblerKeysPath().value;
    int status = zeltest::RunAsNobody(root(), [&] {
        char key[ZEL_SCRAMBLER_KEY_LENGTH];
        DWORD size = sizeof key;
        if (ZelGetScramblerKey(ZEL_SCRAMBLER_KEY_INI, key, &size) != 0 ||
            std::string(key, size) != "{0D8E4B71-3C25-4F9A-B6E2-71A9F05C3D14}")
            return 1;
        if (::open(keysPath.c_str(), O_WRONLY) >= 0 || errno != EACCES)
            return 4;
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

// A machine set up when the key file was root's alone gets it opened to every user.
TEST_F(MachineSetupTest, SetUpOpensAnEarlierRootOnlyKeyFile) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root sets a machine up";
    }
    ASSERT_EQ(ZelSetUpMachine(), 0u);
    const std::string keysPath = win32::ScramblerKeysPath().value;
    ASSERT_EQ(::chmod(keysPath.c_str(), 0600), 0);
    ASSERT_EQ(ZelSetUpMachine(), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(keysPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    const std::string serviceKeys = win32::ServiceKeysPath().value;
    ASSERT_EQ(::stat(serviceKeys.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(MachineSetupTest, VaultPassphraseIsARootOnlySettingOfOneFormThatSetUpKeeps) {
    char passphrase[ZEL_VAULT_PASSPHRASE_LENGTH];
    DWORD size = sizeof passphrase;
    EXPECT_EQ(ZelGetVaultPassphrase(passphrase, &size), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root sets a machine up";
    }
    ASSERT_EQ(ZelSetUpMachine(), 0u);
    auto path = win32::VaultKeysPath();
    ASSERT_TRUE(path.ok());
    struct stat st {};
    ASSERT_EQ(::stat(path.value.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    size = sizeof passphrase;
    ASSERT_EQ(ZelGetVaultPassphrase(passphrase, &size), 0u);
    EXPECT_EQ(size, 64u);
    size = 63;
    EXPECT_EQ(ZelGetVaultPassphrase(passphrase, &size), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(size, 64u);
    EXPECT_EQ(ZelGetVaultPassphrase(nullptr, &size), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    const std::string good(64, 'Q');
    struct Case {
        std::string line;
        DWORD expected;
    } cases[] = {
        {"VaultPassphrase=" + good, 0},
        {"VaultPassphrase=" + std::string(63, 'Q') + "9", 0},
        {"VaultPassphrase=" + std::string(63, 'Q') + "q", ERROR_INVALID_DATA},
        {"VaultPassphrase=" + std::string(63, 'Q') + "-", ERROR_INVALID_DATA},
        {"VaultPassphrase=" + std::string(63, 'Q'), ERROR_INVALID_DATA},
        {"VaultPassphrase=" + good + "Q", ERROR_INVALID_DATA},
        {"Other=" + good, ERROR_INVALID_DATA},
    };
    for (const auto& c : cases) {
        std::ofstream(path.value, std::ios::trunc) << c.line << "\n";
        size = sizeof passphrase;
        EXPECT_EQ(ZelGetVaultPassphrase(passphrase, &size), c.expected) << c.line;
    }
    std::ofstream(path.value, std::ios::trunc) << "VaultPassphrase=" << good << "\n";
    ASSERT_EQ(ZelSetUpMachine(), 0u);
    size = sizeof passphrase;
    ASSERT_EQ(ZelGetVaultPassphrase(passphrase, &size), 0u);
    EXPECT_EQ(std::string(passphrase, size), good);
}

}  // namespace
