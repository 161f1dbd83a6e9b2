// The host programs' module manager: forwards each operation to a ModuleManagerLib (which owns
// the module manager library and its instance) inside a guard, with a log line on entry, on
// success and on failure. It keeps no state of its own and enforces no order. See
// ModuleManager.h for how a host uses it.
#pragma once

#include <functional>
#include <memory>

#include "framework/host/ModuleManager.h"

namespace Ostrand {

class ModuleManagerClient : public ModuleManager {
public:
    // Makes the bus a bridge wraps; the default binds the bus library (MessageBusClient).
    using BusFactory = std::function<std::shared_ptr<MessageBus>()>;

    // Loads Brantock.so and creates one module manager instance with the create flag (the
    // system passes 0). Null, logged, when the library or the instance cannot be had.
    static std::unique_ptr<ModuleManager> getInstance(uint8_t createFlag) noexcept;

    explicit ModuleManagerClient(std::shared_ptr<ModuleManagerLib> lib,
                                 BusFactory busFactory = nullptr);
    // Releases the binding: the instance is destroyed and the library released with it.
    ~ModuleManagerClient() override;

    ModuleStatus initialize(std::shared_ptr<AppConfig> config,
                            const ModuleParameters& parameters) override;
    ModuleStatus start() override;
    ModuleStatus stop() override;
    ModuleStatus wait() override;
    ModuleStatus addModule(const ModuleDescription& module) override;
    ModuleStatus addModuleList(const std::vector<ModuleDescription>& modules,
                               ModuleStatusList& statuses) override;
    ModuleStatus loadModule(const ModuleDescription& module) override;
    ModuleStatus loadModuleList(const std::vector<ModuleDescription>& modules,
                                ModuleStatusList& statuses) override;
    ModuleStatus unloadModule(const std::u16string& name, uint8_t flag) override;
    ModuleStatus purgeModule(const std::u16string& name, uint8_t flag) override;
    std::shared_ptr<MessageBus> createMessageBusBridge(
        const std::u16string& moduleName,
        std::shared_ptr<Ambertide::IOCContainer> container) override;

private:
    std::shared_ptr<ModuleManagerLib> lib_;
    BusFactory busFactory_;
};

}  // namespace Ostrand
