/*
 * Registration.cpp writes and deletes the HKEY_CLASSES_ROOT keys of in-process COM classes, each
 * under ComGuard. For registration it finds the absolute path of the library containing a given
 * address. For each class it then creates CLSID\{guid}\InprocServer32, whose default value is that
 * path and whose ThreadingModel is "Both". For unregistration it deletes each class's whole CLSID
 * key.
 */
#include "comserver/Registration.h"

#include <string>

#include <objbase.h>
#include <winreg.h>

#include "base/text.h"
#include "com/ComGuard.h"
#include "loader/Loader.h"

namespace comserver {
namespace {

std::u16string ClassKey(const CLSID& clsid) {
    // The braced GUID text has 38 characters plus its terminator, so 40 is enough.
    OLECHAR text[40];
    StringFromGUID2(clsid, text, 40);
    return u"CLSID\\" + std::u16string(text);
}

// The absolute path of the library that holds the address: the path the loader opened it by
// (a library checked and loaded through a descriptor is known to the system loader only by the
// descriptor's name).
bool LibraryPath(const void* address, std::u16string& path) {
    const win32::Result<void*> module = win32::ModuleOfAddress(address);
    if (!module.ok()) {
        return false;
    }
    const win32::Result<std::string> file = win32::ModulePath(module.value);
    // Only an absolute path, one that starts with '/', is accepted for the registry.
    if (!file.ok() || file.value.empty() || file.value[0] != '/') {
        return false;
    }
    const win32::Result<std::u16string> wide = win32::Utf8ToUtf16(file.value);
    path = wide.value;
    return wide.ok();
}

// The size is in bytes and includes the terminator. For example, "Both" is written as 5 × 2 = 10
// bytes.
LSTATUS SetText(HKEY key, const char16_t* name, const std::u16string& text) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
}

HRESULT WriteClasses(const void* addressInLibrary, std::span<const CLSID* const> classes) {
    std::u16string path;
    if (!LibraryPath(addressInLibrary, path)) {
        return SELFREG_E_CLASS;
    }
    // Classes are written in order and the loop stops at the first failure. Keys written before
    // that failure stay in place.
    for (const CLSID* clsid : classes) {
        HKEY key = nullptr;
        const std::u16string subKey = ClassKey(*clsid) + u"\\InprocServer32";
        LSTATUS status = RegCreateKeyExW(HKEY_CLASSES_ROOT, subKey.c_str(), 0, nullptr, 0,
                                         KEY_WRITE, nullptr, &key, nullptr);
        if (status == ERROR_SUCCESS) {
            status = SetText(key, nullptr, path);
            if (status == ERROR_SUCCESS) {
                status = SetText(key, u"ThreadingModel", u"Both");
            }
            // The key is closed whether or not its values could be set.
            RegCloseKey(key);
        }
        if (status != ERROR_SUCCESS) {
            return SELFREG_E_CLASS;
        }
    }
    return S_OK;
}

HRESULT DeleteClasses(std::span<const CLSID* const> classes) {
    for (const CLSID* clsid : classes) {
        // The whole CLSID key is deleted, including InprocServer32 and anything else under it. A
        // key that does not exist counts as already removed.
        const LSTATUS status = RegDeleteTreeW(HKEY_CLASSES_ROOT, ClassKey(*clsid).c_str());
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
            return SELFREG_E_CLASS;
        }
    }
    return S_OK;
}

}  // namespace

HRESULT RegisterInprocServer(const void* addressInLibrary, std::span<const CLSID* const> classes) {
    return win32::ComGuard([&] { return WriteClasses(addressInLibrary, classes); });
}

HRESULT UnregisterClasses(std::span<const CLSID* const> classes) {
    return win32::ComGuard([&] { return DeleteClasses(classes); });
}

}  // namespace comserver
