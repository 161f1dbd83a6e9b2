#include "machine/MachineRoot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>

#include "file/Files.h"
#include "file/Paths.h"
#include "registry/Database.h"

namespace win32 {
namespace {

// How long a thread takes a root it found to be a folder on trust: the root is looked up for
// nearly every file the layer opens, and it is made before the programs start and removed after
// they end.
constexpr std::chrono::seconds kCheckedFor{1};

struct CheckedRoot {
    std::string root;
    std::chrono::steady_clock::time_point at;
};

thread_local CheckedRoot t_checked;

}  // namespace

DWORD CheckRootsMachineRoot(const std::string& root, std::string* offender) {
    // The folder itself: root's, and no other user may add or replace an entry (a sticky
    // folder would still let them make "etw" or "registry" first).
    struct stat folder {};
    if (::stat(root.c_str(), &folder) != 0) {
        return Win32ErrorFromErrno(errno);
    }
    if (!S_ISDIR(folder.st_mode) || folder.st_uid != 0 ||
        (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        if (offender != nullptr) {
            *offender = root;
        }
        return ERROR_ACCESS_DENIED;
    }
    // It and the folders above, as written (a link on the way root's) and as resolved: as an
    // installer's folders are checked.
    return CheckFoldersAbove(root, offender);
}

Result<std::string> MachineRoot() {
    const char* value = std::getenv("ZEL_MACHINE_ROOT");
    if (value == nullptr || value[0] == '\0') {
        return Result<std::string>::Fail(ERROR_BAD_ENVIRONMENT);
    }
    std::string root(value);
    if (root[0] != '/') {
        return Result<std::string>::Fail(ERROR_BAD_PATHNAME);
    }
    while (root.size() > 1 && root.back() == '/') {
        root.pop_back();
    }
    const auto now = std::chrono::steady_clock::now();
    if (t_checked.root != root || now - t_checked.at >= kCheckedFor) {
        struct stat st {};
        if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            t_checked.root.clear();
            return Result<std::string>::Fail(ERROR_PATH_NOT_FOUND);
        }
        // A program running as root writes its files below the root: a root another user may
        // change could lead those writes anywhere.
        if (::geteuid() == 0 && CheckRootsMachineRoot(root, nullptr) != ERROR_SUCCESS) {
            t_checked.root.clear();
            return Result<std::string>::Fail(ERROR_ACCESS_DENIED);
        }
        t_checked = {root, now};
    }
    return Result<std::string>::Ok(std::move(root));
}

Result<std::string> MachinePath(const std::string& relative) {
    auto root = MachineRoot();
    if (!root.ok()) {
        return root;
    }
    std::string path = std::move(root.value);
    if (!relative.empty()) {
        if (relative[0] != '/') {
            path.push_back('/');
        }
        path += relative;
    }
    return Result<std::string>::Ok(std::move(path));
}

Result<bool> MachineIsSetUp() {
    const auto path = registry::RegistryDatabasePath();
    if (!path.ok()) {
        return Result<bool>::Fail(path.error);
    }
    struct stat st {};
    if (::lstat(path.value.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return Result<bool>::Ok(false);
        }
        // A user other than root may not enter root's registry folder: its being there is what
        // tells (the user reaches the registry through the registry service).
        struct stat folder {};
        if (errno == EACCES && ::lstat(ParentFolder(path.value).c_str(), &folder) == 0) {
            return Result<bool>::Ok(S_ISDIR(folder.st_mode));
        }
        return Result<bool>::Fail(Win32ErrorFromErrno(errno));
    }
    return Result<bool>::Ok(S_ISREG(st.st_mode));
}

}  // namespace win32
