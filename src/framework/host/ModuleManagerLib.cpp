/*
 * Binds the module manager library. The constructor loads it, fetches the function table from
 * CreateObject and creates one instance, whose handle every later call passes back. Each public
 * operation turns its arguments into the packed records of ModuleRecords.h, calls the matching
 * table entry and returns its status. The destructor destroys the instance before releasing the
 * library that holds the table's functions.
 */
#include "framework/host/ModuleManagerLib.h"

#include "diagnostics/ETWLogging.h"
#include "framework/ModuleException.h"
#include "framework/host/ModuleRecords.h"

namespace Ostrand {

ModuleManagerLib::ModuleManagerLib(uint8_t createFlag, std::shared_ptr<SharedLibrary> library)
    : createFlag_(createFlag),
      library_(library ? std::move(library)
                       : std::make_shared<SharedLibrary>(moduleManagerLibraryInfo())) {
    // Throwing here means no ModuleManagerLib exists without an instance.
    if (createInstance() != MODULE_STATUS_SUCCESS) {
        ZEL_LOG(ETWLogging::LevelError, u"Ostrand::ModuleManagerLib::ModuleManagerLib",
                u"Failed to create module manager instance.");
        throw ModuleException("Failed to create module manager instance");
    }
}

ModuleManagerLib::~ModuleManagerLib() {
    // destroyInstance runs while the library is still loaded; an exception from it is swallowed so
    // the library is still released afterwards.
    try {
        destroyInstance();
    } catch (...) {
        // The destructor goes on: the library is still released.
    }
    library_.reset();
}

ModuleStatus ModuleManagerLib::createInstance() {
    using CreateObjectFn = const void* (*)(uint32_t);
    // Reinterprets the library's createObject entry as a function that takes the interface version
    // and returns the table.
    const auto createObject = reinterpret_cast<CreateObjectFn>(
        reinterpret_cast<void*>(library_->getFunctions()->createObject));
    functions_ =
        createObject != nullptr
            ? static_cast<const ModuleManagerFunctions*>(createObject(PLATFORM_INTERFACE_VERSION))
            : nullptr;
    if (functions_ == nullptr) {
        ZEL_LOG(ETWLogging::LevelError, u"Ostrand::ModuleManagerLib::createInstance",
                u"Failed to create object.");
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    const ModuleStatus status = functions_->create(&handle_, createFlag_);
    if (status != MODULE_STATUS_SUCCESS) {
        ZEL_LOG(ETWLogging::LevelError, u"Ostrand::ModuleManagerLib::createInstance",
                u"Failed to create instance of Module Manager. Error code: %ls(%lu).",
                getModuleStatusName(status), status);
        // Clearing the handle makes destroyInstance skip destroy, while functions_ keeps the
        // table.
        handle_ = 0;
    }
    return status;
}

void ModuleManagerLib::destroyInstance() {
    if (handle_ != 0 && functions_ != nullptr) {
        const ModuleStatus status = functions_->destroy(handle_);
        if (status != MODULE_STATUS_SUCCESS) {
            ZEL_LOG(ETWLogging::LevelWarning, u"Ostrand::ModuleManagerLib::destroyInstance",
                    u"Failed to destroy module manager instance. Error code: %ls(%lu).",
                    getModuleStatusName(status), status);
        }
    }
    // Both are cleared even when destroy failed, so a second call does nothing.
    handle_ = 0;
    functions_ = nullptr;
}

ModuleStatus ModuleManagerLib::initialize(std::shared_ptr<AppConfig> config,
                                          const ModuleParameters& parameters) {
    // A null configuration is refused before anything is packed or the library is called.
    if (!config) {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    const records::PackedApplication application(*config);
    const records::PackedParameters pairs(parameters);
    // application and pairs stay alive until this call returns, which is as long as the table
    // needs the records.
    return functions_->initialize(handle_, application.data(), pairs.count(), pairs.data());
}

ModuleStatus ModuleManagerLib::start() {
    return functions_->start(handle_);
}

ModuleStatus ModuleManagerLib::stop() {
    return functions_->stop(handle_);
}

ModuleStatus ModuleManagerLib::wait() {
    return functions_->wait(handle_);
}

ModuleStatus ModuleManagerLib::addModule(const ModuleDescription& module) {
    // A single module is packed as a list of one, reusing the list packer, and the data of that
    // packing is passed as the record.
    const std::vector<ModuleDescription> one{module};
    const records::PackedModules record(one);
    return functions_->addModule(handle_, record.data());
}

ModuleStatus ModuleManagerLib::loadModule(const ModuleDescription& module) {
    const std::vector<ModuleDescription> one{module};
    const records::PackedModules record(one);
    return functions_->loadModule(handle_, record.data());
}

ModuleStatus ModuleManagerLib::addModuleList(const std::vector<ModuleDescription>& modules,
                                             ModuleStatusList& statuses) {
    return callList(functions_->addModuleList, MODULE_STATUS_UNSUCCESSFUL, modules, statuses);
}

ModuleStatus ModuleManagerLib::loadModuleList(const std::vector<ModuleDescription>& modules,
                                              ModuleStatusList& statuses) {
    return callList(functions_->loadModuleList, MODULE_STATUS_SUCCESS, modules, statuses);
}

ModuleStatus ModuleManagerLib::callList(ListEntry entry, ModuleStatus initial,
                                        const std::vector<ModuleDescription>& modules,
                                        ModuleStatusList& statuses) {
    const records::PackedModules records(modules);
    // Each result starts as initial, which the library may overwrite. An entry it leaves untouched
    // reads UNSUCCESSFUL for addModuleList and SUCCESS for loadModuleList; for example, adding two
    // modules with only the first written leaves the second UNSUCCESSFUL.
    std::vector<uint32_t> results(modules.size(), initial);
    const ModuleStatus status = entry(handle_, records.data(), results.data(), records.count());
    for (size_t i = 0; i < modules.size(); ++i) {
        // Appends one status per module, in input order, to whatever statuses already holds;
        // statuses is never cleared here.
        statuses.emplace_back(results[i], modules[i].name);
    }
    return status;
}

ModuleStatus ModuleManagerLib::unloadModule(const std::u16string& name, uint8_t flag) {
    // c_str() gives the NUL-terminated UTF-16 text the table expects, valid for the length of the
    // call.
    return functions_->unloadModule(handle_, name.c_str(), flag);
}

ModuleStatus ModuleManagerLib::purgeModule(const std::u16string& name, uint8_t flag) {
    return functions_->purgeModule(handle_, name.c_str(), flag);
}

}  // namespace Ostrand
