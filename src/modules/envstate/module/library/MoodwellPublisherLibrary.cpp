// The MoodwellPublisher module library's factory: its main object is the state publisher.
#include "framework/module/ModuleFactory.h"
#include "modules/envstate/module/MoodwellPublisherImpl.h"

Ostrand::ModuleStatus CreateModuleInstance(Ostrand::Module** out) {
    return Ostrand::createModuleInstance<Messaging::CMoodwellPublisherImpl>(out);
}
