#include "file/FdIo.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "base/UniqueFd.h"
#include "file/Paths.h"

namespace win32 {

DWORD WriteAll(int fd, const char* data, size_t size) {
    for (size_t done = 0; done < size;) {
        const ssize_t n = RetryOnEintr([&] { return ::write(fd, data + done, size - done); });
        if (n < 0) {
            return Win32ErrorFromErrno(errno);
        }
        done += static_cast<size_t>(n);
    }
    return ERROR_SUCCESS;
}

Result<std::string> ReadAll(int fd) {
    std::string content;
    char buffer[16384];
    for (;;) {
        const ssize_t n = RetryOnEintr([&] { return ::read(fd, buffer, sizeof buffer); });
        if (n < 0) {
            return Result<std::string>::Fail(Win32ErrorFromErrno(errno));
        }
        if (n == 0) {
            return Result<std::string>::Ok(std::move(content));
        }
        content.append(buffer, static_cast<size_t>(n));
    }
}

namespace {

// How many names a replacement tries for its new file before it gives up: the first is
// "<target>.zelnew-<pid>", the others add a random number.
constexpr int kReplacementNames = 8;

std::string ReplacementName(const std::string& targetName, int attempt) {
    std::string name = targetName + ".zelnew-" + std::to_string(::getpid());
    if (attempt > 0) {
        uint32_t salt = 0;
        if (::getrandom(&salt, sizeof salt, GRND_NONBLOCK) != sizeof salt) {
            salt = static_cast<uint32_t>(attempt) * 2654435761u;
        }
        name += "-" + std::to_string(salt);
    }
    return name;
}

// Makes the new file in the folder where nothing was at its name: a link, pipe or file left there
// (planted by another user, or by a process of this id that stopped midway) is never opened or
// written through. An entry at the first name is removed (unlinkat removes a link itself, never
// what it leads to) and the name tried again; an entry that cannot be removed or comes back makes
// the next name be tried. The descriptor, with the name used in `name`.
Result<int> MakeReplacementFile(int folder, const std::string& targetName, mode_t mode,
                                std::string* name) {
    for (int attempt = 0; attempt < kReplacementNames; ++attempt) {
        *name = ReplacementName(targetName, attempt);
        for (int tries = attempt == 0 ? 2 : 1; tries > 0; --tries) {
            const int fd = RetryOnEintr([&] {
                return ::openat(folder, name->c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                                mode);
            });
            if (fd >= 0) {
                return Result<int>::Ok(fd);
            }
            if (errno != EEXIST) {
                return Result<int>::Fail(errno == ENOENT ? ERROR_PATH_NOT_FOUND
                                                         : Win32ErrorFromErrno(errno));
            }
            if (tries > 1 && ::unlinkat(folder, name->c_str(), 0) != 0) {
                break;  // not ours to remove (a sticky folder) or a folder: another name
            }
        }
    }
    return Result<int>::Fail(ERROR_ALREADY_EXISTS);
}

}  // namespace

DWORD ReplaceFileAtomically(const std::string& target, mode_t mode,
                            const std::function<DWORD(int fd)>& fill) {
    // The new file and the rename are named relative to one open folder, so both happen in the
    // same folder even when a link on the way changes meanwhile.
    UniqueFd folder(RetryOnEintr(
        [&] { return ::open(ParentFolder(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!folder.valid()) {
        return errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                   : Win32ErrorFromErrno(errno);
    }
    const std::string targetName = LastComponent(target);
    std::string temp;
    auto created = MakeReplacementFile(folder.get(), targetName, mode & 0777, &temp);
    if (!created.ok()) {
        return created.error;
    }
    const int fd = created.value;
    DWORD err = fill(fd);
    if (err == ERROR_SUCCESS && ::fchmod(fd, mode & 07777) != 0) {
        err = Win32ErrorFromErrno(errno);
    }
    if (::close(fd) != 0 && err == ERROR_SUCCESS) {
        err = Win32ErrorFromErrno(errno);
    }
    if (err == ERROR_SUCCESS &&
        ::renameat(folder.get(), temp.c_str(), folder.get(), targetName.c_str()) != 0) {
        err = Win32ErrorFromErrno(errno);
    }
    if (err != ERROR_SUCCESS) {
        ::unlinkat(folder.get(), temp.c_str(), 0);
    }
    return err;
}

}  // namespace win32
