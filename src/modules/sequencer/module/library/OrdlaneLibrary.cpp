// The Ordlane module library's factory: its main object is the sequencer module.
#include "framework/module/ModuleFactory.h"
#include "modules/sequencer/module/COrdlaneModuleImpl.h"

Ostrand::ModuleStatus CreateModuleInstance(Ostrand::Module** out) {
    return Ostrand::createModuleInstance<COrdlaneModuleImpl>(out);
}
