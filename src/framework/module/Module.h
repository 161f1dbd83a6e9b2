// The interface the module entries drive: one object per module handle, made by the library's
// factory, initialised, started, stopped, uninitialised and destroyed by the module manager.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "framework/ModuleStatus.h"
#include "framework/bus/MessageBus.h"
#include "framework/module/ModuleManagerShim.h"

namespace Ostrand {

// A module's settings from the manager; keys compare exactly.
using ModuleSettings = std::unordered_map<std::u16string, std::u16string>;

class Module {
public:
    virtual ~Module() = default;
    virtual ModuleStatus initialize() = 0;
    virtual ModuleStatus start() = 0;
    virtual ModuleStatus stop() = 0;
    virtual ModuleStatus uninitialize() = 0;
    virtual ModuleStatus baseInitialize(const std::u16string& name,
                                        const std::u16string& secondName,
                                        const ModuleSettings& settings,
                                        const std::shared_ptr<internal::ModuleManagerShim>& shim,
                                        const std::shared_ptr<MessageBus>& bus) = 0;
};

}  // namespace Ostrand
