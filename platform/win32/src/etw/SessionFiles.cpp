#include "etw/SessionFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/UniqueFd.h"
#include "file/Files.h"
#include "machine/MachineRoot.h"

namespace win32::etw {
namespace {

constexpr mode_t kFolderMode = 0755;

// The folder `name` below the folder `parent`, made when missing, opened without following a
// link and checked through its descriptor.
Result<int> OpenFolderBelow(int parent, const char* name) {
    using R = Result<int>;
    const bool made = ::mkdirat(parent, name, kFolderMode) == 0;
    if (!made && errno != EEXIST) {
        return R::Fail(Win32ErrorFromErrno(errno));
    }
    UniqueFd fd(RetryOnEintr([&] {
        // Without O_DIRECTORY, which would take precedence and say ENOTDIR for a link.
        return ::openat(parent, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }));
    if (!fd.valid()) {
        // A link in the folder's place, as OpenCheckedFile says so.
        return R::Fail(errno == ELOOP ? DWORD(ERROR_CANT_RESOLVE_FILENAME)
                                      : Win32ErrorFromErrno(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return R::Fail(Win32ErrorFromErrno(errno));
    }
    if (!S_ISDIR(st.st_mode)) {
        return R::Fail(ERROR_DIRECTORY);
    }
    if (!TrustedOwner(st.st_uid)) {
        return R::Fail(ERROR_INVALID_OWNER);
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return R::Fail(ERROR_INVALID_ACL);
    }
    // Every provider reads the folder, whatever the umask made of it.
    if (made && (st.st_mode & 07777) != kFolderMode && ::fchmod(fd.get(), kFolderMode) != 0) {
        return R::Fail(Win32ErrorFromErrno(errno));
    }
    return R::Ok(fd.release());
}

}  // namespace

bool TrustedOwner(uid_t owner) {
    return owner == ::geteuid() || owner == 0;
}

Result<std::string> CheckedSessionFolder() {
    using R = Result<std::string>;
    // For a process running as root, the root itself has passed its check here.
    auto root = MachineRoot();
    if (!root.ok()) {
        return root;
    }
    const UniqueFd rootFd(RetryOnEintr(
        [&] { return ::open(root.value.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!rootFd.valid()) {
        return R::Fail(Win32ErrorFromErrno(errno));
    }
    auto etw = OpenFolderBelow(rootFd.get(), "etw");
    if (!etw.ok()) {
        return R::Fail(etw.error);
    }
    const UniqueFd etwFd(etw.value);
    auto sessions = OpenFolderBelow(etwFd.get(), "sessions");
    if (!sessions.ok()) {
        return R::Fail(sessions.error);
    }
    ::close(sessions.value);
    return R::Ok(root.value + "/etw/sessions");
}

Result<int> OpenSessionFile(const std::string& path, bool write) {
    FileCheck check{.kind = FileCheck::Kind::RegularFile,
                    .owner = ::geteuid(),
                    .refusedBits = S_IWGRP | S_IWOTH,
                    .mode = std::nullopt,
                    .create = false};
    if (write) {
        check.refusedBits = S_IRWXG | S_IRWXO;
        return OpenCheckedFile(path, O_WRONLY, check);
    }
    auto opened = OpenCheckedFile(path, O_RDONLY, check);
    if (opened.ok() || opened.error != ERROR_INVALID_OWNER || check.owner == 0) {
        return opened;
    }
    check.owner = 0;  // root's file, which a user's process reads too
    return OpenCheckedFile(path, O_RDONLY, check);
}

Result<int> CreateNewFile(const std::string& path, mode_t mode) {
    using R = Result<int>;
    // O_EXCL never opens what is there, a link included: the file is this call's own.
    UniqueFd fd(RetryOnEintr([&] {
        return ::open(path.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                      mode);
    }));
    if (!fd.valid()) {
        return R::Fail(errno == EEXIST ? DWORD(ERROR_FILE_EXISTS) : Win32ErrorFromErrno(errno));
    }
    if (::fchmod(fd.get(), mode) != 0) {
        const DWORD error = Win32ErrorFromErrno(errno);
        ::unlink(path.c_str());
        return R::Fail(error);
    }
    return R::Ok(fd.release());
}

DWORD ReserveSpace(int fd, uint64_t bytes) {
    if (bytes == 0 || ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes)) == 0) {
        return ERROR_SUCCESS;
    }
    return errno == EOPNOTSUPP ? DWORD(ERROR_SUCCESS) : Win32ErrorFromErrno(errno);
}

Result<std::string> ReadUpTo(int fd, uint64_t limit) {
    using R = Result<std::string>;
    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t n = RetryOnEintr([&] { return ::read(fd, buffer, sizeof buffer); });
        if (n < 0) {
            return R::Fail(Win32ErrorFromErrno(errno));
        }
        if (n == 0) {
            return R::Ok(std::move(content));
        }
        if (content.size() + static_cast<size_t>(n) > limit) {
            return R::Fail(ERROR_FILE_TOO_LARGE);
        }
        content.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace win32::etw
