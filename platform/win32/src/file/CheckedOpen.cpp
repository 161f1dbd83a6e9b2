// OpenCheckedFile (Files.h) and ZelOpenCheckedFile (zelprotect.h): the one way a file in a folder
// another user could write is opened.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "fileapi.h"
#include "zelprotect.h"

#include "base/ExportGuard.h"
#include "base/UniqueFd.h"
#include "file/FileHandles.h"
#include "file/Files.h"
#include "file/Paths.h"

namespace win32 {
namespace {

// Why what was opened is not what the check asks for; ERROR_SUCCESS when it is.
DWORD Refusal(const struct stat& st, const FileCheck& check) {
    const bool folder = S_ISDIR(st.st_mode);
    if (!folder && !S_ISREG(st.st_mode)) {
        return ERROR_BAD_FILE_TYPE;
    }
    if (folder && check.kind == FileCheck::Kind::RegularFile) {
        return ERROR_DIRECTORY_NOT_SUPPORTED;
    }
    if (!folder && check.kind == FileCheck::Kind::Folder) {
        return ERROR_DIRECTORY;
    }
    if (st.st_uid != check.owner) {
        return ERROR_INVALID_OWNER;
    }
    if (!check.othersMayWrite && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return ERROR_INVALID_ACL;
    }
    return ERROR_SUCCESS;
}

DWORD OpenError(int error, const std::string& path) {
    switch (error) {
        case ENOENT:
            return MissingPathError(path);
        case ENXIO:  // a socket, or a pipe without a reader opened for writing
            return ERROR_BAD_FILE_TYPE;
        case EISDIR:  // a folder opened for writing
            return ERROR_DIRECTORY_NOT_SUPPORTED;
        default:
            return Win32ErrorFromErrno(error);
    }
}

}  // namespace

FileCheck OwnFileCheck() {
    return FileCheck{
        .kind = FileCheck::Kind::RegularFile, .owner = ::geteuid(), .othersMayWrite = false};
}

Result<int> OpenCheckedFile(const std::string& path, int access, const FileCheck& check) {
    using R = Result<int>;
    if (access != O_RDONLY && access != O_WRONLY && access != O_RDWR) {
        return R::Fail(ERROR_INVALID_PARAMETER);
    }
    // No link followed; a pipe or device does not block the open, nor becomes the controlling
    // terminal.
    UniqueFd fd(RetryOnEintr([&] {
        return ::open(path.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }));
    if (!fd.valid()) {
        return R::Fail(OpenError(errno, path));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return R::Fail(Win32ErrorFromErrno(errno));
    }
    if (const DWORD refused = Refusal(st, check); refused != ERROR_SUCCESS) {
        return R::Fail(refused);
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return R::Fail(Win32ErrorFromErrno(errno));
    }
    return R::Ok(fd.release());
}

}  // namespace win32

WINBASEAPI HANDLE WINAPI ZelOpenCheckedFile(LPCWSTR path, DWORD desiredAccess) {
    return win32::GuardExport(INVALID_HANDLE_VALUE, [&]() -> HANDLE {
        const bool read = (desiredAccess & GENERIC_READ) != 0;
        const bool write = (desiredAccess & GENERIC_WRITE) != 0;
        if ((desiredAccess & ~(GENERIC_READ | GENERIC_WRITE)) != 0 || !(read || write)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        auto linuxPath = win32::ToLinuxPath(path);
        if (!linuxPath.ok()) {
            SetLastError(linuxPath.error);
            return INVALID_HANDLE_VALUE;
        }
        auto fd = win32::OpenCheckedFile(linuxPath.value,
                                         read && write ? O_RDWR : (write ? O_WRONLY : O_RDONLY),
                                         win32::OwnFileCheck());
        if (!fd.ok()) {
            SetLastError(fd.error);
            return INVALID_HANDLE_VALUE;
        }
        return win32::FileHandleOver(fd.value, read, write);
    });
}
