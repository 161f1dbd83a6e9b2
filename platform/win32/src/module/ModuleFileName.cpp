/*
 * Maps an address to the file path of the loaded image that holds it, as UTF-16. dladdr1 finds the
 * image's link_map entry. Shared libraries are named there, but the main program has an empty
 * name, so ProgramPath reads /proc/self/exe for it instead. ModuleFileNameOfAddress wraps the
 * Result-returning implementation for export and records the outcome with SetLastError.
 */
#include "module/ModuleFileName.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <new>
#include <string>

#include "base/ExportGuard.h"
#include "base/text.h"
#include "errhandlingapi.h"
#include "loader/Loader.h"
#include "zelmodule.h"

namespace win32 {

// The loader names the main image with an empty string; its path comes from /proc.
Result<std::string> ProgramPath() {
    std::string path(256, '\0');
    for (;;) {
        // readlink writes no terminator and silently truncates, so a result that fills the whole
        // buffer may be cut short and is retried with a larger buffer.
        const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
        if (n < 0) {
            return Result<std::string>::Fail(Win32ErrorFromErrno(errno));
        }
        if (static_cast<size_t>(n) < path.size()) {
            path.resize(static_cast<size_t>(n));
            return Result<std::string>::Ok(std::move(path));
        }
        // The buffer doubles, 256 then 512 then 1024 bytes, until the link fits with room to
        // spare.
        path.resize(path.size() * 2);
    }
}

Result<std::u16string> ModuleFileNameOfAddressImpl(const void* address) {
    Dl_info info{};
    struct link_map* map = nullptr;
    // RTLD_DL_LINKMAP makes dladdr1 also return the image's link_map entry, whose l_name is the
    // path it was loaded by.
    if (address == nullptr ||
        ::dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 ||
        map == nullptr) {
        return Result<std::u16string>::Fail(ERROR_MOD_NOT_FOUND);
    }
    std::string path;
    if (map->l_name == nullptr || map->l_name[0] == '\0') {
        auto program = ProgramPath();
        if (!program.ok()) {
            return Result<std::u16string>::Fail(program.error);
        }
        path = std::move(program.value);
    } else if (auto opened = LoadedLibraryPath(map)) {
        path = std::move(*opened);  // loaded from a descriptor: the path it was opened by
    } else {
        path = map->l_name;
    }
    auto wide = Utf8ToUtf16(path);
    if (!wide) {
        return Result<std::u16string>::Fail(ERROR_NO_UNICODE_TRANSLATION);
    }
    return Result<std::u16string>::Ok(std::move(*wide));
}

std::u16string ModuleFileNameOfAddress(const void* address) noexcept {
    return win32::GuardExport(std::u16string(), [&] {
        auto result = ModuleFileNameOfAddressImpl(address);
        // The last error is set on success as well as on failure, from whatever code the result
        // carries.
        SetLastError(result.error);
        return result.ok() ? std::move(result.value) : std::u16string();
    });
}

}  // namespace win32
