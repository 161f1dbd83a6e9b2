// The framework's registry seam: machine-wide values read with a plain key in the process's own
// registry view. Every registry error collapses into MODULE_STATUS_UNSUCCESSFUL.
#pragma once

#include <string>

#include <windows.h>

#include "framework/ModuleStatus.h"

namespace Ostrand {

class RegistryAPI {
public:
    virtual ~RegistryAPI();
    // A string of at most 259 characters under HKEY_LOCAL_MACHINE; the text up to its first
    // null. 0, or MODULE_STATUS_UNSUCCESSFUL with `value` untouched.
    virtual ModuleStatus readString(const std::u16string& keyPath, const std::u16string& valueName,
                                    std::u16string& value);
    // A DWORD value under HKEY_LOCAL_MACHINE; 0, or MODULE_STATUS_UNSUCCESSFUL.
    virtual ModuleStatus readDWORD(const std::u16string& keyPath, const std::u16string& valueName,
                                   DWORD& value);
};

}  // namespace Ostrand
