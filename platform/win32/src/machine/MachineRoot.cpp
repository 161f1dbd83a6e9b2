#include "machine/MachineRoot.h"

#include <sys/stat.h>

#include <cstdlib>

namespace win32 {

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
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return Result<std::string>::Fail(ERROR_PATH_NOT_FOUND);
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

}  // namespace win32
