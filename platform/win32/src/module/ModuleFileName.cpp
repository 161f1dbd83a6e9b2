#include "module/ModuleFileName.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <new>
#include <string>

#include "errhandlingapi.h"
#include "zelmodule.h"

namespace win32 {
namespace {

// The program's own path: the loader names the main image with an empty string.
Result<std::string> ProgramPath() {
    std::string path(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
        if (n < 0) {
            return Result<std::string>::Fail(Win32ErrorFromErrno(errno));
        }
        if (static_cast<size_t>(n) < path.size()) {
            path.resize(static_cast<size_t>(n));
            return Result<std::string>::Ok(std::move(path));
        }
        path.resize(path.size() * 2);
    }
}

// Strict UTF-8 to UTF-16; paths that are not UTF-8 cannot be given to the system as text.
Result<std::u16string> Utf16FromPath(const std::string& in) {
    std::u16string out;
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        const auto b0 = static_cast<unsigned char>(in[i]);
        size_t extra = 0;
        char32_t cp = 0;
        char32_t min = 0;
        if (b0 < 0x80) {
            cp = b0;
        } else if ((b0 & 0xE0) == 0xC0) {
            extra = 1, cp = b0 & 0x1F, min = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            extra = 2, cp = b0 & 0x0F, min = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            extra = 3, cp = b0 & 0x07, min = 0x10000;
        } else {
            return Result<std::u16string>::Fail(ERROR_NO_UNICODE_TRANSLATION);
        }
        if (extra != 0 && i + extra >= in.size()) {
            return Result<std::u16string>::Fail(ERROR_NO_UNICODE_TRANSLATION);
        }
        for (size_t k = 1; k <= extra; ++k) {
            const auto b = static_cast<unsigned char>(in[i + k]);
            if ((b & 0xC0) != 0x80) {
                return Result<std::u16string>::Fail(ERROR_NO_UNICODE_TRANSLATION);
            }
            cp = (cp << 6) | (b & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return Result<std::u16string>::Fail(ERROR_NO_UNICODE_TRANSLATION);
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += extra + 1;
    }
    return Result<std::u16string>::Ok(std::move(out));
}

}  // namespace

Result<std::u16string> ModuleFileNameOfAddressImpl(const void* address) {
    Dl_info info{};
    struct link_map* map = nullptr;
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
    } else {
        path = map->l_name;
    }
    return Utf16FromPath(path);
}

std::u16string ModuleFileNameOfAddress(const void* address) noexcept {
    try {
        auto result = ModuleFileNameOfAddressImpl(address);
        SetLastError(result.error);
        return result.ok() ? std::move(result.value) : std::u16string();
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    } catch (...) {
        SetLastError(ERROR_INTERNAL_ERROR);
    }
    return std::u16string();
}

}  // namespace win32
