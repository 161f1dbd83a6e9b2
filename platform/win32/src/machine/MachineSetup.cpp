#include "machine/MachineSetup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "base/ExportGuard.h"
#include "machine/MachineRoot.h"
#include "registry/Database.h"
#include "zelmachine.h"

namespace win32 {

namespace {

struct KeySetting {
    DWORD which;
    const char* name;
    const char* defaultText;  // the value of a newly set-up machine
};

constexpr KeySetting kKeys[] = {
    {ZEL_SCRAMBLER_KEY_REGISTRY, "RegistryValueKey", "{6F1C3A52-9B0E-4D27-8A43-C5E19D07B2F8}"},
    {ZEL_SCRAMBLER_KEY_INI, "IniValueKey", "{0D8E4B71-3C25-4F9A-B6E2-71A9F05C3D14}"},
    {ZEL_SCRAMBLER_KEY_DEFAULT, "DefaultKey", "{A93F6E20-58D1-4B0C-9E7A-2C4D81F6B35E}"},
};

std::string DefaultKeysFile() {
    std::string text = "# Key texts of the scrambled registry and INI values of this machine.\n";
    for (const auto& key : kKeys) {
        text += std::string(key.name) + "=" + key.defaultText + "\n";
    }
    return text;
}

// Writes the file under a temporary name and links it into place, so readers never see a
// half-written file and a concurrent set-up keeps whichever copy came first.
DWORD CreateKeysFile(const std::string& path) {
    std::string temp = path + ".new." + std::to_string(::getpid());
    int fd = RetryOnEintr(
        [&] { return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); });
    if (fd < 0) {
        return Win32ErrorFromErrno(errno);
    }
    ::fchmod(fd, 0600);
    std::string text = DefaultKeysFile();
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

DWORD SetUpMachine() {
    auto db = registry::Database::ForThisThread();
    if (!db.ok()) {
        return db.error;
    }
    auto path = ScramblerKeysPath();
    if (!path.ok()) {
        return path.error;
    }
    if (::access(path.value.c_str(), F_OK) == 0) {
        return ERROR_SUCCESS;
    }
    if (::geteuid() != 0) {
        return ERROR_ACCESS_DENIED;
    }
    std::string folder = path.value.substr(0, path.value.rfind('/'));
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        return Win32ErrorFromErrno(errno);
    }
    return CreateKeysFile(path.value);
}

Result<std::string> ReadScramblerKey(DWORD which) {
    using R = Result<std::string>;
    const KeySetting* setting = nullptr;
    for (const auto& key : kKeys) {
        if (key.which == which) {
            setting = &key;
        }
    }
    if (setting == nullptr) {
        return R::Fail(ERROR_INVALID_PARAMETER);
    }
    auto path = ScramblerKeysPath();
    if (!path.ok()) {
        return R::Fail(path.error);
    }
    int fd = RetryOnEintr([&] { return ::open(path.value.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0) {
        return R::Fail(Win32ErrorFromErrno(errno));
    }
    std::string text;
    char buffer[1024];
    ssize_t n;
    while ((n = RetryOnEintr([&] { return ::read(fd, buffer, sizeof buffer); })) > 0 &&
           text.size() < 65536) {
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    const std::string prefix = std::string(setting->name) + "=";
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
            bool ascii = true;
            for (char c : value) {
                ascii = ascii && c > 0x20 && c < 0x7F;
            }
            if (value.size() != ZEL_SCRAMBLER_KEY_LENGTH || !ascii) {
                return R::Fail(ERROR_INVALID_DATA);
            }
            return R::Ok(std::move(value));
        }
        start = end + 1;
    }
    return R::Fail(ERROR_INVALID_DATA);
}

}  // namespace win32

WINBASEAPI DWORD WINAPI ZelSetUpMachine(void) {
    return win32::GuardError([] { return win32::SetUpMachine(); });
}

WINBASEAPI DWORD WINAPI ZelGetScramblerKey(DWORD which, LPSTR buffer, LPDWORD size) {
    if (buffer == nullptr || size == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return win32::GuardError([&]() -> DWORD {
        auto key = win32::ReadScramblerKey(which);
        if (!key.ok()) {
            return key.error;
        }
        if (*size < key.value.size()) {
            *size = static_cast<DWORD>(key.value.size());
            return ERROR_MORE_DATA;
        }
        std::memcpy(buffer, key.value.data(), key.value.size());
        *size = static_cast<DWORD>(key.value.size());
        return ERROR_SUCCESS;
    });
}
