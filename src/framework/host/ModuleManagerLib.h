// Binds a host program to the module manager library (Brantock.so): loads it, creates one
// module-manager instance through the library's table and turns each request into one table
// call, packing configurations, module descriptions and parameters into the manager's records.
//
// Not locked: a host program calls it from one thread. The library stays loaded while this
// object lives; the instance is destroyed before the library is released.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/ModuleStatus.h"
#include "framework/dll/SharedLibrary.h"
#include "framework/host/AppConfig.h"
#include "framework/host/ModuleManagerFunctions.h"

namespace Ostrand {

using ModuleParameters = std::map<std::u16string, std::u16string>;
// One (status, module name) pair per description of a list call, in list order.
using ModuleStatusList = std::vector<std::pair<ModuleStatus, std::u16string>>;

class ModuleManagerLib {
public:
    // With no library, loads Brantock.so (moduleManagerLibraryInfo). Throws ModuleException
    // when the library cannot be loaded or the instance cannot be created (logged).
    explicit ModuleManagerLib(uint8_t createFlag, std::shared_ptr<SharedLibrary> library = nullptr);
    // Destroys the instance (a failure is logged) and releases the library; never throws.
    virtual ~ModuleManagerLib();

    ModuleManagerLib(const ModuleManagerLib&) = delete;
    ModuleManagerLib& operator=(const ModuleManagerLib&) = delete;

    virtual ModuleStatus initialize(std::shared_ptr<AppConfig> config,
                                    const ModuleParameters& parameters);
    // Loads the configured modules. Their StartModule runs on the calling thread.
    virtual ModuleStatus start();
    virtual ModuleStatus stop();
    // Blocks until every loaded module has asked to be unloaded and is gone.
    virtual ModuleStatus wait();
    virtual ModuleStatus addModule(const ModuleDescription& module);
    // Every status of `statuses` starts as MODULE_STATUS_UNSUCCESSFUL.
    virtual ModuleStatus addModuleList(const std::vector<ModuleDescription>& modules,
                                       ModuleStatusList& statuses);
    virtual ModuleStatus loadModule(const ModuleDescription& module);
    // Every status of `statuses` starts as MODULE_STATUS_SUCCESS.
    virtual ModuleStatus loadModuleList(const std::vector<ModuleDescription>& modules,
                                        ModuleStatusList& statuses);
    virtual ModuleStatus unloadModule(const std::u16string& name, uint8_t flag);
    virtual ModuleStatus purgeModule(const std::u16string& name, uint8_t flag);

protected:
    ModuleStatus createInstance();
    void destroyInstance();

private:
    using ListEntry = uint32_t (*)(ModuleManagerHandle, const uint8_t*, uint32_t*, uint64_t);
    ModuleStatus callList(ListEntry entry, ModuleStatus initial,
                          const std::vector<ModuleDescription>& modules,
                          ModuleStatusList& statuses);

    uint8_t createFlag_;
    std::shared_ptr<SharedLibrary> library_;
    ModuleManagerHandle handle_ = 0;
    const ModuleManagerFunctions* functions_ = nullptr;
};

}  // namespace Ostrand
