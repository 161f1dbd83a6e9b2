// ZelIsFileOwnerProtected, ZelOpenOwnerOnlyFile, ZelSetOwnerOnlyAccess and
// ZelTightenFolderAccess (zelprotect.h).
#include "zelprotect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/ExportGuard.h"
#include "base/text.h"
#include "base/UniqueFd.h"
#include "file/FileHandles.h"
#include "file/Files.h"
#include "file/Paths.h"
#include "zelidentity.h"

namespace {

bool OnlyRootMayChange(const struct stat& st) {
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// As a secure library search checks a folder: the file and every folder above it, as written
// (links followed, so a folder that holds a link counts) and as resolved (so the folders a link
// leads through count too).
DWORD CheckOwnerProtected(const std::string& path, std::string* offender) {
    if (path.empty() || path[0] != '/') {
        return ERROR_BAD_PATHNAME;  // a relative path depends on the current folder
    }
    struct stat file {};
    if (::lstat(path.c_str(), &file) != 0) {
        return errno == ENOENT ? win32::MissingPathError(path) : win32::Win32ErrorFromErrno(errno);
    }
    if (!S_ISREG(file.st_mode) || !OnlyRootMayChange(file)) {
        if (offender != nullptr) {
            *offender = path;
        }
        return ERROR_ACCESS_DENIED;
    }
    return win32::CheckFoldersAbove(win32::ParentFolder(path), offender);
}

// The caller's own file or folder, opened without following a link or blocking and checked
// (OpenCheckedFile), whatever its mode: what may be tightened.
win32::Result<int> OpenOwnFileOrFolder(const std::string& path, win32::FileCheck::Kind kind) {
    return win32::OpenCheckedFile(path, O_RDONLY,
                                  {.kind = kind,
                                   .owner = ::geteuid(),
                                   .refusedBits = 0,
                                   .mode = std::nullopt,
                                   .create = false});
}

// Through the checked descriptor, so that the mode set is the mode of what was checked; a file
// or folder of another user is refused, never changed.
DWORD SetOwnerOnly(const std::string& path) {
    auto opened = OpenOwnFileOrFolder(path, win32::FileCheck::Kind::FileOrFolder);
    if (!opened.ok()) {
        return opened.error;
    }
    const win32::UniqueFd fd(opened.value);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return win32::Win32ErrorFromErrno(errno);
    }
    return ::fchmod(fd.get(), S_ISDIR(st.st_mode) ? 0700 : 0600) == 0
               ? ERROR_SUCCESS
               : win32::Win32ErrorFromErrno(errno);
}

// Through a descriptor of the folder itself, never through a link put in its place.
DWORD TightenFolder(const std::string& path) {
    auto opened = OpenOwnFileOrFolder(path, win32::FileCheck::Kind::Folder);
    if (!opened.ok()) {
        return opened.error;
    }
    const win32::UniqueFd fd(opened.value);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return win32::Win32ErrorFromErrno(errno);
    }
    const mode_t mode = st.st_mode & 07777;
    if ((mode & ~win32::kNewFolderMode) == 0) {
        return ERROR_SUCCESS;
    }
    return ::fchmod(fd.get(), mode & win32::kNewFolderMode) == 0
               ? ERROR_SUCCESS
               : win32::Win32ErrorFromErrno(errno);
}

}  // namespace

namespace win32 {
namespace {

// A folder on the way to a protected file: owned by root or the caller, and no other user may
// change its entries. A sticky folder (as /tmp) that others may write is allowed: they cannot
// remove or rename the entry below it, which is itself checked to be root's or the caller's.
bool FolderOthersCannotChange(const struct stat& st) {
    if (!S_ISDIR(st.st_mode) || !ZelIsTrustedUser(st.st_uid, ZelGetCurrentUserId())) {
        return false;
    }
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

// A link on the way: only root or the caller may point it elsewhere.
bool LinkOthersCannotChange(const char* path) {
    struct stat st {};
    return ::lstat(path, &st) == 0 &&
           (!S_ISLNK(st.st_mode) || ZelIsTrustedUser(st.st_uid, ZelGetCurrentUserId()));
}

// Every folder from `folder` up to "/" passes the check on what stat (links followed, each link
// itself root's or the caller's) or lstat reports; else the first that fails is named in
// `offender`.
DWORD CheckFolderChain(std::string folder, bool followLinks, std::string* offender) {
    for (;;) {
        struct stat st {};
        if ((followLinks ? ::stat(folder.c_str(), &st) : ::lstat(folder.c_str(), &st)) != 0) {
            return Win32ErrorFromErrno(errno);
        }
        if (!FolderOthersCannotChange(st) ||
            (followLinks && !LinkOthersCannotChange(folder.c_str()))) {
            if (offender != nullptr) {
                *offender = folder;
            }
            return ERROR_ACCESS_DENIED;
        }
        if (folder == "/") {
            return ERROR_SUCCESS;
        }
        folder = ParentFolder(folder);
    }
}

}  // namespace

DWORD CheckFoldersAbove(const std::string& folder, std::string* offender) {
    if (const DWORD written = CheckFolderChain(folder, true, offender); written != 0) {
        return written;
    }
    const std::unique_ptr<char, decltype(&::free)> resolved(::realpath(folder.c_str(), nullptr),
                                                            &::free);
    if (!resolved) {
        return Win32ErrorFromErrno(errno);
    }
    return CheckFolderChain(resolved.get(), false, offender);
}

}  // namespace win32

namespace win32 {

Result<int> OpenOwnerOnlyFile(const std::string& path) {
    using R = Result<int>;
    // Made 0600 when missing; a file that its group or others may open in any way is refused.
    const FileCheck check{.kind = FileCheck::Kind::RegularFile,
                          .owner = ::geteuid(),
                          .refusedBits = 077,
                          .mode = kOwnerOnlyFileMode,
                          .create = true};
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto opened = OpenCheckedFile(path, O_RDONLY, check);
        if (opened.ok()) {
            return opened;
        }
        switch (opened.error) {
            case ERROR_CANT_RESOLVE_FILENAME:
            case ERROR_BAD_FILE_TYPE:
            case ERROR_INVALID_OWNER:
            case ERROR_INVALID_ACL:
                break;
            case ERROR_DIRECTORY_NOT_SUPPORTED:  // a folder is never removed
                return R::Fail(ERROR_ACCESS_DENIED);
            default:
                return opened;
        }
        // Not the caller's alone: whoever may open it could hold its lock. It goes (a link
        // itself, never what it points to) and is made again.
        if (attempt != 0 || ::unlink(path.c_str()) != 0) {
            break;
        }
    }
    return R::Fail(ERROR_ACCESS_DENIED);
}

}  // namespace win32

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
        return win32::Finish(CheckOwnerProtected(linuxPath.value, nullptr));
    });
}

WINBASEAPI BOOL WINAPI ZelCheckFileOwnerProtected(LPCWSTR path, LPWSTR part, DWORD chars) {
    return win32::GuardExport<BOOL>(FALSE, [&]() -> BOOL {
        if (part == nullptr || chars == 0) {
            return win32::Finish(ERROR_INVALID_PARAMETER);
        }
        part[0] = u'\0';
        auto linuxPath = win32::ToLinuxPath(path);
        if (!linuxPath.ok()) {
            return win32::Finish(linuxPath.error);
        }
        std::string offender;
        const DWORD result = CheckOwnerProtected(linuxPath.value, &offender);
        if (!offender.empty()) {
            const auto text = win32::Utf8ToUtf16(offender);
            if (!text.ok() || text.value.size() >= chars) {
                return win32::Finish(ERROR_INSUFFICIENT_BUFFER);
            }
            std::copy(text.value.begin(), text.value.end(), part);
            part[text.value.size()] = u'\0';
        }
        return win32::Finish(result);
    });
}

WINBASEAPI HANDLE WINAPI ZelOpenOwnerOnlyFile(LPCWSTR path) {
    return win32::GuardExport(INVALID_HANDLE_VALUE, [&]() -> HANDLE {
        auto linuxPath = win32::ToLinuxPath(path);
        if (!linuxPath.ok()) {
            SetLastError(linuxPath.error);
            return INVALID_HANDLE_VALUE;
        }
        auto fd = win32::OpenOwnerOnlyFile(linuxPath.value);
        if (!fd.ok()) {
            SetLastError(fd.error);
            return INVALID_HANDLE_VALUE;
        }
        return win32::FileHandleOver(fd.value, true, false);
    });
}

WINBASEAPI BOOL WINAPI ZelTightenFolderAccess(LPCWSTR path) {
    return win32::GuardExport<BOOL>(FALSE, [&]() -> BOOL {
        auto linuxPath = win32::ToLinuxPath(path);
        if (!linuxPath.ok()) {
            return win32::Finish(linuxPath.error);
        }
        return win32::Finish(TightenFolder(linuxPath.value));
    });
}
