// What a host program holds to run modules (ModuleManagerClient implements it). A host uses it
// in one order, on its main thread:
//
//   auto manager = ModuleManagerClient::getInstance(0);   // null: end the program
//   manager->initialize(config, parameters);              // config from AppConfigFactory
//   manager->start();   // loads the modules; each StartModule runs on this (the calling) thread
//   manager->wait();    // returns when every loaded module has asked to be unloaded
//   manager->stop();
//
// No operation throws: each returns a module status (and logs its entry, success or failure).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "framework/ModuleStatus.h"
#include "framework/bus/MessageBus.h"
#include "framework/host/AppConfig.h"
#include "framework/host/ModuleManagerLib.h"
#include "framework/module/IOCContainer.h"

namespace Ostrand {

class ModuleManager {
public:
    virtual ~ModuleManager() = default;
    virtual ModuleStatus initialize(std::shared_ptr<AppConfig> config,
                                    const ModuleParameters& parameters) = 0;
    virtual ModuleStatus start() = 0;
    virtual ModuleStatus stop() = 0;
    virtual ModuleStatus wait() = 0;
    virtual ModuleStatus addModule(const ModuleDescription& module) = 0;
    virtual ModuleStatus addModuleList(const std::vector<ModuleDescription>& modules,
                                       ModuleStatusList& statuses) = 0;
    virtual ModuleStatus loadModule(const ModuleDescription& module) = 0;
    virtual ModuleStatus loadModuleList(const std::vector<ModuleDescription>& modules,
                                        ModuleStatusList& statuses) = 0;
    virtual ModuleStatus unloadModule(const std::u16string& name, uint8_t flag) = 0;
    virtual ModuleStatus purgeModule(const std::u16string& name, uint8_t flag) = 0;
    // A bus of its own (a new bus client) registered in `container` (a new one when empty) as
    // the MessageBus of "Unnamed registration"; empty when it cannot be made.
    virtual std::shared_ptr<MessageBus> createMessageBusBridge(
        const std::u16string& moduleName, std::shared_ptr<Ambertide::IOCContainer> container) = 0;
};

}  // namespace Ostrand
