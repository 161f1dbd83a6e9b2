/*
 * Tests ZelSetUpMachine and the readers of the machine's settings files: the scrambler key texts
 * (0644, read by all) and the service keys and vault passphrase (0600, root's). Set-up fills each
 * file from a provisioning file only when it is absent. It keeps an existing file as it is, even
 * one of the wrong form. The Get functions check each line's form and answer ERROR_FILE_NOT_FOUND,
 * ERROR_INVALID_DATA, ERROR_MORE_DATA or ERROR_INVALID_PARAMETER. The Provisioning and
 * ProvisionedAs guards point set-up at a test's own provisioning file for one scope. A
 * provisioning file that fails leaves no settings file written.
 */
#include "machine/MachineSetup.h"

#include <gtest/gtest.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <vector>

#include <zel_provisioning.h>

#include "machine/Provisioning.h"
#include "platform/win32/registry/RegistryTestSupport.h"
#include "support/OtherUser.h"
#include "support/RegistryService.h"
#include "zelmachine.h"

namespace {

class MachineSetupTest : public zeltest::MachineTest {};

TEST_F(MachineSetupTest, CreatesTheKeyFileReadableByAllAndKeepsAnExistingOne) {
    // Before set-up there is no key file, so the read reports ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(win32::ReadScramblerKey(ZEL_SCRAMBLER_KEY_REGISTRY).error,
              static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    ASSERT_EQ(ZelSetUpMachine(), 0u);
    auto path = win32::ScramblerKeysPath();
    ASSERT_TRUE(path.ok());
    struct stat st {};
    ASSERT_EQ(::stat(path.value.c_str(), &st), 0);
    // Masking with 07777 keeps the setuid, setgid and sticky bits in the comparison, so only
    // exactly 0644 passes: the owner writes and everyone reads.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, 0u);

    // The Get functions copy the text without a terminator and set size to its length, hence
    // std::string(key, size).
    char key[ZEL_SCRAMBLER_KEY_LENGTH];
    DWORD size = sizeof key;
    ASSERT_EQ(ZelGetScramblerKey(ZEL_SCRAMBLER_KEY_INI, key, &size), 0u);
    EXPECT_EQ(std::string(key, size), "{0D8E4B71-3C25-4F9A-B6E2-71A9F05C3D14}");
    // The automation settings' key is a fourth text of its own.
    size = sizeof key;
    ASSERT_EQ(ZelGetScramblerKey(ZEL_SCRAMBLER_KEY_AUTOMATION, key, &size), 0u);
    EXPECT_EQ(std::string(key, size), "{C36BE93A-132E-4843-861D-61AADC4BE2E4}");
    // Worked: the texts are 38 characters, 36 between the braces plus the two braces. A 10-byte
    // buffer therefore gets ERROR_MORE_DATA, and size comes back as the 38 needed.
    size = 10;
    EXPECT_EQ(ZelGetScramblerKey(ZEL_SCRAMBLER_KEY_INI, key, &size),
              static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(size, 38u);
    // 9 names no key.
    EXPECT_EQ(ZelGetScramblerKey(9, key, &size), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // A machine keeps the keys it was given; set-up does not reset them.
    std::ofstream(path.value)
        << "RegistryValueKey={AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}\nIniValueKey=short\n";
    ASSERT_EQ(ZelSetUpMachine(), 0u);
    EXPECT_EQ(win32::ReadScramblerKey(ZEL_SCRAMBLER_KEY_REGISTRY).value,
              "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}");
    // A wrongly formed text and a line missing from an existing file both give ERROR_INVALID_DATA.
    // ERROR_FILE_NOT_FOUND is kept for no file at all.
    EXPECT_EQ(win32::ReadScramblerKey(ZEL_SCRAMBLER_KEY_INI).error,
              static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_EQ(win32::ReadScramblerKey(ZEL_SCRAMBLER_KEY_DEFAULT).error,
              static_cast<DWORD>(ERROR_INVALID_DATA));
}

TEST_F(MachineSetupTest, ServiceKeysAreARootOnlySettingThatSetUpKeeps) {
    char key[ZEL_SERVICE_SHARED_KEY_LENGTH];
    DWORD size = sizeof key;
    // Checked before the root skip, so an unprivileged run still sees the missing file reported.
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
    // Worked: the application key is 35 characters and the shared key 44, the lengths the form
    // checks below accept.
    EXPECT_EQ(size, 35u);
    size = sizeof key;
    ASSERT_EQ(ZelGetServiceKey(ZEL_SERVICE_KEY_SHARED, key, &size), 0u);
    EXPECT_EQ(size, 44u);
    size = 10;
    EXPECT_EQ(ZelGetServiceKey(ZEL_SERVICE_KEY_SHARED, key, &size),
              static_cast<DWORD>(ERROR_MORE_DATA));
    // 7 names no key.
    EXPECT_EQ(ZelGetServiceKey(7, key, &size), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // The file is checked line by line: a key of the wrong form is refused, not used.
    struct Case {
        // Worked from the cases below. The application key takes upper case only, and a digit in
        // place of the final Z is refused, as is a 36th character. The shared key takes base64's
        // '+', '/' and '=' but not '-' and '_'. Forty-four letters with no closing '=' are
        // refused. A file without the asked-for line is refused too.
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
        // Each case leaves a one-line file ending in \r\n, so the accepted cases also show that
        // CRLF endings are read.
        std::ofstream(path.value, std::ios::trunc) << c.line << "\r\n";
        size = sizeof key;
        EXPECT_EQ(ZelGetServiceKey(c.which, key, &size), c.expected) << c.line;
    }
    // Set-up keeps the machine's own keys.
    ASSERT_EQ(ZelSetUpMachine(), 0u);
    // The loop left an Other=1 file. Set-up keeps it, so the application key is still refused.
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
    // The child runs as nobody and returns a distinct code for the first step that fails, so
    // status tells which one.
    int status = zeltest::RunAsNobody(root(), [&] {
        char key[ZEL_SCRAMBLER_KEY_LENGTH];
        DWORD size = sizeof key;
        if (ZelGetScramblerKey(ZEL_SCRAMBLER_KEY_INI, key, &size) != 0 ||
            std::string(key, size) != "{0D8E4B71-3C25-4F9A-B6E2-71A9F05C3D14}")
            return 1;
        // Opening for write must fail with EACCES: others may read the file but not change it.
        if (::open(keysPath.c_str(), O_WRONLY) >= 0 || errno != EACCES)
            return 4;
        char serviceKey[ZEL_SERVICE_SHARED_KEY_LENGTH];
        size = sizeof serviceKey;
        // For nobody the service keys answer ERROR_ACCESS_DENIED, not a missing file.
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
    // Narrows the file to 0600; the second set-up widens it back to 0644 while the service keys
    // stay 0600.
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
    // Worked: the passphrase is 64 characters, so a 63-byte buffer gets ERROR_MORE_DATA and size
    // reports 64.
    size = 63;
    EXPECT_EQ(ZelGetVaultPassphrase(passphrase, &size), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(size, 64u);
    EXPECT_EQ(ZelGetVaultPassphrase(nullptr, &size), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    const std::string good(64, 'Q');
    struct Case {
        // Worked from the cases: 64 upper-case letters or digits are taken. A lower-case or '-'
        // last character, 63 or 65 characters, or no VaultPassphrase line gives
        // ERROR_INVALID_DATA.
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
    // Restores a good line so that the following set-up can be shown to keep it rather than
    // replace it.
    std::ofstream(path.value, std::ios::trunc) << "VaultPassphrase=" << good << "\n";
    ASSERT_EQ(ZelSetUpMachine(), 0u);
    size = sizeof passphrase;
    ASSERT_EQ(ZelGetVaultPassphrase(passphrase, &size), 0u);
    EXPECT_EQ(std::string(passphrase, size), good);
}

// Another provisioning file for the test's duration.
class Provisioning {
public:
    // The constructor names the vault's provisioning file, and the destructor passes "" to put
    // back the one set-up uses when none is named. Copying is deleted so that only one object
    // resets the setting.
    explicit Provisioning(const std::string& path) { win32::SetVaultProvisioningFile(path); }
    ~Provisioning() { win32::SetVaultProvisioningFile(""); }
    Provisioning(const Provisioning&) = delete;
    Provisioning& operator=(const Provisioning&) = delete;
};

std::string MachinePassphrase() {
    char passphrase[ZEL_VAULT_PASSPHRASE_LENGTH];
    DWORD size = sizeof passphrase;
    // Gives "" on any error, so a failed read shows up as a mismatch in the caller's comparison.
    return ZelGetVaultPassphrase(passphrase, &size) == 0 ? std::string(passphrase, size) : "";
}

// No binary holds the vault passphrase: a machine gets the one the content server's
// provisioning gives (the build's own file unless another is named), or no settings at all.
TEST_F(MachineSetupTest, TheVaultPassphraseComesFromTheProvisioningAlone) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root sets a machine up";
    }
    std::ifstream buildFile(zel_provisioning::kVaultPassphraseFile);
    std::string line;
    // The build's provisioning file must begin with the VaultPassphrase line, since the passphrase
    // set up is compared with its first line.
    ASSERT_TRUE(std::getline(buildFile, line)) << zel_provisioning::kVaultPassphraseFile;
    ASSERT_EQ(ZelSetUpMachine(), 0u);
    EXPECT_EQ("VaultPassphrase=" + MachinePassphrase(), line);
    struct stat st {};
    ASSERT_EQ(::stat(zel_provisioning::kVaultPassphraseFile, &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);  // the provisioning file is its owner's alone

    // Worked: 60 Zs and 0A9B make 64 characters of the accepted form. other.substr(1) plus "a"
    // also has 64, but it ends in lower case.
    const std::string other = std::string(60, 'Z') + "0A9B";
    const std::string file = root() + "/provisioning";
    const std::string settings = root() + "/settings";
    struct Case {
        const char* what;
        std::optional<std::string> contents;
        DWORD expected;
    };
    const Case cases[] = {
        {"another provisioning", "# provisioned\nVaultPassphrase=" + other + "\n", 0},
        {"no provisioning file", std::nullopt, ERROR_FILE_NOT_FOUND},
        {"a passphrase of another form", "VaultPassphrase=" + other.substr(1) + "a\n",
         ERROR_INVALID_DATA},
        {"no passphrase", "ServiceAppKey=" + other + "\n", ERROR_INVALID_DATA},
    };
    for (const Case& c : cases) {
        // Both the settings and the provisioning file are cleared for each case. Set-up keeps
        // existing settings, so a leftover vault.keys would hide the case's result.
        std::filesystem::remove_all(settings);
        std::filesystem::remove(file);
        if (c.contents) {
            std::ofstream(file) << *c.contents;
        }
        // Scoped to the iteration, so the provisioning file set-up uses when none is named is back
        // before the next case.
        Provisioning provisioning(file);
        EXPECT_EQ(ZelSetUpMachine(), c.expected) << c.what;
        if (c.expected == 0) {
            EXPECT_EQ(MachinePassphrase(), other) << c.what;
        } else {
            // Nothing is written; the machine is set up once the provisioning is there.
            EXPECT_FALSE(std::filesystem::exists(settings + "/scrambler.keys")) << c.what;
            EXPECT_FALSE(std::filesystem::exists(settings + "/vault.keys")) << c.what;
        }
    }

    // A machine set up before keeps its passphrase; it needs no provisioning again.
    std::filesystem::remove_all(settings);
    // Rebuilds the settings from that provisioning and then points at a missing file. Set-up still
    // succeeds and the passphrase is unchanged, because the existing settings are kept.
    ASSERT_EQ(ZelSetUpMachine(), 0u);
    const std::string kept = MachinePassphrase();
    Provisioning missing(root() + "/missing");
    EXPECT_EQ(ZelSetUpMachine(), 0u);
    EXPECT_EQ(MachinePassphrase(), kept);
}

// Another provisioning file of one kind for the test's duration.
class ProvisionedAs {
public:
    // which_ remembers the kind, so the destructor resets only that one.
    ProvisionedAs(win32::ProvisionedFile which, const std::string& path) : which_(which) {
        win32::SetProvisioningFile(which, path);
    }
    ~ProvisionedAs() { win32::SetProvisioningFile(which_, ""); }
    ProvisionedAs(const ProvisionedAs&) = delete;
    ProvisionedAs& operator=(const ProvisionedAs&) = delete;

private:
    win32::ProvisionedFile which_;
};

std::string ReadWhole(const std::string& path) {
    // Reads every byte unchanged; a file that cannot be opened gives "".
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The values of the "<name>=<value>" lines of a file.
std::vector<std::string> SettingValues(const std::string& path) {
    std::vector<std::string> values;
    std::istringstream lines(ReadWhole(path));
    for (std::string line; std::getline(lines, line);) {
        // Lines beginning with '#' are skipped, and the value is everything after the first '='.
        // An empty line reads '\0' at [0] and has no '=', so it is skipped as well.
        if (const size_t equals = line.find('='); line[0] != '#' && equals != std::string::npos) {
            values.push_back(line.substr(equals + 1));
        }
    }
    return values;
}

// The scrambler's key texts and the service keys come from the provisioning as the vault
// passphrase does: a machine gets the provisioned texts, a provisioning that cannot be read sets
// nothing up, and the layer's library holds none of the build's texts.
TEST_F(MachineSetupTest, KeyTextsAndServiceKeysComeFromTheProvisioningAlone) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root sets a machine up";
    }
    Dl_info library{};
    // dladdr finds the shared object holding ZelSetUpMachine. Its whole file is then searched for
    // each provisioned value, so none may be built into it.
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(&ZelSetUpMachine), &library), 0);
    const std::string binary = ReadWhole(library.dli_fname);
    ASSERT_FALSE(binary.empty()) << library.dli_fname;
    for (const char* file :
         {zel_provisioning::kScramblerKeysFile, zel_provisioning::kServiceKeysFile}) {
        struct stat st {};
        ASSERT_EQ(::stat(file, &st), 0) << file;
        EXPECT_EQ(st.st_mode & 077, 0u) << file;  // the provisioning file is its owner's alone
        const auto values = SettingValues(file);
        EXPECT_FALSE(values.empty()) << file;
        for (const auto& value : values) {
            EXPECT_EQ(binary.find(value), std::string::npos)
                << value << " in " << library.dli_fname;
        }
    }

    const std::string file = root() + "/provisioning";
    const std::string settings = root() + "/settings";
    const std::string keyText = "{11111111-2222-3333-4444-555555555555}";
    const std::string appKey = "0123456789ABCDEF0123456789ABCDEFXYZ";
    struct Case {
        const char* what;
        win32::ProvisionedFile which;
        std::optional<std::string> contents;
        DWORD expected;
    };
    // A key text file without the AutomationKey line, or a shared key of "short=", gives
    // ERROR_INVALID_DATA. The accepted shared key is 43 ks plus '=', which is 44 characters.
    const Case cases[] = {
        {"other key texts", win32::ProvisionedFile::ScramblerKeys,
         "RegistryValueKey=" + keyText + "\nIniValueKey=" + keyText + "\nDefaultKey=" + keyText +
             "\nAutomationKey=" + keyText + "\n",
         0},
        {"no key text file", win32::ProvisionedFile::ScramblerKeys, std::nullopt,
         ERROR_FILE_NOT_FOUND},
        {"a key text missing", win32::ProvisionedFile::ScramblerKeys,
         "RegistryValueKey=" + keyText + "\nIniValueKey=" + keyText + "\nDefaultKey=" + keyText +
             "\n",
         ERROR_INVALID_DATA},
        {"other service keys", win32::ProvisionedFile::ServiceKeys,
         "ServiceAppKey=" + appKey + "\nServiceSharedKey=" + std::string(43, 'k') + "=\n", 0},
        {"no service key file", win32::ProvisionedFile::ServiceKeys, std::nullopt,
         ERROR_FILE_NOT_FOUND},
        {"a service key of another form", win32::ProvisionedFile::ServiceKeys,
         "ServiceAppKey=" + appKey + "\nServiceSharedKey=short=\n", ERROR_INVALID_DATA},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(settings);
        std::filesystem::remove(file);
        if (c.contents) {
            std::ofstream(file) << *c.contents;
        }
        ProvisionedAs provisioning(c.which, file);
        EXPECT_EQ(ZelSetUpMachine(), c.expected) << c.what;
        // Any refused kind of provisioning leaves every settings file unwritten, the vault's
        // included.
        if (c.expected != 0) {
            // Nothing is written; the machine is set up once the provisioning is there.
            EXPECT_FALSE(std::filesystem::exists(settings + "/scrambler.keys")) << c.what;
            EXPECT_FALSE(std::filesystem::exists(settings + "/service.keys")) << c.what;
            EXPECT_FALSE(std::filesystem::exists(settings + "/vault.keys")) << c.what;
            continue;
        }
        char key[ZEL_SERVICE_SHARED_KEY_LENGTH];
        DWORD size = sizeof key;
        // The text read back equals the case's own, showing that the test's file was used rather
        // than the build's.
        if (c.which == win32::ProvisionedFile::ScramblerKeys) {
            ASSERT_EQ(ZelGetScramblerKey(ZEL_SCRAMBLER_KEY_AUTOMATION, key, &size), 0u);
            EXPECT_EQ(std::string(key, size), keyText) << c.what;
        } else {
            ASSERT_EQ(ZelGetServiceKey(ZEL_SERVICE_KEY_APPLICATION, key, &size), 0u);
            EXPECT_EQ(std::string(key, size), appKey) << c.what;
        }
    }
}

}  // namespace

namespace {

// A provisioning file is taken only when nobody but root could have put it there or changed it:
// a file at a build path a user could reach (another user's, one others may write, a link, a
// pipe, a file in a folder others may write) is refused, named on the standard error, and sets
// nothing up.
TEST_F(MachineSetupTest, AProvisioningFileOthersCouldWriteIsRefusedAndNamed) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a file to another user";
    }
    const std::string good = "VaultPassphrase=" + std::string(64, 'Q') + "\n";
    const std::string folder = root() + "/provisioning";
    const std::string settings = root() + "/settings";
    const std::string loose = root() + "/loose";
    struct Case {
        const char* what;
        std::string file;
        std::function<void(const std::string&)> make;
    };
    // The mode is set with chmod after writing, since the stream creates the file through the
    // umask.
    const auto write = [&](const std::string& file, mode_t mode) {
        std::ofstream(file, std::ios::trunc) << good;
        ::chmod(file.c_str(), mode);
    };
    const Case cases[] = {
        {"another user's file", folder + "/other",
         [&](const std::string& f) {
             write(f, 0600);
             // The file goes to nobody, so its 0600 mode alone would have passed.
             ASSERT_EQ(::chown(f.c_str(), zeltest::kNobodyId, zeltest::kNobodyId), 0);
         }},
        {"a file its group may write", folder + "/group",
         [&](const std::string& f) { write(f, 0660); }},
        {"a file all may write", folder + "/world", [&](const std::string& f) { write(f, 0606); }},
        {"a link to a good file", folder + "/link",
         [&](const std::string& f) {
             // The target is a good 0600 file of root's; only the link in front of it makes the
             // case refused.
             write(folder + "/target", 0600);
             std::filesystem::create_symlink(folder + "/target", f);
         }},
        {"a pipe", folder + "/fifo",
         [](const std::string& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
        {"a good file in a folder all may write", loose + "/good",
         [&](const std::string& f) {
             // The loose folder lies outside folder and is opened to all, so only its place makes
             // the good file refused.
             std::filesystem::create_directories(loose);
             ::chmod(loose.c_str(), 0777);
             write(f, 0600);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(settings);
        // Each case starts with no settings and freshly made provisioning folders.
        std::filesystem::remove_all(folder);
        std::filesystem::remove_all(loose);
        std::filesystem::create_directories(folder);
        c.make(c.file);
        ProvisionedAs provisioning(win32::ProvisionedFile::Vault, c.file);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(ZelSetUpMachine(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("refused " + c.file + ": "), std::string::npos) << err;
        EXPECT_FALSE(std::filesystem::exists(settings + "/vault.keys"));
        EXPECT_FALSE(std::filesystem::exists(settings + "/scrambler.keys"));
    }
    // The same file, root's and within a folder only root may write, is taken.
    std::filesystem::remove_all(settings);
    write(folder + "/good", 0600);
    ProvisionedAs provisioning(win32::ProvisionedFile::Vault, folder + "/good");
    EXPECT_EQ(ZelSetUpMachine(), 0u);
    // The passphrase is the good file's 64 Qs.
    EXPECT_EQ(MachinePassphrase(), std::string(64, 'Q'));
}

}  // namespace
