#include "comserver/Outbox.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/errors.h"
#include "machine/MachineRoot.h"

namespace comserver {
namespace {

HRESULT Fail(HRESULT hr, const std::string& what, std::string* error) {
    if (error != nullptr) {
        *error = what;
    }
    return hr;
}

HRESULT FailErrno(const std::string& what, std::string* error) {
    const int err = errno;
    return Fail(win32::HResultFromWin32(win32::Win32ErrorFromErrno(err)),
                what + ": " + std::strerror(err), error);
}

// Creates the folder and those above it (mode 0755).
HRESULT MakeFolders(const std::string& folder, std::string* error) {
    for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string part = folder.substr(0, slash);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            return FailErrno("Cannot create the outbox folder", error);
        }
        if (slash == std::string::npos) {
            return S_OK;
        }
    }
}

}  // namespace

HRESULT Outbox::Path(std::string& path, std::string* error) const {
    const win32::Result<std::string> resolved = win32::MachinePath(relativePath_);
    if (!resolved.ok()) {
        return Fail(win32::HResultFromWin32(resolved.error),
                    "The machine root is not usable (ZEL_MACHINE_ROOT)", error);
    }
    path = resolved.value;
    return S_OK;
}

HRESULT Outbox::Append(const std::string& line, std::string* error) const {
    std::string path;
    if (const HRESULT hr = Path(path, error); FAILED(hr)) {
        return hr;
    }
    if (const HRESULT hr = MakeFolders(path.substr(0, path.rfind('/')), error); FAILED(hr)) {
        return hr;
    }
    const std::string text = line + "\n";
    const int fd = win32::RetryOnEintr(
        [&] { return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644); });
    if (fd < 0) {
        return FailErrno("Cannot open the outbox", error);
    }
    HRESULT hr = S_OK;
    if (win32::RetryOnEintr([&] { return ::flock(fd, LOCK_EX); }) != 0) {
        hr = FailErrno("Cannot lock the outbox", error);
    }
    for (size_t done = 0; SUCCEEDED(hr) && done < text.size();) {
        const ssize_t put = win32::RetryOnEintr(
            [&] { return ::write(fd, text.data() + done, text.size() - done); });
        if (put <= 0) {
            hr = FailErrno("Cannot write the outbox", error);
        } else {
            done += static_cast<size_t>(put);
        }
    }
    ::close(fd);
    return hr;
}

HRESULT Outbox::Read(std::string& text, std::string* error) const {
    text.clear();
    std::string path;
    if (const HRESULT hr = Path(path, error); FAILED(hr)) {
        return hr;
    }
    const int fd = win32::RetryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0) {
        return errno == ENOENT ? S_OK : FailErrno("Cannot open the outbox", error);
    }
    HRESULT hr = S_OK;
    if (win32::RetryOnEintr([&] { return ::flock(fd, LOCK_SH); }) != 0) {
        hr = FailErrno("Cannot lock the outbox", error);
    }
    char buffer[8192];
    while (SUCCEEDED(hr)) {
        const ssize_t got = win32::RetryOnEintr([&] { return ::read(fd, buffer, sizeof buffer); });
        if (got < 0) {
            hr = FailErrno("Cannot read the outbox", error);
        } else if (got == 0) {
            break;
        } else {
            text.append(buffer, static_cast<size_t>(got));
        }
    }
    ::close(fd);
    return hr;
}

HRESULT Outbox::Clear(std::string* error) const {
    std::string path;
    if (const HRESULT hr = Path(path, error); FAILED(hr)) {
        return hr;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return FailErrno("Cannot clear the outbox", error);
    }
    return S_OK;
}

}  // namespace comserver
