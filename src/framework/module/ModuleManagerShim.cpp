/*
 * Forwards this module's unload request to the manager's callback with the reserved argument 0. A
 * null callback or a null name is logged and refused instead.
 */
#include "framework/module/ModuleManagerShim.h"

#include "diagnostics/ETWLogging.h"

namespace Ostrand::internal {

ModuleStatus ModuleManagerShim::unload(LPCWSTR moduleName) {
    if (callback_ == nullptr || moduleName == nullptr) {
        ZEL_LOG(ETWLogging::LevelError, u"Ostrand::internal::ModuleManagerShim::unload",
                u"Invalid module manager callback or module name.");
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    return callback_(context_, moduleName, 0);
}

}  // namespace Ostrand::internal
