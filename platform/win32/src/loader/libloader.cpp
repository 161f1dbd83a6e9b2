// Exported loader functions (libloaderapi.h).
#include "libloaderapi.h"

#include <dlfcn.h>

#include <algorithm>

#include "base/ExportGuard.h"
#include "file/Paths.h"
#include "base/text.h"
#include "errhandlingapi.h"
#include "loader/Loader.h"

using namespace win32;

namespace {

// Load kinds that would map a file without running it: recognised, but refused with
// ERROR_NOT_SUPPORTED.
constexpr DWORD kUnsupportedLoadFlags = DONT_RESOLVE_DLL_REFERENCES | LOAD_LIBRARY_AS_DATAFILE |
                                        LOAD_LIBRARY_AS_IMAGE_RESOURCE |
                                        LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE;
// Every flag Load accepts; beyond the checks in Load, none of them changes how the library is
// found.
constexpr DWORD kKnownLoadFlags =
    kUnsupportedLoadFlags | LOAD_WITH_ALTERED_SEARCH_PATH | LOAD_IGNORE_CODE_AUTHZ_LEVEL |
    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_APPLICATION_DIR |
    LOAD_LIBRARY_SEARCH_USER_DIRS | LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;

// In order: a missing or empty name or an unknown flag gives ERROR_INVALID_PARAMETER, an
// unsupported flag ERROR_NOT_SUPPORTED, a name with no Linux path ERROR_MOD_NOT_FOUND. After the
// load, the last error is set from its result on success as on failure, and the handle returned is
// the loader's own.
HMODULE Load(LPCWSTR name, DWORD flags, const LoadVerifier& verify) {
    if (name == nullptr || name[0] == u'\0' || (flags & ~kKnownLoadFlags) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if ((flags & kUnsupportedLoadFlags) != 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    const auto path = ToLinuxPath(name);
    if (!path.ok()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    const auto loaded = LoadLibraryFromPath(path.value, verify);
    SetLastError(loaded.error);
    return loaded.ok() ? static_cast<HMODULE>(loaded.value) : nullptr;
}

// The Windows name of the library this layer stands in for.
bool IsKernel32(LPCWSTR name) {
    static constexpr char16_t kName[] = u"kernel32.dll";
    size_t i = 0;
    // Only ASCII letters are lowered, and both strings must end together: KERNEL32.DLL matches,
    // while kernel32 and kernel32.dll.mui do not.
    for (; name[i] != u'\0' && kName[i] != u'\0'; ++i) {
        const char16_t c = name[i] >= u'A' && name[i] <= u'Z' ? name[i] - u'A' + u'a' : name[i];
        if (c != kName[i]) {
            return false;
        }
    }
    return name[i] == u'\0' && kName[i] == u'\0';
}

}  // namespace

// A file handle is never accepted; otherwise Load does the work with no verifier.
WINBASEAPI HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags) {
    return GuardExport<HMODULE>(nullptr, [&]() -> HMODULE {
        if (hFile != nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        return Load(lpLibFileName, dwFlags, nullptr);
    });
}

WINBASEAPI HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName) {
    return LoadLibraryExW(lpLibFileName, nullptr, 0);
}

// The verifier gets the opened descriptor's name in UTF-16, the caller's name and context. Any
// result but ERROR_SUCCESS fails the load with that code, as does a name that cannot be converted.
WINBASEAPI HMODULE WINAPI ZelLoadLibraryVerifiedW(LPCWSTR lpLibFileName, DWORD dwFlags,
                                                  PZEL_LOAD_VERIFIER verifier, void* context) {
    return GuardExport<HMODULE>(nullptr, [&]() -> HMODULE {
        if (verifier == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        return Load(lpLibFileName, dwFlags, [&](const std::string& opened) -> DWORD {
            auto wide = Utf8ToUtf16(opened);
            if (!wide.ok()) {
                return wide.error;
            }
            return verifier(wide.value.c_str(), lpLibFileName, context);
        });
    });
}

// A null module means the program. The handle must be on the loader's list, so a freed or made-up
// value fails with ERROR_INVALID_HANDLE before dlsym sees it; success clears the last error.
WINBASEAPI FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    return GuardExport<FARPROC>(nullptr, [&]() -> FARPROC {
        void* handle =
            hModule != nullptr ? static_cast<void*>(hModule) : ModuleByName(std::string()).value;
        if (!IsLoadedModule(handle)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        // Ordinals (values below 0x10000) have no meaning for our libraries.
        if (reinterpret_cast<uintptr_t>(lpProcName) < 0x10000) {
            SetLastError(ERROR_PROC_NOT_FOUND);
            return nullptr;
        }
        void* symbol = ::dlsym(handle, lpProcName);
        if (symbol == nullptr) {
            SetLastError(ERROR_PROC_NOT_FOUND);
            return nullptr;
        }
        SetLastError(ERROR_SUCCESS);
        return reinterpret_cast<FARPROC>(symbol);
    });
}

// A null or unknown handle fails through ReleaseModule with ERROR_MOD_NOT_FOUND.
WINBASEAPI BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
    return GuardExport<BOOL>(FALSE, [&]() -> BOOL {
        const auto released = ReleaseModule(hLibModule);
        if (!released.ok()) {
            SetLastError(released.error);
            return FALSE;
        }
        return TRUE;
    });
}

// The out handle is cleared first, so it is null on every later failure. PIN together with
// UNCHANGED_REFCOUNT is refused. With FROM_ADDRESS the name argument is read as an address inside
// the module. Unless UNCHANGED_REFCOUNT is given, the module found gains a reference FreeLibrary
// must release, or with PIN one that keeps it loaded for good.
WINBASEAPI BOOL WINAPI GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule) {
    return GuardExport<BOOL>(FALSE, [&]() -> BOOL {
        if (phModule != nullptr) {
            *phModule = nullptr;
        }
        const DWORD known = GET_MODULE_HANDLE_EX_FLAG_PIN |
                            GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT |
                            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;
        const bool pin = (dwFlags & GET_MODULE_HANDLE_EX_FLAG_PIN) != 0;
        const bool unchanged = (dwFlags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) != 0;
        if (phModule == nullptr || (dwFlags & ~known) != 0 || (pin && unchanged)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        Result<void*> found;
        if ((dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) != 0) {
            found = ModuleOfAddress(lpModuleName);
        } else {
            const auto name = lpModuleName != nullptr ? ToLinuxPath(lpModuleName)
                                                      : Result<std::string>::Ok(std::string());
            found = name.ok() ? ModuleByName(name.value) : Result<void*>::Fail(ERROR_MOD_NOT_FOUND);
        }
        if (!found.ok()) {
            SetLastError(found.error);
            return FALSE;
        }
        if (!unchanged) {
            const auto referenced = AddModuleReference(found.value, pin);
            if (!referenced.ok()) {
                SetLastError(referenced.error);
                return FALSE;
            }
        }
        *phModule = static_cast<HMODULE>(found.value);
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    });
}

// SetDefaultSearch decides; only LOAD_LIBRARY_SEARCH_SYSTEM32 alone succeeds.
WINBASEAPI BOOL WINAPI SetDefaultDllDirectories(DWORD DirectoryFlags) {
    return GuardExport<BOOL>(FALSE, [&]() -> BOOL {
        const auto set = SetDefaultSearch(DirectoryFlags);
        SetLastError(set.error);
        return set.ok() ? TRUE : FALSE;
    });
}

// Unlike GetModuleHandleExW, a module found by name gains no reference; kernel32.dll is answered
// with the module holding this very function.
WINBASEAPI HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName) {
    return GuardExport<HMODULE>(nullptr, [&]() -> HMODULE {
        Result<void*> found;
        if (lpModuleName != nullptr && IsKernel32(lpModuleName)) {
            // The layer stays loaded for good; pinning it once through the loader also makes its
            // handle one that symbol lookups accept.
            found = ModuleOfAddress(reinterpret_cast<const void*>(&GetModuleHandleW));
            if (found.ok()) {
                const auto pinned = AddModuleReference(found.value, true);
                if (!pinned.ok()) {
                    found = Result<void*>::Fail(pinned.error);
                }
            }
        } else {
            const auto name = lpModuleName != nullptr ? ToLinuxPath(lpModuleName)
                                                      : Result<std::string>::Ok(std::string());
            found = name.ok() ? ModuleByName(name.value) : Result<void*>::Fail(ERROR_MOD_NOT_FOUND);
        }
        SetLastError(found.error);
        return found.ok() ? static_cast<HMODULE>(found.value) : nullptr;
    });
}

// On success the length without the terminator comes back. A zero size fails with
// ERROR_INSUFFICIENT_BUFFER only once the module is found. The buffer is too small when the name
// needs nSize or more units: /a/b.so with nSize 5 gives /a/b and returns 5; with nSize 7 it gives
// /a/b.s and returns 7, as the terminator would not fit.
WINBASEAPI DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
    return GuardExport<DWORD>(0, [&]() -> DWORD {
        if (lpFilename == nullptr && nSize != 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        const auto path = ModulePath(hModule);
        if (!path.ok()) {
            SetLastError(path.error);
            return 0;
        }
        auto wide = Utf8ToUtf16(path.value);
        if (!wide.ok()) {
            SetLastError(wide.error);
            return 0;
        }
        if (nSize == 0) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        // Too small: the name is cut, still terminated, and the size comes back.
        if (wide.value.size() >= nSize) {
            std::copy_n(wide.value.data(), nSize - 1, lpFilename);
            lpFilename[nSize - 1] = u'\0';
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return nSize;
        }
        std::copy(wide.value.begin(), wide.value.end(), lpFilename);
        lpFilename[wide.value.size()] = u'\0';
        SetLastError(ERROR_SUCCESS);
        return static_cast<DWORD>(wide.value.size());
    });
}
