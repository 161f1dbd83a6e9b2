// Attributes, deletion, folders, copies and moves.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "fileapi.h"
#include "shlwapi.h"
#include "winbase.h"

#include "base/ExportGuard.h"
#include "base/UniqueFd.h"
#include "file/FdIo.h"
#include "file/Files.h"
#include "file/Paths.h"
#include "machine/MachineRoot.h"

namespace win32 {
namespace {

// Hints without effect here, and the bits Windows documents as not settable (ignored there too).
constexpr DWORD kAcceptedAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_ARCHIVE |
    FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_DIRECTORY |
    FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_DEVICE |
    FILE_ATTRIBUTE_ENCRYPTED | FILE_ATTRIBUTE_SPARSE_FILE;

// lstat with the Windows error for a missing path.
DWORD LstatPath(const std::string& path, struct stat* st) {
    if (::lstat(path.c_str(), st) == 0) {
        return ERROR_SUCCESS;
    }
    return errno == ENOENT ? MissingPathError(path) : Win32ErrorFromErrno(errno);
}

bool IsLinkToFolder(const std::string& path) {
    struct stat target {};
    return ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
}

}  // namespace

DWORD AttributesFromStat(const struct stat& st, const struct stat* followed) {
    if (S_ISLNK(st.st_mode)) {
        const bool folder = followed != nullptr && S_ISDIR(followed->st_mode);
        return FILE_ATTRIBUTE_REPARSE_POINT |
               (folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE);
    }
    if (S_ISDIR(st.st_mode)) {
        return FILE_ATTRIBUTE_DIRECTORY;
    }
    DWORD attributes = FILE_ATTRIBUTE_ARCHIVE;
    if (IsReadOnlyFile(st)) {
        attributes |= FILE_ATTRIBUTE_READONLY;
    }
    if (!S_ISREG(st.st_mode)) {
        attributes |= FILE_ATTRIBUTE_DEVICE;
    }
    return attributes;
}

Result<DWORD> GetAttributes(const std::string& path) {
    struct stat st {};
    const DWORD err = LstatPath(path, &st);
    if (err != ERROR_SUCCESS) {
        return Result<DWORD>::Fail(err);
    }
    struct stat followed {};
    const bool haveTarget = S_ISLNK(st.st_mode) && ::stat(path.c_str(), &followed) == 0;
    return Result<DWORD>::Ok(AttributesFromStat(st, haveTarget ? &followed : nullptr));
}

DWORD SetAttributes(const std::string& path, DWORD attributes) {
    if ((attributes & ~kAcceptedAttributes) != 0) {
        return ERROR_NOT_SUPPORTED;
    }
    struct stat st {};
    const DWORD err = LstatPath(path, &st);
    if (err != ERROR_SUCCESS) {
        return err;
    }
    const bool readOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (S_ISLNK(st.st_mode)) {
        // The attributes of a link are its own; what it points to keeps its attributes.
        return readOnly ? ERROR_NOT_SUPPORTED : ERROR_SUCCESS;
    }
    if (S_ISDIR(st.st_mode)) {
        return readOnly ? ERROR_NOT_SUPPORTED : ERROR_SUCCESS;
    }
    const mode_t mode =
        readOnly ? (st.st_mode & ~(S_IWUSR | S_IWGRP | S_IWOTH)) : (st.st_mode | S_IWUSR);
    if ((mode & 07777) != (st.st_mode & 07777) && ::chmod(path.c_str(), mode & 07777) != 0) {
        return Win32ErrorFromErrno(errno);
    }
    return ERROR_SUCCESS;
}

DWORD DeletePath(const std::string& path) {
    struct stat st {};
    const DWORD err = LstatPath(path, &st);
    if (err != ERROR_SUCCESS) {
        return err;
    }
    // Folders, and links to folders, are removed with RemoveDirectoryW, as on Windows.
    if (S_ISDIR(st.st_mode) || (S_ISLNK(st.st_mode) && IsLinkToFolder(path))) {
        return ERROR_ACCESS_DENIED;
    }
    if (IsReadOnlyFile(st)) {
        return ERROR_ACCESS_DENIED;
    }
    return ::unlink(path.c_str()) == 0 ? ERROR_SUCCESS : Win32ErrorFromErrno(errno);
}

DWORD MakeDirectory(const std::string& path) {
    if (!IsValidNameForCreate(path)) {
        return ERROR_INVALID_NAME;
    }
    if (::mkdir(path.c_str(), kNewFolderMode) != 0) {
        return errno == ENOENT ? ERROR_PATH_NOT_FOUND : Win32ErrorFromErrno(errno);
    }
    // The umask narrows mkdir's mode: the new folder gets its mode again, through a descriptor
    // of the folder itself (never through a link put in its place).
    UniqueFd folder(RetryOnEintr(
        [&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
    if (!folder.valid() || ::fchmod(folder.get(), kNewFolderMode) != 0) {
        const DWORD error = Win32ErrorFromErrno(errno);
        ::rmdir(path.c_str());
        return error;
    }
    return ERROR_SUCCESS;
}

DWORD RemoveEmptyDirectory(const std::string& path) {
    struct stat st {};
    const DWORD err = LstatPath(path, &st);
    if (err != ERROR_SUCCESS) {
        return err;
    }
    if (S_ISLNK(st.st_mode)) {
        // A link to a folder is removed itself; what it points to is never touched.
        if (!IsLinkToFolder(path)) {
            return ERROR_DIRECTORY;
        }
        return ::unlink(path.c_str()) == 0 ? ERROR_SUCCESS : Win32ErrorFromErrno(errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        return ERROR_DIRECTORY;
    }
    if (::rmdir(path.c_str()) == 0) {
        return ERROR_SUCCESS;
    }
    return errno == EEXIST ? ERROR_DIR_NOT_EMPTY : Win32ErrorFromErrno(errno);
}

DWORD CopyRegularFile(const std::string& from, const std::string& to, bool failIfExists) {
    struct stat src {};
    if (::stat(from.c_str(), &src) != 0) {
        return errno == ENOENT ? MissingPathError(from) : Win32ErrorFromErrno(errno);
    }
    if (S_ISDIR(src.st_mode)) {
        return ERROR_ACCESS_DENIED;
    }
    if (!IsValidNameForCreate(to)) {
        return ERROR_INVALID_NAME;
    }
    struct stat dst {};
    if (::stat(to.c_str(), &dst) == 0) {
        if (failIfExists) {
            return ERROR_FILE_EXISTS;
        }
        if (S_ISDIR(dst.st_mode) || IsReadOnlyFile(dst)) {
            return ERROR_ACCESS_DENIED;
        }
        if (dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) {
            return ERROR_SHARING_VIOLATION;  // copying a file onto itself
        }
    }
    const int in = RetryOnEintr([&] { return ::open(from.c_str(), O_RDONLY | O_CLOEXEC); });
    if (in < 0) {
        return Win32ErrorFromErrno(errno);
    }
    // The copy is written beside the target and renamed over it, so a failed copy never leaves
    // a half-written target behind; it keeps the source's permission bits, and with them its
    // read-only attribute.
    const DWORD err = ReplaceFileAtomically(to, src.st_mode, [&](int out) -> DWORD {
        char buffer[65536];
        for (;;) {
            const ssize_t n = RetryOnEintr([&] { return ::read(in, buffer, sizeof buffer); });
            if (n <= 0) {
                return n == 0 ? ERROR_SUCCESS : Win32ErrorFromErrno(errno);
            }
            const DWORD written = WriteAll(out, buffer, static_cast<size_t>(n));
            if (written != ERROR_SUCCESS) {
                return written;
            }
        }
    });
    ::close(in);
    return err;
}

namespace {

// Makes a rename into the folder durable: the folder's entries are flushed to the disk.
DWORD SyncFolderOf(const std::string& path) {
    const std::string folder = ParentFolder(path);
    const int fd =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return Win32ErrorFromErrno(errno);
    }
    const int rc = RetryOnEintr([&] { return ::fsync(fd); });
    const DWORD error = rc == 0 ? ERROR_SUCCESS : Win32ErrorFromErrno(errno);
    ::close(fd);
    return error;
}

// rename(2), or with `replace` false renameat2's RENAME_NOREPLACE (EEXIST for an existing
// target). On a file system without RENAME_NOREPLACE a link and an unlink refuse an existing
// target the same way (a folder, which cannot be linked, moves there only with `replace`).
// 0, or -1 with errno.
int RenameNoReplace(const std::string& from, const std::string& to, bool replace) {
    if (replace) {
        return ::rename(from.c_str(), to.c_str());
    }
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return -1;
    }
    if (::link(from.c_str(), to.c_str()) != 0) {
        return -1;
    }
    return ::unlink(from.c_str());
}

// The move itself; MovePath adds the write-through.
DWORD MoveOnly(const std::string& from, const std::string& to, DWORD flags) {
    struct stat src {};
    const DWORD err = LstatPath(from, &src);
    if (err != ERROR_SUCCESS) {
        return err;
    }
    if (!IsValidNameForCreate(to)) {
        return ERROR_INVALID_NAME;
    }
    struct stat dst {};
    bool same = false;  // two names of one file: the rename changes nothing
    if (::lstat(to.c_str(), &dst) == 0) {
        same = dst.st_dev == src.st_dev && dst.st_ino == src.st_ino;
        if (!same) {
            if (!(flags & MOVEFILE_REPLACE_EXISTING) || S_ISDIR(dst.st_mode) ||
                S_ISDIR(src.st_mode)) {
                return S_ISDIR(dst.st_mode) && (flags & MOVEFILE_REPLACE_EXISTING)
                           ? ERROR_ACCESS_DENIED
                           : ERROR_ALREADY_EXISTS;
            }
            if (IsReadOnlyFile(dst)) {
                return ERROR_ACCESS_DENIED;
            }
        }
    }
    // Without MOVEFILE_REPLACE_EXISTING nothing that appeared at the target since the look-up
    // above is replaced either: the kernel refuses an existing target in the rename itself.
    const bool replace = (flags & MOVEFILE_REPLACE_EXISTING) != 0;
    if (RenameNoReplace(from, to, replace || same) == 0) {
        return ERROR_SUCCESS;
    }
    if (errno == EEXIST) {
        return ERROR_ALREADY_EXISTS;
    }
    if (errno == EXDEV) {
        if (!(flags & MOVEFILE_COPY_ALLOWED) || S_ISDIR(src.st_mode)) {
            return ERROR_NOT_SAME_DEVICE;
        }
        const DWORD copied = CopyRegularFile(from, to, !replace);
        if (copied != ERROR_SUCCESS) {
            return copied;
        }
        return ::unlink(from.c_str()) == 0 ? ERROR_SUCCESS : Win32ErrorFromErrno(errno);
    }
    return errno == ENOENT ? ERROR_PATH_NOT_FOUND : Win32ErrorFromErrno(errno);
}

}  // namespace

DWORD MovePath(const std::string& from, const std::string& to, DWORD flags) {
    const DWORD moved = MoveOnly(from, to, flags);
    if (moved != ERROR_SUCCESS || !(flags & MOVEFILE_WRITE_THROUGH)) {
        return moved;
    }
    // Write-through: the call returns once the new name is on the disk.
    return SyncFolderOf(to);
}

}  // namespace win32

namespace {

// Converts a path argument, runs the operation, sets the last error and returns the BOOL.
template <typename Fn>
BOOL WithPath(LPCWSTR path, Fn&& fn) {
    return win32::GuardExport<BOOL>(FALSE, [&]() -> BOOL {
        auto p = win32::ToLinuxPath(path);
        if (!p.ok()) {
            return win32::Finish(p.error);
        }
        return win32::Finish(fn(p.value));
    });
}

template <typename Fn>
BOOL WithTwoPaths(LPCWSTR from, LPCWSTR to, Fn&& fn) {
    return WithPath(from, [&](const std::string& f) -> DWORD {
        auto t = win32::ToLinuxPath(to);
        return t.ok() ? fn(f, t.value) : t.error;
    });
}

}  // namespace

WINBASEAPI DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName) {
    return win32::GuardExport<DWORD>(INVALID_FILE_ATTRIBUTES, [&]() -> DWORD {
        auto path = win32::ToLinuxPath(lpFileName);
        auto attributes =
            path.ok() ? win32::GetAttributes(path.value) : win32::Result<DWORD>::Fail(path.error);
        SetLastError(attributes.error);
        return attributes.ok() ? attributes.value : INVALID_FILE_ATTRIBUTES;
    });
}

// Differences from Windows: only the read-only attribute is stored (as the owner-write
// permission bit); HIDDEN, SYSTEM and the like, and read-only on a folder, fail with
// ERROR_NOT_SUPPORTED.
WINBASEAPI BOOL WINAPI SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes) {
    return WithPath(lpFileName, [&](const std::string& p) {
        return win32::SetAttributes(p, dwFileAttributes);
    });
}

WINBASEAPI BOOL WINAPI DeleteFileW(LPCWSTR lpFileName) {
    return WithPath(lpFileName, [](const std::string& p) { return win32::DeletePath(p); });
}

// Differences from Windows: a security descriptor fails with ERROR_NOT_SUPPORTED.
WINBASEAPI BOOL WINAPI CreateDirectoryW(LPCWSTR lpPathName,
                                        LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
    if (lpSecurityAttributes != nullptr && lpSecurityAttributes->lpSecurityDescriptor != nullptr) {
        return win32::Finish(ERROR_NOT_SUPPORTED);
    }
    return WithPath(lpPathName, [](const std::string& p) { return win32::MakeDirectory(p); });
}

WINBASEAPI BOOL WINAPI RemoveDirectoryW(LPCWSTR lpPathName) {
    return WithPath(lpPathName,
                    [](const std::string& p) { return win32::RemoveEmptyDirectory(p); });
}

WINBASEAPI BOOL WINAPI CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName,
                                 BOOL bFailIfExists) {
    return WithTwoPaths(lpExistingFileName, lpNewFileName,
                        [&](const std::string& f, const std::string& t) {
                            return win32::CopyRegularFile(f, t, bFailIfExists != FALSE);
                        });
}

// MOVEFILE_DELAY_UNTIL_REBOOT records the operation as Windows does, in the registry's
// "PendingFileRenameOperations" (see Files.h); only root may (ERROR_ACCESS_DENIED otherwise).
// Differences from Windows: nothing carries the operations out, as this machine never restarts.
WINBASEAPI BOOL WINAPI MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName,
                                   DWORD dwFlags) {
    if (dwFlags & MOVEFILE_DELAY_UNTIL_REBOOT) {
        if (dwFlags & MOVEFILE_COPY_ALLOWED) {
            return win32::Finish(ERROR_INVALID_PARAMETER);
        }
        if (lpNewFileName == nullptr) {
            return WithPath(lpExistingFileName, [](const std::string& f) {
                return win32::ScheduleMoveAtRestart(f, std::string());
            });
        }
        return WithTwoPaths(lpExistingFileName, lpNewFileName,
                            [&](const std::string& f, const std::string& t) {
                                return win32::ScheduleMoveAtRestart(
                                    f, t, (dwFlags & MOVEFILE_REPLACE_EXISTING) != 0);
                            });
    }
    if (lpNewFileName == nullptr) {
        return win32::Finish(ERROR_INVALID_PARAMETER);
    }
    return WithTwoPaths(
        lpExistingFileName, lpNewFileName,
        [&](const std::string& f, const std::string& t) { return win32::MovePath(f, t, dwFlags); });
}

WINBASEAPI BOOL WINAPI MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName) {
    return MoveFileExW(lpExistingFileName, lpNewFileName, MOVEFILE_COPY_ALLOWED);
}

WINBASEAPI BOOL WINAPI PathFileExistsW(LPCWSTR pszPath) {
    return win32::GuardExport<BOOL>(FALSE, [&]() -> BOOL {
        auto path = win32::ToLinuxPath(pszPath);
        struct stat st {};
        if (!path.ok()) {
            SetLastError(path.error);
            return FALSE;
        }
        if (::stat(path.value.c_str(), &st) != 0) {
            SetLastError(errno == ENOENT ? win32::MissingPathError(path.value)
                                         : win32::Win32ErrorFromErrno(errno));
            return FALSE;
        }
        return TRUE;
    });
}
