// ZelCreateUsersFolder and ZelGetOwnUserFolder (zelprotect.h): a machine-wide folder in which
// every user keeps a folder of their own that nobody else may enter.
#include "zelprotect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/ExportGuard.h"
#include "base/UniqueFd.h"
#include "file/Paths.h"
#include "knownfolders/KnownFolders.h"

namespace win32 {
namespace {

constexpr mode_t kUsersFolderMode = 01777;
constexpr mode_t kOwnFolderMode = 0700;

// A folder opened without following a link or blocking; ERROR_DIRECTORY when something else is
// there.
Result<int> OpenFolder(int at, const std::string& path, struct stat* st) {
    UniqueFd fd(RetryOnEintr([&] {
        return ::openat(at, path.c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }));
    if (!fd.valid()) {
        const int error = errno;
        if (error == ELOOP || error == ENOTDIR) {
            return Result<int>::Fail(ERROR_ACCESS_DENIED);
        }
        return Result<int>::Fail(error == ENOENT ? ERROR_PATH_NOT_FOUND
                                                 : Win32ErrorFromErrno(error));
    }
    if (::fstat(fd.get(), st) != 0) {
        return Result<int>::Fail(Win32ErrorFromErrno(errno));
    }
    return Result<int>::Ok(fd.release());
}

// The users' folder, made and mended by root; for others it must be root's and keep the entries
// of each user to that user (sticky) or let nobody but root add any.
Result<int> OpenUsersFolder(const std::string& path) {
    const bool privileged = ::geteuid() == 0;
    if (privileged) {
        if (const DWORD error = CreateFolderTree(ParentFolder(path)); error != ERROR_SUCCESS) {
            return Result<int>::Fail(error);
        }
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            return Result<int>::Fail(Win32ErrorFromErrno(errno));
        }
    }
    struct stat st {};
    auto opened = OpenFolder(AT_FDCWD, path, &st);
    if (!opened.ok()) {
        return opened;
    }
    UniqueFd fd(opened.value);
    if (st.st_uid != 0) {
        return Result<int>::Fail(ERROR_ACCESS_DENIED);
    }
    const mode_t mode = st.st_mode & 07777;
    if (privileged && mode != kUsersFolderMode && ::fchmod(fd.get(), kUsersFolderMode) != 0) {
        return Result<int>::Fail(Win32ErrorFromErrno(errno));
    }
    if (!privileged && (mode & S_IWOTH) != 0 && (mode & S_ISVTX) == 0) {
        return Result<int>::Fail(ERROR_ACCESS_DENIED);
    }
    return Result<int>::Ok(fd.release());
}

Result<std::string> OwnUserFolder(const std::string& users) {
    using R = Result<std::string>;
    auto usersFolder = OpenUsersFolder(users);
    if (!usersFolder.ok()) {
        return R::Fail(usersFolder.error);
    }
    const UniqueFd parent(usersFolder.value);
    const std::string name = UserName();
    if (::mkdirat(parent.get(), name.c_str(), kOwnFolderMode) != 0 && errno != EEXIST) {
        return R::Fail(Win32ErrorFromErrno(errno));
    }
    struct stat st {};
    auto opened = OpenFolder(parent.get(), name, &st);
    if (!opened.ok()) {
        return R::Fail(opened.error);
    }
    const UniqueFd fd(opened.value);
    // Planted by another user before this one made its own: left as it is, never used.
    if (st.st_uid != ::geteuid()) {
        return R::Fail(ERROR_ACCESS_DENIED);
    }
    if ((st.st_mode & 07777) != kOwnFolderMode && ::fchmod(fd.get(), kOwnFolderMode) != 0) {
        return R::Fail(Win32ErrorFromErrno(errno));
    }
    return R::Ok(users + "/" + name);
}

}  // namespace

}  // namespace win32

WINBASEAPI BOOL WINAPI ZelCreateUsersFolder(LPCWSTR path) {
    return win32::GuardExport<BOOL>(FALSE, [&]() -> BOOL {
        auto linuxPath = win32::ToLinuxPath(path);
        if (!linuxPath.ok()) {
            return win32::Finish(linuxPath.error);
        }
        auto fd = win32::OpenUsersFolder(linuxPath.value);
        if (fd.ok()) {
            ::close(fd.value);
        }
        return win32::Finish(fd.error);
    });
}

WINBASEAPI HRESULT WINAPI ZelGetOwnUserFolder(LPCWSTR usersFolder, PWSTR* path) {
    return win32::GuardExport<HRESULT>(E_OUTOFMEMORY, [&]() -> HRESULT {
        if (path == nullptr) {
            return E_INVALIDARG;
        }
        *path = nullptr;
        auto linuxPath = win32::ToLinuxPath(usersFolder);
        if (!linuxPath.ok()) {
            return HRESULT_FROM_WIN32(linuxPath.error);
        }
        auto own = win32::OwnUserFolder(linuxPath.value);
        if (!own.ok()) {
            return HRESULT_FROM_WIN32(own.error);
        }
        return win32::HandOutPath(own.value, path);
    });
}
