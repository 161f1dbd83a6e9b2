/*
 * Keeps the process's own record of the libraries it loaded, on top of the system dynamic loader,
 * keyed by the loader's handle, which is the module's link_map. LoadLibraryFromPath resolves and
 * opens the file, lets a verifier see it, then has the loader open the descriptor's /proc name, so
 * the file checked is the file mapped. ReleaseModule and AddModuleReference keep the record's
 * count in step with the loader's own. Lookups search the record first, then the loader's list of
 * link maps, under g_mutex.
 */
#include "loader/Loader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "base/UniqueFd.h"
#include "knownfolders/KnownFolders.h"
#include "libloaderapi.h"
#include "module/ModuleFileName.h"

namespace win32 {
namespace {

// One library loaded through LoadLibraryFromPath. Its device and inode identify its file, so a
// later load of that file under any path is matched to it. references counts the loads and added
// references that ReleaseModule must balance before the entry goes.
struct LoadedLibrary {
    std::string path;           // as the caller named it (a Linux path)
    std::vector<UniqueFd> fds;  // every descriptor name the library was loaded under
    dev_t device = 0;
    ino_t inode = 0;
    int references = 0;
};

// Held across dlopen/dlclose, so a library's constructors and destructors may load and free
// libraries themselves (the same thread takes it again).
std::recursive_mutex g_mutex;
// An entry exists only while its references is above zero.
std::map<void*, LoadedLibrary> g_libraries;
// Descriptors whose names still name a library that stays loaded for another reason.
std::vector<UniqueFd> g_retired;

std::string DescriptorName(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The process's default search for bare names (SetDefaultDllDirectories); 0 until it is set.
std::atomic<DWORD> g_defaultSearch{0};

// A name holding a '/' is taken as it is. A bare name goes to the system folder once
// SetDefaultSearch chose it, otherwise next to the program: with the program at /opt/app/prog,
// foo.dll becomes /opt/app/foo.dll. Whether the file exists is left to the open.
Result<std::string> ResolveLibraryPath(const std::string& path) {
    if (path.find('/') != std::string::npos) {
        return Result<std::string>::Ok(path);
    }
    if ((g_defaultSearch.load() & LOAD_LIBRARY_SEARCH_SYSTEM32) != 0) {
        auto system = SystemFolder(false);
        if (!system.ok()) {
            return system;
        }
        return Result<std::string>::Ok(system.value + "/" + path);
    }
    auto program = ProgramPath();
    if (!program.ok()) {
        return program;
    }
    return Result<std::string>::Ok(program.value.substr(0, program.value.rfind('/') + 1) + path);
}

// Must run right after the failing dlopen, as dlerror reports only the last error. Any other
// failure counts as a file the loader could not use.
DWORD LoadErrorFromDlerror() {
    const char* text = ::dlerror();
    // A missing dependency is a missing module, as Windows reports it.
    if (text != nullptr && std::string(text).find("No such file") != std::string::npos) {
        return ERROR_MOD_NOT_FOUND;
    }
    return ERROR_BAD_EXE_FORMAT;
}

link_map* FirstLinkMap() {
    return _r_debug.r_map;
}

// The name the system loader can be asked again for this module.
std::string ReopenName(void* handle) {
    auto found = g_libraries.find(handle);
    if (found != g_libraries.end() && !found->second.fds.empty()) {
        return DescriptorName(found->second.fds.front().get());
    }
    // A handle outside the record is asked for under the name the loader keeps for it; the
    // program's own entry has an empty name.
    const auto* map = static_cast<const link_map*>(handle);
    return map->l_name != nullptr ? map->l_name : "";
}

}  // namespace

// Only LOAD_LIBRARY_SEARCH_SYSTEM32 on its own is taken, while other valid flags fail with
// ERROR_NOT_SUPPORTED, so once set the search stays on the system folder.
Result<bool> SetDefaultSearch(DWORD flags) {
    constexpr DWORD kValid = LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS |
                             LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
    if (flags == 0 || (flags & ~kValid) != 0) {
        return Result<bool>::Fail(ERROR_INVALID_PARAMETER);
    }
    if (flags != LOAD_LIBRARY_SEARCH_SYSTEM32) {
        return Result<bool>::Fail(ERROR_NOT_SUPPORTED);
    }
    g_defaultSearch.store(flags);
    return Result<bool>::Ok(true);
}

bool IsLoadedModule(void* handle) {
    if (handle == nullptr) {
        return false;
    }
    for (link_map* map = FirstLinkMap(); map != nullptr; map = map->l_next) {
        if (map == handle) {
            return true;
        }
    }
    return false;
}

// Missing files and folders are reported as a missing module. The verifier runs before the lock is
// taken and is given the open descriptor, not the path, so replacing the file afterwards cannot
// change what is loaded.
Result<void*> LoadLibraryFromPath(const std::string& requested, const LoadVerifier& verify) {
    using R = Result<void*>;
    auto path = ResolveLibraryPath(requested);
    if (!path.ok()) {
        return R::Fail(path.error);
    }
    UniqueFd fd(RetryOnEintr([&] { return ::open(path.value.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!fd.valid()) {
        const DWORD error = Win32ErrorFromErrno(errno);
        return R::Fail(error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                           ? static_cast<DWORD>(ERROR_MOD_NOT_FOUND)
                           : error);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return R::Fail(Win32ErrorFromErrno(errno));
    }
    if (S_ISDIR(info.st_mode)) {
        return R::Fail(ERROR_ACCESS_DENIED);
    }
    if (!S_ISREG(info.st_mode)) {
        return R::Fail(ERROR_BAD_EXE_FORMAT);
    }
    if (verify) {
        const DWORD verdict = verify(DescriptorName(fd.get()));
        if (verdict != ERROR_SUCCESS) {
            return R::Fail(verdict);
        }
    }

    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    // The same file loaded before is asked for under its first name, so it gains no new one.
    for (auto& [handle, library] : g_libraries) {
        if (library.device == info.st_dev && library.inode == info.st_ino) {
            // RTLD_NOLOAD only looks the name up and, when found, raises the loader's count, which
            // is why a different handle is closed again.
            void* again = ::dlopen(ReopenName(handle).c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
            if (again == handle) {
                ++library.references;
                return R::Ok(handle);
            }
            if (again != nullptr) {
                ::dlclose(again);
            }
        }
    }
    void* handle = ::dlopen(DescriptorName(fd.get()).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return R::Fail(LoadErrorFromDlerror());
    }
    // The loader may hand back a handle already in the record; then the first path and identity
    // stay, and the new descriptor is kept too, so its name stays taken.
    LoadedLibrary& library = g_libraries[handle];
    if (library.references == 0) {
        library.path = path.value;
        library.device = info.st_dev;
        library.inode = info.st_ino;
    }
    library.fds.push_back(std::move(fd));
    ++library.references;
    return R::Ok(handle);
}

// Each call undoes one dlopen; a handle on the loader's list but not in the record is closed
// directly.
Result<bool> ReleaseModule(void* handle) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    auto found = g_libraries.find(handle);
    if (found == g_libraries.end()) {
        if (!IsLoadedModule(handle)) {
            return Result<bool>::Fail(ERROR_MOD_NOT_FOUND);
        }
        ::dlclose(handle);
        return Result<bool>::Ok(true);
    }
    // Read before dlclose, which may unmap the link_map ReopenName reads.
    const std::string name = ReopenName(handle);
    ::dlclose(handle);
    if (--found->second.references > 0) {
        return Result<bool>::Ok(true);
    }
    // At the last reference a NOLOAD open tells whether the loader still holds the library, as
    // another's dependency or pinned; its descriptors then move to g_retired so their numbers are
    // not reused while the loader knows the library by those names.
    void* still = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (still != nullptr) {
        ::dlclose(still);
        for (auto& fd : found->second.fds) {
            g_retired.push_back(std::move(fd));
        }
    }
    g_libraries.erase(found);
    return Result<bool>::Ok(true);
}

// The link_map the loader reports for the object containing the address is the same value as its
// handle.
Result<void*> ModuleOfAddress(const void* address) {
    Dl_info info{};
    link_map* map = nullptr;
    if (address == nullptr ||
        ::dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 ||
        map == nullptr) {
        return Result<void*>::Fail(ERROR_MOD_NOT_FOUND);
    }
    return Result<void*>::Ok(map);
}

// An empty name stands for the program. A bare name matches a base name case-insensitively, so
// FOO.DLL finds /lib/foo.dll; a name with '/' must match whole. The record comes first since it
// keeps the caller's paths; map order is by handle, so among several matches the lowest wins.
Result<void*> ModuleByName(const std::string& name) {
    if (name.empty()) {
        return Result<void*>::Ok(FirstLinkMap());
    }
    const bool bare = name.find('/') == std::string::npos;
    const auto matches = [&](const std::string& path) {
        return bare ? ::strcasecmp(BaseName(path).c_str(), name.c_str()) == 0 : path == name;
    };
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    for (const auto& [handle, library] : g_libraries) {
        if (matches(library.path)) {
            return Result<void*>::Ok(handle);
        }
    }
    for (link_map* map = FirstLinkMap(); map != nullptr; map = map->l_next) {
        if (map->l_name != nullptr && map->l_name[0] != '\0' && !g_libraries.count(map) &&
            matches(map->l_name)) {
            return Result<void*>::Ok(map);
        }
    }
    return Result<void*>::Fail(ERROR_MOD_NOT_FOUND);
}

// A NOLOAD open raises the loader's count, with RTLD_NODELETE when pinning so the library then
// outlives every dlclose. The record's count rises too, so a later ReleaseModule balances; the
// program is only checked.
Result<bool> AddModuleReference(void* handle, bool pin) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    if (!IsLoadedModule(handle)) {
        return Result<bool>::Fail(ERROR_MOD_NOT_FOUND);
    }
    if (handle == FirstLinkMap()) {
        return Result<bool>::Ok(true);  // the program is never unloaded
    }
    const std::string name = ReopenName(handle);
    void* again = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD | (pin ? RTLD_NODELETE : 0));
    if (again != handle) {
        if (again != nullptr) {
            ::dlclose(again);
        }
        return Result<bool>::Fail(ERROR_MOD_NOT_FOUND);
    }
    auto found = g_libraries.find(handle);
    if (found != g_libraries.end()) {
        ++found->second.references;
    }
    return Result<bool>::Ok(true);
}

// A null handle and a loader entry with an empty name both mean the program; a recorded library
// reports the caller's path, not its descriptor name.
Result<std::string> ModulePath(void* handle) {
    if (handle == nullptr) {
        return ProgramPath();
    }
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    auto found = g_libraries.find(handle);
    if (found != g_libraries.end()) {
        return Result<std::string>::Ok(found->second.path);
    }
    if (!IsLoadedModule(handle)) {
        return Result<std::string>::Fail(ERROR_MOD_NOT_FOUND);
    }
    const auto* map = static_cast<const link_map*>(handle);
    if (map->l_name == nullptr || map->l_name[0] == '\0') {
        return ProgramPath();
    }
    return Result<std::string>::Ok(map->l_name);
}

std::optional<std::string> LoadedLibraryPath(const void* handle) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    auto found = g_libraries.find(const_cast<void*>(handle));
    if (found == g_libraries.end()) {
        return std::nullopt;
    }
    return found->second.path;
}

}  // namespace win32
