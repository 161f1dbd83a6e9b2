/*
 * Keeps a process-wide map from numeric ids to shared ModuleManager instances behind one mutex,
 * and fills the C entry table with functions that work on that map. Each entry runs inside
 * Guarded, so an escaping exception becomes a status. WithInstance holds the mutex only for the
 * lookup and then calls the manager through its own shared_ptr, so a Destroy that runs at the same
 * time does not free the manager during the call. Create builds each manager with the factory set
 * by SetHostManagerOptions, if one is set.
 */
#include "brantock/HostTable.h"

#include <map>
#include <memory>
#include <mutex>

#include "brantock/Guarded.h"
#include "brantock/HostRecords.h"
#include "brantock/Log.h"

namespace brantock {
namespace {

// Guards g_instances, g_lastId and g_makeOptions; it is not held while a manager is made, called
// or destroyed.
std::mutex g_mutex;
std::map<BrantockInstance, std::shared_ptr<ModuleManager>> g_instances;
// The first Create hands out 1 and the second 2; Destroy does not lower the counter, so after
// Destroy(1) the next id is 3.
BrantockInstance g_lastId = 0;
std::function<ManagerOptions()> g_makeOptions;

// Returns a copy of the shared pointer, or null for an unknown id, so the caller can keep using
// the manager after the lock is released.
std::shared_ptr<ModuleManager> Find(BrantockInstance id) {
    std::lock_guard lock(g_mutex);
    auto it = g_instances.find(id);
    return it == g_instances.end() ? nullptr : it->second;
}

// Runs `body` with the live instance `id`, inside the guard.
template <typename Body>
uint32_t WithInstance(const char* what, BrantockInstance id, Body&& body) noexcept {
    return Guarded(what, [&]() -> uint32_t {
        const std::shared_ptr<ModuleManager> manager = Find(id);
        if (!manager) {
            Log(LogLevel::Error, "%s: no instance %llu", what, static_cast<unsigned long long>(id));
            return BRANTOCK_STATUS_INVALID_HANDLE;
        }
        return body(*manager);
    });
}

uint32_t Create(BrantockInstance* instance, uint8_t flag) noexcept {
    return Guarded("create", [&]() -> uint32_t {
        if (instance == nullptr || flag != 0) {
            return BRANTOCK_STATUS_INVALID_PARAMETER;
        }
        // The factory is copied under the lock, then it and the manager's constructor run outside
        // it; the lock is taken again only to assign the id.
        std::function<ManagerOptions()> make;
        {
            std::lock_guard lock(g_mutex);
            make = g_makeOptions;
        }
        auto manager = std::make_shared<ModuleManager>(make ? make() : ManagerOptions{});
        std::lock_guard lock(g_mutex);
        const BrantockInstance id = ++g_lastId;
        g_instances[id] = std::move(manager);
        *instance = id;
        return BRANTOCK_STATUS_SUCCESS;
    });
}

uint32_t Destroy(BrantockInstance instance) noexcept {
    return Guarded("destroy", [&]() -> uint32_t {
        std::shared_ptr<ModuleManager> manager;
        {
            std::lock_guard lock(g_mutex);
            auto it = g_instances.find(instance);
            if (it == g_instances.end()) {
                return BRANTOCK_STATUS_INVALID_HANDLE;
            }
            // The entry is removed under the lock, but the manager is released after the lock is
            // gone, so its shutdown does not hold up other entries.
            manager = std::move(it->second);
            g_instances.erase(it);
        }
        manager.reset();  // stops every module (unless a call still running holds it)
        return BRANTOCK_STATUS_SUCCESS;
    });
}

uint32_t Start(BrantockInstance instance) noexcept {
    return WithInstance("start", instance, [](ModuleManager& m) { return m.Start(); });
}

uint32_t Stop(BrantockInstance instance) noexcept {
    return WithInstance("stop", instance, [](ModuleManager& m) { return m.Stop(); });
}

uint32_t Wait(BrantockInstance instance) noexcept {
    return WithInstance("wait", instance, [](ModuleManager& m) { return m.Wait(); });
}

template <uint32_t (ModuleManager::*Unload)(const std::u16string&)>
uint32_t UnloadByName(BrantockInstance instance, const char16_t* name, uint8_t flag) noexcept {
    return WithInstance("unload", instance, [&](ModuleManager& m) -> uint32_t {
        // The checks run inside WithInstance, so an unknown instance gives INVALID_HANDLE before a
        // null name or a non-zero flag gives INVALID_PARAMETER.
        if (name == nullptr || flag != 0) {
            return BRANTOCK_STATUS_INVALID_PARAMETER;
        }
        return (m.*Unload)(name);
    });
}

template <uint32_t (ModuleManager::*Add)(const ModuleDescription&)>
uint32_t OneModule(BrantockInstance instance, const uint8_t* record) noexcept {
    return WithInstance("add or load a module", instance, [&](ModuleManager& m) -> uint32_t {
        std::vector<ModuleDescription> modules;
        // A null record is refused here, without the log line ReadModuleRecords would write; a
        // non-null one is read as an array of exactly one record.
        if (record == nullptr) {
            return BRANTOCK_STATUS_INVALID_PARAMETER;
        }
        if (const uint32_t status = ReadModuleRecords(record, 1, modules)) {
            return status;
        }
        return (m.*Add)(modules.front());
    });
}

// Every record is read before any module is added, so a bad record changes nothing. The
// statuses are written per module; the first failure is returned.
template <uint32_t (ModuleManager::*Add)(const ModuleDescription&)>
uint32_t ModuleList(BrantockInstance instance, const uint8_t* records, uint32_t* statuses,
                    uint64_t count) noexcept {
    return WithInstance("add or load modules", instance, [&](ModuleManager& m) -> uint32_t {
        // statuses needs count slots and may be null only when count is zero. Example: adds
        // returning SUCCESS, A and B give statuses {SUCCESS, A, B} and the result A; every module
        // is still tried after a failure.
        if (count != 0 && statuses == nullptr) {
            return BRANTOCK_STATUS_INVALID_PARAMETER;
        }
        std::vector<ModuleDescription> modules;
        if (const uint32_t status = ReadModuleRecords(records, count, modules)) {
            return status;
        }
        uint32_t result = BRANTOCK_STATUS_SUCCESS;
        for (size_t i = 0; i < modules.size(); ++i) {
            statuses[i] = (m.*Add)(modules[i]);
            if (statuses[i] != BRANTOCK_STATUS_SUCCESS && result == BRANTOCK_STATUS_SUCCESS) {
                result = statuses[i];
            }
        }
        return result;
    });
}

uint32_t Initialize(BrantockInstance instance, const uint8_t* application, uint64_t count,
                    const uint8_t* pairs) noexcept {
    return WithInstance("initialize", instance, [&](ModuleManager& m) -> uint32_t {
        ApplicationDescription description;
        Parameters parameters;
        // The application record is read before the parameters, and count is the number of
        // parameter pairs; the manager is called only if both reads succeed.
        if (const uint32_t status = ReadApplicationRecord(application, description)) {
            return status;
        }
        if (const uint32_t status = ReadParameterPairs(pairs, count, parameters)) {
            return status;
        }
        return m.Initialize(description, std::move(parameters));
    });
}

// Fills every unused position, so each entry a host can call returns a status.
uint32_t NotSupported(BrantockInstance) noexcept {
    return BRANTOCK_STATUS_NOT_SUPPORTED;
}

// Designated initializers bind each function to its position; unused10 covers five positions at
// once.
const BrantockHostFunctions kTable = {
    .create = &Create,
    .destroy = &Destroy,
    .unused2 = &NotSupported,
    .start = &Start,
    .stop = &Stop,
    .wait = &Wait,
    .unused6 = &NotSupported,
    .unused7 = &NotSupported,
    .unloadModule = &UnloadByName<&ModuleManager::UnloadModule>,
    .purgeModule = &UnloadByName<&ModuleManager::PurgeModule>,
    .unused10 = {&NotSupported, &NotSupported, &NotSupported, &NotSupported, &NotSupported},
    .addModuleList = &ModuleList<&ModuleManager::AddModule>,
    .loadModuleList = &ModuleList<&ModuleManager::LoadModule>,
    .initialize = &Initialize,
    .addModule = &OneModule<&ModuleManager::AddModule>,
    .loadModule = &OneModule<&ModuleManager::LoadModule>,
};

}  // namespace

const BrantockHostFunctions* HostTable() {
    return &kTable;
}

// Affects only managers created afterwards, because Create copies the factory on each call.
void SetHostManagerOptions(std::function<ManagerOptions()> make) {
    std::lock_guard lock(g_mutex);
    g_makeOptions = std::move(make);
}

}  // namespace brantock
