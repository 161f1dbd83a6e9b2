// ZelIsFileOwnerProtected (zelprotect.h).
#include "zelprotect.h"

#include <sys/stat.h>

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

}  // namespace

WINBASEAPI BOOL WINAPI ZelIsFileOwnerProtected(LPCWSTR path) {
    return win32::GuardExport<BOOL>(FALSE, [&]() -> BOOL {
        auto linuxPath = win32::ToLinuxPath(path);
        if (!linuxPath.ok()) {
            return win32::Finish(linuxPath.error);
        }
        return win32::Finish(CheckOwnerProtected(linuxPath.value));
    });
}
