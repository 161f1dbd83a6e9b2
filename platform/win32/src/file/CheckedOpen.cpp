// OpenCheckedFile (Files.h), ZelOpenCheckedFile and ZelCreateCheckedFile (zelprotect.h): the one
// way a file in a folder another user could write is opened or made.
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
    if ((st.st_mode & check.refusedBits) != 0) {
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
    return FileCheck{.kind = FileCheck::Kind::RegularFile,
                     .owner = ::geteuid(),
                     .refusedBits = S_IWGRP | S_IWOTH,
                     .mode = std::nullopt,
                     .create = false};
}

namespace {

// A check that can hold: bits within 0777, a mode that is not refused, and only a regular file
// (with its mode) created.
bool Coherent(const FileCheck& check) {
    if ((check.refusedBits & ~0777) != 0) {
        return false;
    }
    if (check.mode && ((*check.mode & ~0777) != 0 || (*check.mode & check.refusedBits) != 0)) {
        return false;
    }
    return !check.create || (check.mode && check.kind == FileCheck::Kind::RegularFile);
}

}  // namespace

Result<int> OpenCheckedFile(const std::string& path, int access, const FileCheck& check) {
    using R = Result<int>;
    if ((access != O_RDONLY && access != O_WRONLY && access != O_RDWR) || !Coherent(check)) {
        return R::Fail(ERROR_INVALID_PARAMETER);
    }
    // No link followed (a dangling one is not created through either); a pipe or device does not
    // block the open, nor becomes the controlling terminal.
    const int create = check.create ? O_CREAT : 0;
    UniqueFd fd(RetryOnEintr([&] {
        return ::open(path.c_str(),
                      access | create | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                      check.create ? *check.mode : 0);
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
    if (check.mode && (st.st_mode & 07777) != *check.mode && ::fchmod(fd.get(), *check.mode) != 0) {
        return R::Fail(Win32ErrorFromErrno(errno));
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return R::Fail(Win32ErrorFromErrno(errno));
    }
    return R::Ok(fd.release());
}

}  // namespace win32

namespace {

// ZelOpenCheckedFile and ZelCreateCheckedFile: the caller's own regular file that nobody else may
// write, opened (or made) as `check` adds.
HANDLE OpenOwnFile(LPCWSTR path, DWORD desiredAccess, win32::FileCheck check) {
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
                                     read && write ? O_RDWR : (write ? O_WRONLY : O_RDONLY), check);
    if (!fd.ok()) {
        SetLastError(fd.error);
        return INVALID_HANDLE_VALUE;
    }
    return win32::FileHandleOver(fd.value, read, write);
}

}  // namespace

WINBASEAPI HANDLE WINAPI ZelOpenCheckedFile(LPCWSTR path, DWORD desiredAccess) {
    return win32::GuardExport(INVALID_HANDLE_VALUE, [&]() -> HANDLE {
        return OpenOwnFile(path, desiredAccess, win32::OwnFileCheck());
    });
}

WINBASEAPI HANDLE WINAPI ZelCreateCheckedFile(LPCWSTR path, DWORD desiredAccess, DWORD mode) {
    return win32::GuardExport(INVALID_HANDLE_VALUE, [&]() -> HANDLE {
        // A mode beyond 0777 or one that lets others write fails the check's own test.
        win32::FileCheck check = win32::OwnFileCheck();
        check.mode = static_cast<mode_t>(mode);
        check.create = true;
        return OpenOwnFile(path, desiredAccess, check);
    });
}
