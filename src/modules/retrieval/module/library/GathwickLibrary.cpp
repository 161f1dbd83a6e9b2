// The Gathwick module library's factory: its main object is the retrieval module.
#include "framework/module/ModuleFactory.h"
#include "modules/retrieval/module/GathwickImpl.h"

Ostrand::ModuleStatus CreateModuleInstance(Ostrand::Module** out) {
    return Ostrand::createModuleInstance<Quillon::ZEL::GathwickImpl>(out);
}
