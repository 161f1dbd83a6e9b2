/*
 * Wraps the library seam with a handle check, exception guards and logging. Loading first takes a
 * module the process already holds and only otherwise loads the file.
 */
#include "framework/dll/DllLoader.h"

#include "diagnostics/ETWLogging.h"
#include "framework/Guard.h"
#include "framework/ModuleStatus.h"

namespace Ostrand {

DllLoader::DllLoader(std::shared_ptr<DllAPI> api)
    : api_(api ? std::move(api) : std::make_shared<DllAPI>()) {}

DllLoader::~DllLoader() = default;

bool DllLoader::loadDLL(const std::u16string& path, HMODULE* handle) {
    if (handle == nullptr) {
        ZEL_LOG(ETWLogging::LevelWarning, u"Ostrand::DllLoader::loadDLL",
                u"Invalid pHandle specified. Exiting.");
        return false;
    }
    const ModuleStatus status = guardedCall(u"Ostrand::DllLoader::loadDLL", [&]() -> ModuleStatus {
        // GetModuleHandleEx with no flags raises the module's reference count, so a handle got
        // this way is released by freeLibrary like a loaded one.
        if (api_->getModuleHandleEx(0, path.c_str(), handle)) {
            return MODULE_STATUS_SUCCESS;
        }
        return api_->loadLibrary(path.c_str(), handle) ? MODULE_STATUS_SUCCESS
                                                       : MODULE_STATUS_UNSUCCESSFUL;
    });
    if (status == MODULE_STATUS_SUCCESS) {
        return true;
    }
    ZEL_LOG(ETWLogging::LevelError, u"Ostrand::DllLoader::loadDLL",
            u"Failed to load library. Error code: %ls(%lu).", getModuleStatusName(status), status);
    return false;
}

FARPROC DllLoader::getProcAddress(HMODULE handle, LPCSTR name) {
    FARPROC address = nullptr;
    // Whatever the guard returns, a throw leaves address null, which is how the failure is seen
    // and logged below.
    guardedCall(u"Ostrand::DllLoader::getProcAddress", [&]() -> ModuleStatus {
        address = api_->getProcAddress(handle, name);
        return MODULE_STATUS_SUCCESS;
    });
    if (address == nullptr) {
        ZEL_LOG(ETWLogging::LevelWarning, u"Ostrand::DllLoader::getProcAddress",
                u"getProcAddress was unsuccessful in finding the handle's address");
    }
    return address;
}

bool DllLoader::freeLibrary(HMODULE handle) {
    // Not guarded: a throw from the seam reaches the caller.
    return api_->freeLibrary(handle);
}

}  // namespace Ostrand
