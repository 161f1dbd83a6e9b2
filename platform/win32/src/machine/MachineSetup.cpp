#include "machine/MachineSetup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <span>

#include <zel_provisioning.h>

#include "base/ExportGuard.h"
#include "drives/Drives.h"
#include "file/ProtectedRead.h"
#include "machine/MachineRoot.h"
#include "machine/Provisioning.h"
#include "registry/Database.h"
#include "zelmachine.h"

namespace win32 {

namespace {

bool IsScramblerKey(const std::string& value);
bool IsApplicationKey(const std::string& value);
bool IsSharedKey(const std::string& value);

struct KeySetting {
    DWORD which;
    const char* name;
    bool (*valid)(const std::string&);
};

// The texts come from the provisioning (Provisioning.h), as the vault passphrase does: no binary
// holds them.
constexpr KeySetting kKeys[] = {
    {ZEL_SCRAMBLER_KEY_REGISTRY, "RegistryValueKey", &IsScramblerKey},
    {ZEL_SCRAMBLER_KEY_INI, "IniValueKey", &IsScramblerKey},
    {ZEL_SCRAMBLER_KEY_DEFAULT, "DefaultKey", &IsScramblerKey},
    {ZEL_SCRAMBLER_KEY_AUTOMATION, "AutomationKey", &IsScramblerKey},
};

// The keys the messaging application presents to the service platform to get its web-service
// tokens. The platform's token table holds the same texts.
constexpr KeySetting kServiceKeys[] = {
    {ZEL_SERVICE_KEY_APPLICATION, "ServiceAppKey", &IsApplicationKey},
    {ZEL_SERVICE_KEY_SHARED, "ServiceSharedKey", &IsSharedKey},
};

// The passphrase of the vault files. The content server encrypts the files it publishes with
// the same text, so it is one value on every machine; no binary holds it: a machine takes it
// from the content server's provisioning (Provisioning.h).
constexpr char kVaultPassphraseName[] = "VaultPassphrase";

// The provisioning files tests named instead of the build's, by ProvisionedFile.
std::mutex provisioningLock;
std::string provisioningFiles[3];

const char* const kBuildProvisioningFiles[3] = {
    zel_provisioning::kVaultPassphraseFile,
    zel_provisioning::kScramblerKeysFile,
    zel_provisioning::kServiceKeysFile,
};

// The scrambler key texts only obfuscate values (the registry's access rights guard them), and
// programs running as the user need them: every user may read them, only root may change them.
// The service keys and the vault passphrase stay root's alone.
constexpr mode_t kScramblerKeysMode = 0644;
constexpr mode_t kSecretKeysMode = 0600;

Result<std::string> ReadSettingLine(const std::string& path, const std::string& name,
                                    bool (*valid)(const std::string&));

// Writes the file under a temporary name and links it into place, so readers never see a
// half-written file and a concurrent set-up keeps whichever copy came first.
DWORD CreateKeysFile(const std::string& path, const std::string& text, mode_t mode) {
    std::string temp = path + ".new." + std::to_string(::getpid());
    int fd = RetryOnEintr(
        [&] { return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); });
    if (fd < 0) {
        return Win32ErrorFromErrno(errno);
    }
    ::fchmod(fd, mode);
    ssize_t written = RetryOnEintr([&] { return ::write(fd, text.data(), text.size()); });
    int closed = ::close(fd);
    DWORD error = ERROR_SUCCESS;
    if (written != static_cast<ssize_t>(text.size()) || closed != 0) {
        error = ERROR_WRITE_FAULT;
    } else if (::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
        error = Win32ErrorFromErrno(errno);
    }
    ::unlink(temp.c_str());
    return error;
}

}  // namespace

Result<std::string> ScramblerKeysPath() {
    return MachinePath("settings/scrambler.keys");
}

Result<std::string> ServiceKeysPath() {
    return MachinePath("settings/service.keys");
}

Result<std::string> VaultKeysPath() {
    return MachinePath("settings/vault.keys");
}

namespace {

bool IsVaultPassphrase(const std::string& value);

constexpr KeySetting kVaultSettings[] = {
    {0, kVaultPassphraseName, &IsVaultPassphrase},
};

// The settings files of a machine, each written when missing with what the provisioning gives.
struct KeysFile {
    Result<std::string> (*path)();
    const char* comment;
    std::span<const KeySetting> keys;
    mode_t mode;
    ProvisionedFile provisioning;
};

const KeysFile kKeysFiles[] = {
    {&ScramblerKeysPath, "Key texts of the scrambled registry and INI values of this machine.",
     kKeys, kScramblerKeysMode, ProvisionedFile::ScramblerKeys},
    {&ServiceKeysPath, "Keys of the messaging application towards the service platform.",
     kServiceKeys, kSecretKeysMode, ProvisionedFile::ServiceKeys},
    {&VaultKeysPath, "Passphrase of the encrypted vault files.", kVaultSettings, kSecretKeysMode,
     ProvisionedFile::Vault},
};

// The contents of a newly written settings file: the comment line, then a "<name>=<value>" line
// of each setting, its value from the provisioning. A value that cannot be read fails, and says
// so on the standard error (the set-up's callers are tools and services started by hand).
Result<std::string> NewKeysFile(const KeysFile& file) {
    std::string text = std::string("# ") + file.comment + "\n";
    const std::string provisioning = ProvisioningFile(file.provisioning);
    for (const auto& key : file.keys) {
        auto value = ReadSettingLine(provisioning, key.name, key.valid);
        if (!value.ok()) {
            std::fill(text.begin(), text.end(), '\0');
            std::fprintf(stderr, "zelwin32: cannot read the setting %s of %s, error %u\n", key.name,
                         provisioning.c_str(), static_cast<unsigned>(value.error));
            std::fflush(stderr);
            return value;
        }
        text += std::string(key.name) + "=" + value.value + "\n";
        std::fill(value.value.begin(), value.value.end(), '\0');
    }
    return Result<std::string>::Ok(std::move(text));
}

// "machine/drives.ini" with drive C: at the machine root, when root sets up a machine without
// one.
DWORD WriteDrivesFileIfMissing() {
    auto root = MachineRoot();
    if (!root.ok()) {
        return root.error;
    }
    const std::string folder = root.value + "/machine";
    const std::string file = folder + "/drives.ini";
    if (::access(file.c_str(), F_OK) == 0 || ::geteuid() != 0) {
        return ERROR_SUCCESS;
    }
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        return Win32ErrorFromErrno(errno);
    }
    return CreateKeysFile(file, drives::DefaultDrivesFile(root.value), 0644);
}

}  // namespace

DWORD SetUpMachine() {
    auto db = registry::Database::ForThisThread();
    if (!db.ok()) {
        return db.error;
    }
    if (const DWORD error = WriteDrivesFileIfMissing(); error != ERROR_SUCCESS) {
        return error;
    }
    std::string missing[std::size(kKeysFiles)];
    bool anyMissing = false;
    for (size_t i = 0; i < std::size(kKeysFiles); ++i) {
        auto path = kKeysFiles[i].path();
        if (!path.ok()) {
            return path.error;
        }
        if (::access(path.value.c_str(), F_OK) != 0) {
            missing[i] = path.value;
            anyMissing = true;
        }
    }
    auto settings = ScramblerKeysPath();
    struct stat keys {};
    const bool haveKeys = settings.ok() && ::stat(settings.value.c_str(), &keys) == 0;
    // A key file of an earlier set-up that only root could read is opened to every user.
    const bool keysReadable = !haveKeys || (keys.st_mode & 07777) == kScramblerKeysMode;
    if (!anyMissing && keysReadable) {
        return ERROR_SUCCESS;
    }
    if (::geteuid() != 0) {
        return anyMissing ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
    }
    // Every new file's contents first: a provisioning that cannot be read changes nothing. The
    // texts hold secrets: no copy stays behind in freed memory.
    std::string texts[std::size(kKeysFiles)];
    struct Wipe {
        std::string* texts;
        ~Wipe() {
            for (size_t i = 0; i < std::size(kKeysFiles); ++i) {
                std::fill(texts[i].begin(), texts[i].end(), '\0');
            }
        }
    } wipe{texts};
    for (size_t i = 0; i < std::size(kKeysFiles); ++i) {
        if (missing[i].empty()) {
            continue;
        }
        auto text = NewKeysFile(kKeysFiles[i]);
        if (!text.ok()) {
            return text.error;
        }
        texts[i] = std::move(text.value);
    }
    if (!keysReadable && keys.st_uid == 0 &&
        ::chmod(settings.value.c_str(), kScramblerKeysMode) != 0) {
        return Win32ErrorFromErrno(errno);
    }
    std::string folder = settings.value.substr(0, settings.value.rfind('/'));
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        return Win32ErrorFromErrno(errno);
    }
    for (size_t i = 0; i < std::size(kKeysFiles); ++i) {
        if (missing[i].empty()) {
            continue;
        }
        const DWORD error = CreateKeysFile(missing[i], texts[i], kKeysFiles[i].mode);
        if (error != ERROR_SUCCESS) {
            return error;
        }
    }
    return ERROR_SUCCESS;
}

namespace {

// The value of the line "<name>=<value>" in a settings file; ERROR_INVALID_DATA when the line is
// missing. valid decides whether the value is usable (ERROR_INVALID_DATA otherwise). The file is
// taken only when nobody but root (or the caller itself) could have written it, wherever it is
// (OpenProtectedFile): a provisioning file a user planted is never copied into root's settings.
// A refused file is named on the standard error (its readers are tools and services started by
// hand) and fails with ERROR_ACCESS_DENIED.
Result<std::string> ReadSettingLine(const std::string& path, const std::string& name,
                                    bool (*valid)(const std::string&)) {
    using R = Result<std::string>;
    std::string why;
    auto opened = OpenProtectedFile(path, &why);
    if (!opened.ok()) {
        if (!why.empty()) {
            std::fprintf(stderr, "zelwin32: refused %s: %s\n", path.c_str(), why.c_str());
            std::fflush(stderr);
        }
        return R::Fail(opened.error);
    }
    const int fd = opened.value;
    std::string text;
    char buffer[1024];
    ssize_t n;
    while ((n = RetryOnEintr([&] { return ::read(fd, buffer, sizeof buffer); })) > 0 &&
           text.size() < 65536) {
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    const std::string prefix = name + "=";
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.compare(0, prefix.size(), prefix) == 0) {
            std::string value = line.substr(prefix.size());
            if (!valid(value)) {
                return R::Fail(ERROR_INVALID_DATA);
            }
            return R::Ok(std::move(value));
        }
        start = end + 1;
    }
    return R::Fail(ERROR_INVALID_DATA);
}

const KeySetting* FindSetting(const KeySetting* begin, const KeySetting* end, DWORD which) {
    for (const KeySetting* key = begin; key != end; ++key) {
        if (key->which == which) {
            return key;
        }
    }
    return nullptr;
}

bool IsScramblerKey(const std::string& value) {
    bool ascii = true;
    for (char c : value) {
        ascii = ascii && c > 0x20 && c < 0x7F;
    }
    return value.size() == ZEL_SCRAMBLER_KEY_LENGTH && ascii;
}

bool IsUpperHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// 32 upper-case hexadecimal digits and three upper-case letters.
bool IsApplicationKey(const std::string& value) {
    if (value.size() != ZEL_SERVICE_APPLICATION_KEY_LENGTH) {
        return false;
    }
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (i < 32 ? !IsUpperHex(c) : !(c >= 'A' && c <= 'Z')) {
            return false;
        }
    }
    return true;
}

// The Base64 form of 32 bytes: 43 characters of the alphabet and one '='.
bool IsSharedKey(const std::string& value) {
    if (value.size() != ZEL_SERVICE_SHARED_KEY_LENGTH || value.back() != '=') {
        return false;
    }
    for (size_t i = 0; i + 1 < value.size(); ++i) {
        const char c = value[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') {
            return false;
        }
    }
    return true;
}

// 64 upper-case letters and digits.
bool IsVaultPassphrase(const std::string& value) {
    if (value.size() != ZEL_VAULT_PASSPHRASE_LENGTH) {
        return false;
    }
    for (char c : value) {
        if (!(c >= 'A' && c <= 'Z') && !(c >= '0' && c <= '9')) {
            return false;
        }
    }
    return true;
}

}  // namespace

Result<std::string> ReadScramblerKey(DWORD which) {
    using R = Result<std::string>;
    const KeySetting* setting = FindSetting(std::begin(kKeys), std::end(kKeys), which);
    if (setting == nullptr) {
        return R::Fail(ERROR_INVALID_PARAMETER);
    }
    auto path = ScramblerKeysPath();
    if (!path.ok()) {
        return R::Fail(path.error);
    }
    return ReadSettingLine(path.value, setting->name, setting->valid);
}

Result<std::string> ReadServiceKey(DWORD which) {
    using R = Result<std::string>;
    const KeySetting* setting =
        FindSetting(std::begin(kServiceKeys), std::end(kServiceKeys), which);
    if (setting == nullptr) {
        return R::Fail(ERROR_INVALID_PARAMETER);
    }
    auto path = ServiceKeysPath();
    if (!path.ok()) {
        return R::Fail(path.error);
    }
    return ReadSettingLine(path.value, setting->name, setting->valid);
}

Result<std::string> ReadVaultPassphrase() {
    using R = Result<std::string>;
    auto path = VaultKeysPath();
    if (!path.ok()) {
        return R::Fail(path.error);
    }
    return ReadSettingLine(path.value, kVaultPassphraseName, &IsVaultPassphrase);
}

std::string ProvisioningFile(ProvisionedFile which) {
    const auto index = static_cast<size_t>(which);
    std::lock_guard lock(provisioningLock);
    return provisioningFiles[index].empty() ? std::string(kBuildProvisioningFiles[index])
                                            : provisioningFiles[index];
}

void SetProvisioningFile(ProvisionedFile which, const std::string& path) {
    std::lock_guard lock(provisioningLock);
    provisioningFiles[static_cast<size_t>(which)] = path;
}

std::string VaultProvisioningFile() {
    return ProvisioningFile(ProvisionedFile::Vault);
}

void SetVaultProvisioningFile(const std::string& path) {
    SetProvisioningFile(ProvisionedFile::Vault, path);
}

Result<std::string> ReadProvisionedVaultPassphrase() {
    return ReadSettingLine(VaultProvisioningFile(), kVaultPassphraseName, &IsVaultPassphrase);
}

}  // namespace win32

WINBASEAPI DWORD WINAPI ZelSetUpMachine(void) {
    return win32::GuardError([] { return win32::SetUpMachine(); });
}

namespace {

// Copies a key text read by `read` into the caller's buffer, as the exports promise.
template <typename Read>
DWORD CopyKey(Read&& read, LPSTR buffer, LPDWORD size) {
    if (buffer == nullptr || size == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return win32::GuardError([&]() -> DWORD {
        auto key = read();
        if (!key.ok()) {
            return key.error;
        }
        if (*size < key.value.size()) {
            *size = static_cast<DWORD>(key.value.size());
            return ERROR_MORE_DATA;
        }
        std::memcpy(buffer, key.value.data(), key.value.size());
        *size = static_cast<DWORD>(key.value.size());
        // The texts are secrets: no copy stays behind in freed memory.
        std::fill(key.value.begin(), key.value.end(), '\0');
        return ERROR_SUCCESS;
    });
}

}  // namespace

WINBASEAPI DWORD WINAPI ZelGetScramblerKey(DWORD which, LPSTR buffer, LPDWORD size) {
    return CopyKey([which] { return win32::ReadScramblerKey(which); }, buffer, size);
}

WINBASEAPI DWORD WINAPI ZelGetServiceKey(DWORD which, LPSTR buffer, LPDWORD size) {
    return CopyKey([which] { return win32::ReadServiceKey(which); }, buffer, size);
}

WINBASEAPI DWORD WINAPI ZelGetVaultPassphrase(LPSTR buffer, LPDWORD size) {
    return CopyKey([] { return win32::ReadVaultPassphrase(); }, buffer, size);
}
