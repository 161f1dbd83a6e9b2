#include "file/ProtectedRead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "base/UniqueFd.h"
#include "file/Paths.h"

namespace win32 {
namespace {

bool TrustedOwner(uid_t owner) {
    return owner == 0 || owner == ::geteuid();
}

// Every folder from `folder` up to "/", as the kernel resolves it (links in the chain are
// resolved first, so the folders checked are the ones the file is in).
DWORD CheckFolders(const std::string& folder, std::string* why) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(folder.c_str(), nullptr),
                                                     &std::free);
    if (real == nullptr) {
        return Win32ErrorFromErrno(errno);
    }
    std::string path = real.get();
    for (;;) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            return Win32ErrorFromErrno(errno);
        }
        const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        const bool sticky = (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0;
        if (!S_ISDIR(st.st_mode) || !TrustedOwner(st.st_uid) || (othersWrite && !sticky)) {
            if (why != nullptr) {
                *why = "the folder " + path + " may be changed by another user";
            }
            return ERROR_ACCESS_DENIED;
        }
        if (path == "/") {
            return ERROR_SUCCESS;
        }
        const size_t slash = path.rfind('/');
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
}

}  // namespace

Result<int> OpenProtectedFile(const std::string& path, std::string* why) {
    using R = Result<int>;
    const auto refuse = [&](const std::string& reason) {
        if (why != nullptr) {
            *why = path + " " + reason;
        }
        return R::Fail(ERROR_ACCESS_DENIED);
    };
    UniqueFd fd(RetryOnEintr(
        [&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
    if (!fd.valid()) {
        if (errno == ELOOP) {
            return refuse("is a link");
        }
        return R::Fail(Win32ErrorFromErrno(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return R::Fail(Win32ErrorFromErrno(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return refuse("is not a regular file");
    }
    if (!TrustedOwner(st.st_uid)) {
        return refuse("belongs to another user (uid " + std::to_string(st.st_uid) + ")");
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return refuse("may be changed by other users");
    }
    if (const DWORD error = CheckFolders(ParentFolder(path), why); error != ERROR_SUCCESS) {
        return R::Fail(error);
    }
    // The descriptor reads normally from here on.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return R::Fail(Win32ErrorFromErrno(errno));
    }
    return R::Ok(fd.release());
}

}  // namespace win32
