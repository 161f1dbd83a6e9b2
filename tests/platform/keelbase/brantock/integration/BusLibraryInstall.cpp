#include "BusLibraryInstall.h"

#include <string>

#include <windows.h>
#include <zelmachine.h>

#include "support/SignedCopy.h"

namespace brantocktest {

bool InstallBusLibrary(const std::string& folder) {
    zeltest::CopyBinary(ZEL_PATH_Tidewire, folder + "/Tidewire.so", zeltest::CopyKind::Signed);
    if (ZelSetUpMachine() != ERROR_SUCCESS) {
        return false;
    }
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\QUILLON\\KEELBASE", 0, nullptr, 0,
                        KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
        return false;
    }
    const std::string withSlash = folder + "/";
    const std::u16string value(withSlash.begin(), withSlash.end());  // test paths are ASCII
    const LONG set =
        RegSetValueExW(key, u"Install Dir", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
    RegCloseKey(key);
    return set == ERROR_SUCCESS;
}

}  // namespace brantocktest
