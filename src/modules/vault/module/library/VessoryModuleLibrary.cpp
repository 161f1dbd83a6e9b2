// The VessoryModule library's factory: its main object is the vault module.
#include "framework/module/ModuleFactory.h"
#include "modules/vault/module/CVessoryModuleImpl.h"

Ostrand::ModuleStatus CreateModuleInstance(Ostrand::Module** out) {
    return Ostrand::createModuleInstance<CVessoryModuleImpl>(out);
}
