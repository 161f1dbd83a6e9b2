#include "machine/MachineRoot.h"

#include <sys/stat.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>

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
