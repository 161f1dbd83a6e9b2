// Loads and frees libraries over the library seam, adding the already-loaded shortcut, status
// codes, logging and exception guards. Only files that pass trust validation are loaded, unless
// the process already holds the module.
#pragma once

#include <memory>
#include <string>

#include <windows.h>

#include "framework/wrappers/DllAPI.h"

namespace Ostrand {

class DllLoader {
public:
    // An empty seam is replaced by a default DllAPI.
    explicit DllLoader(std::shared_ptr<DllAPI> api = nullptr);
    virtual ~DllLoader();

    // A module the process already holds is taken with its reference count raised (no trust
    // check: it was checked when it was first loaded); otherwise the file is loaded through the
    // trust check. True when *handle holds the module.
    virtual bool loadDLL(const std::u16string& path, HMODULE* handle);
    // Null when the name is not found or the seam threw.
    virtual FARPROC getProcAddress(HMODULE handle, LPCSTR name);
    virtual bool freeLibrary(HMODULE handle);

private:
    std::shared_ptr<DllAPI> api_;
};

}  // namespace Ostrand
