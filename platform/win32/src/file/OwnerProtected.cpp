// ZelIsFileOwnerProtected and ZelSetOwnerOnlyAccess (zelprotect.h).
#include "zelprotect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/ExportGuard.h"
#include "file/Paths.h"

namespace {

bool OnlyRootMayChange(const struct stat& st) {
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

DWORD CheckOwnerProtected(const std::string& path) {
    struct stat file {};
    if (::lstat(path.c_str(), &file) != 0) {
        return errno == ENOENT ? win32::MissingPathError(path) : win32::Win32ErrorFromErrno(errno);
    }
    if (!S_ISREG(file.st_mode) || !OnlyRootMayChange(file)) {
        return ERROR_ACCESS_DENIED;
    }
    // The folder is followed if it is a link: what counts is who may change its entries.
    struct stat folder {};
    if (::stat(win32::ParentFolder(path).c_str(), &folder) != 0) {
        return win32::Win32ErrorFromErrno(errno);
    }
    return OnlyRootMayChange(folder) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// Through a descriptor opened without following a link, so that the mode set is the mode of
// what was checked.
DWORD SetOwnerOnly(const std::string& path) {
    const int fd = win32::RetryOnEintr(
        [&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
    if (fd < 0) {
        return errno == ENOENT ? win32::MissingPathError(path) : win32::Win32ErrorFromErrno(errno);
    }
    struct stat st {};
    DWORD error = ERROR_SUCCESS;
    if (::fstat(fd, &st) != 0) {
        error = win32::Win32ErrorFromErrno(errno);
    } else if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        error = ERROR_ACCESS_DENIED;
    } else if (::fchmod(fd, S_ISDIR(st.st_mode) ? 0700 : 0600) != 0) {
        error = win32::Win32ErrorFromErrno(errno);
    }
    ::close(fd);
    return error;
}

}  // namespace

WINBASEAPI BOOL WINAPI ZelSetOwnerOnlyAccess(LPCWSTR path) {
    return win32::GuardExport<BOOL>(FALSE, [&]() -> BOOL {
        auto linuxPath = win32::ToLinuxPath(path);
        if (!linuxPath.ok()) {
            return win32::Finish(linuxPath.error);
        }
        return win32::Finish(SetOwnerOnly(linuxPath.value));
    });
}

WINBASEAPI BOOL WINAPI ZelIsFileOwnerProtected(LPCWSTR path) {
    return win32::GuardExport<BOOL>(FALSE, [&]() -> BOOL {
        auto linuxPath = win32::ToLinuxPath(path);
        if (!linuxPath.ok()) {
            return win32::Finish(linuxPath.error);
        }
        return win32::Finish(CheckOwnerProtected(linuxPath.value));
    });
}
