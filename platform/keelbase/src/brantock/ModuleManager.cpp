/*
 * Runs the module lifecycle: it records module descriptions, loads modules on the caller's thread
 * and unloads them on the manager's own worker thread. Initialize, AddModule and LoadModule fill
 * added_, and Start loads the pending ones and then arms trigger subscriptions. Load places a Slot
 * in loaded_ before BringUp runs the module's entries under the slot's entry lock, and it undoes
 * the steps on failure. An unload request only marks the slot and queues it in unloadQueue_. Run
 * pops the slot, and TearDown runs the closing entries before Forget removes it from loaded_ and
 * notifies changed_, which Stop and Wait block on.
 */
#include "brantock/ModuleManager.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <shared_mutex>

#include "brantock/Guarded.h"
#include "brantock/Log.h"
#include "brantock/ModuleManagerParts.h"
#include "core/FunctionTable.h"
#include "core/Sessions.h"
#include "core/Text.h"

namespace brantock {
namespace {

// Indexes the names by the enum's value, so the array order must match the declaration order of
// Entry; for example, Entry::DirectMessage is 6 and gives "DirectMessage".
const char* EntryName(Entry entry) {
    static const char* const kNames[] = {
        "NewModule",  "DestroyModule",      "InitializeModule", "StartModule",
        "StopModule", "UninitializeModule", "DirectMessage",    "InitializeModuleV2",
    };
    return kNames[static_cast<int>(entry)];
}

// An empty folder gives the file unchanged, and a separator is added only when the folder lacks a
// trailing one: "/opt/m" and "/opt/m/" both join with "a.so" to "/opt/m/a.so".
std::u16string JoinPath(const std::u16string& folder, const std::u16string& file) {
    if (folder.empty()) {
        return file;
    }
    return folder.back() == u'/' ? folder + file : folder + u'/' + file;
}

// Callers test the result as a boolean and return it when it is nonzero, so any status other than
// success counts as a failure.
uint32_t CheckDescription(const ModuleDescription& module) {
    if (module.name.empty() || module.binaryFile.empty()) {
        Log(LogLevel::Error, "a module needs a name and a binary file");
        return BRANTOCK_STATUS_INVALID_PARAMETER;
    }
    return BRANTOCK_STATUS_SUCCESS;
}

}  // namespace

// The worker thread starts last, after the loader, bus library, session and user id are set,
// because Run and the trigger loads it performs read them.
ModuleManager::ModuleManager(ManagerOptions options) : options_(std::move(options)) {
    if (!options_.loader) {
        options_.loader = MakeDefaultLibraryLoader();
    }
    busLibrary_ = options_.busLibrary != nullptr ? options_.busLibrary : tidewire::FunctionTable();
    // The manager's own session, used for the subscriptions that filter by session.
    session_ = tidewire::SessionOfProcess(::getpid());
    ownUid_ = ::geteuid();
    worker_ = std::thread([this] { Run(); });
}

// Stop must run while the worker is alive, because it waits for the worker to tear down every
// module; only after that is ending_ set so that Run can return and be joined.
ModuleManager::~ModuleManager() {
    Stop();
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    worker_.join();
}

// Every description is checked before the lock is taken, so one bad entry leaves the earlier
// modules, search paths and parameters unchanged.
uint32_t ModuleManager::Initialize(const ApplicationDescription& application,
                                   Parameters parameters) {
    return Guarded("Initialize", [&]() -> uint32_t {
        for (const ModuleDescription& module : application.modules) {
            if (const uint32_t status = CheckDescription(module)) {
                return status;
            }
        }
        std::lock_guard lock(mutex_);
        if (started_) {
            Log(LogLevel::Error, "Initialize after Start");
            return BRANTOCK_STATUS_INVALID_STATE;
        }
        // Replaces the module list rather than appending to it.
        added_ = application.modules;
        searchPaths_ = application.searchPaths;
        parameters_ = std::move(parameters);
        return BRANTOCK_STATUS_SUCCESS;
    });
}

// Names are unique in added_: a second module with the same name is refused even if the first one
// was never loaded.
uint32_t ModuleManager::AddModule(const ModuleDescription& module) {
    return Guarded("AddModule", [&]() -> uint32_t {
        if (const uint32_t status = CheckDescription(module)) {
            return status;
        }
        bool started = false;
        {
            std::lock_guard lock(mutex_);
            const bool known = std::any_of(added_.begin(), added_.end(),
                                           [&](const auto& m) { return m.name == module.name; });
            if (known) {
                Log(LogLevel::Error, "module %s was added before", Narrow(module.name).c_str());
                return BRANTOCK_STATUS_DUPLICATE_MODULE;
            }
            added_.push_back(module);
            started = started_;
        }
        if (!started) {
            return BRANTOCK_STATUS_SUCCESS;
        }
        // After Start, an on-demand trigger-capable module is only armed and waits for its first
        // trigger; any other module loads now. Arm is attempted even when the load failed, and a
        // load failure is reported in preference to an arm failure.
        const uint32_t loaded =
            IsOnDemand(module) && IsTriggerCapable(module) ? BRANTOCK_STATUS_SUCCESS : Load(module);
        const uint32_t armed = Arm(module);
        return loaded != BRANTOCK_STATUS_SUCCESS ? loaded : armed;
    });
}

// Unlike AddModule, a known name is not an error here: the description is kept once, and Load
// itself refuses a module that is already in loaded_.
uint32_t ModuleManager::LoadModule(const ModuleDescription& module) {
    return Guarded("LoadModule", [&]() -> uint32_t {
        if (const uint32_t status = CheckDescription(module)) {
            return status;
        }
        {
            std::lock_guard lock(mutex_);
            const bool known = std::any_of(added_.begin(), added_.end(),
                                           [&](const auto& m) { return m.name == module.name; });
            if (!known) {
                added_.push_back(module);
            }
        }
        const uint32_t loaded = Load(module);
        bool started = false;
        {
            std::lock_guard lock(mutex_);
            started = started_;
        }
        // Before Start nothing is armed here, because Start arms every trigger-capable module in
        // added_.
        const uint32_t armed = started ? Arm(module) : BRANTOCK_STATUS_SUCCESS;
        return loaded != BRANTOCK_STATUS_SUCCESS ? loaded : armed;
    });
}

uint32_t ModuleManager::Start() {
    return Guarded("Start", [&]() -> uint32_t {
        // Both lists are filled under the lock and then worked outside it, because Load takes
        // mutex_ itself and calls into module entries.
        std::vector<ModuleDescription> pending;
        std::vector<ModuleDescription> capable;
        {
            std::lock_guard lock(mutex_);
            started_ = true;
            for (const ModuleDescription& module : added_) {
                const bool triggerCapable = IsTriggerCapable(module);
                if (triggerCapable) {
                    capable.push_back(module);
                }
                // Skips modules that are already loaded and on-demand modules that can wait for a
                // trigger.
                if (loaded_.count(module.name) == 0 && !(triggerCapable && IsOnDemand(module))) {
                    pending.push_back(module);
                }
            }
        }
        uint32_t result = BRANTOCK_STATUS_SUCCESS;
        // Keeps the first failure only, so a later failure never hides an earlier one and every
        // module is still tried.
        const auto note = [&](uint32_t status) {
            if (status != BRANTOCK_STATUS_SUCCESS && result == BRANTOCK_STATUS_SUCCESS) {
                result = status;
            }
        };
        // Modules that load at start first; trigger subscriptions then, so a trigger never
        // races the start's own load of a module.
        for (const ModuleDescription& module : pending) {
            note(Load(module));
        }
        {
            std::lock_guard lock(mutex_);
            // Copies started_ instead of setting triggering_ to true, so a Stop that cleared
            // started_ during the loads above leaves triggering off.
            triggering_ = started_;
        }
        for (const ModuleDescription& module : capable) {
            note(Arm(module));
        }
        return result;
    });
}

// Each loaded slot is queued once, because unloadRequested keeps a slot already queued by
// UnloadModule or the callback from being queued twice. The wait releases mutex_ while Forget
// empties loaded_ on the worker.
uint32_t ModuleManager::Stop() {
    return Guarded("Stop", [&]() -> uint32_t {
        // Trigger subscriptions end first, so nothing loads while the modules go.
        Disarm();
        {
            std::unique_lock lock(mutex_);
            started_ = false;
            for (auto& [name, slot] : loaded_) {
                if (!slot->unloadRequested) {
                    slot->unloadRequested = true;
                    unloadQueue_.push_back(slot);
                }
            }
            changed_.notify_all();
            changed_.wait(lock, [&] { return loaded_.empty(); });
        }
        // Runs only after every module is gone, so no module still uses the connection.
        CloseConnection();
        return BRANTOCK_STATUS_SUCCESS;
    });
}

uint32_t ModuleManager::Wait() {
    return Guarded("Wait", [&]() -> uint32_t {
        std::unique_lock lock(mutex_);
        // Also waits for trigger loads that are queued or running, so a module about to load on a
        // trigger keeps Wait blocked.
        changed_.wait(lock,
                      [&] { return loaded_.empty() && loadQueue_.empty() && triggerLoads_ == 0; });
        return BRANTOCK_STATUS_SUCCESS;
    });
}

uint32_t ModuleManager::UnloadModule(const std::u16string& name) {
    return Guarded("UnloadModule", [&] { return RequestUnload(name); });
}

// The result is success whenever a description was forgotten. For example, a module that was added
// but never loaded gets NOT_FOUND from RequestUnload, yet still returns success here.
uint32_t ModuleManager::PurgeModule(const std::u16string& name) {
    return Guarded("PurgeModule", [&]() -> uint32_t {
        const uint32_t unloaded = RequestUnload(name);
        std::shared_ptr<Trigger> trigger;
        {
            std::lock_guard lock(mutex_);
            auto it = triggers_.find(name);
            if (it != triggers_.end()) {
                // The trigger record leaves triggers_ under the lock but is dropped outside it,
                // because DropTrigger ends subscriptions on the connection and refuses the queue.
                trigger = std::move(it->second);
                triggers_.erase(it);
            }
        }
        if (trigger) {
            DropTrigger(name, *trigger, "the module was purged");
        }
        std::lock_guard lock(mutex_);
        const auto known = std::remove_if(added_.begin(), added_.end(),
                                          [&](const auto& m) { return m.name == name; });
        const bool forgotten = known != added_.end();
        added_.erase(known, added_.end());
        return forgotten ? BRANTOCK_STATUS_SUCCESS : unloaded;
    });
}

uint32_t ModuleManager::DirectMessage(const std::u16string& module,
                                      const TidewireMessageHeader* header,
                                      const std::u16string& name, const std::u16string& sender,
                                      const std::u16string& payload) {
    return Guarded("DirectMessage", [&]() -> uint32_t {
        std::shared_ptr<Slot> slot;
        {
            std::lock_guard lock(mutex_);
            auto it = loaded_.find(module);
            if (it == loaded_.end()) {
                return BRANTOCK_STATUS_NOT_FOUND;
            }
            // Holding the shared_ptr keeps the slot alive even if Forget removes it from loaded_
            // during the call.
            slot = it->second;
        }
        // A shared lock lets several DirectMessage calls run together while excluding Load and
        // TearDown, which hold the entry lock exclusively. The state check after taking the lock
        // turns away a slot that is still loading or already torn down.
        std::shared_lock entry(slot->entryLock);
        if (slot->state != Slot::State::Running) {
            return BRANTOCK_STATUS_NOT_FOUND;
        }
        return Call(*slot, Entry::DirectMessage, [&] {
            return slot->library->Table().directMessage(slot->handle, header, name.c_str(),
                                                        sender.c_str(), payload.c_str());
        });
    });
}

// True from the moment Load inserts the slot until Forget removes it, which includes loading and a
// pending unload.
bool ModuleManager::IsLoaded(const std::u16string& name) const {
    std::lock_guard lock(mutex_);
    return loaded_.count(name) != 0;
}

bool ModuleManager::IsRunning(const std::u16string& name) const {
    std::lock_guard lock(mutex_);
    auto it = triggers_.find(name);
    // Only trigger-capable modules have a record in triggers_, so any other module always gives
    // false.
    return it != triggers_.end() && it->second->direct;
}

// The context is the manager, passed as `context` to InitializeModule or InitializeModuleV2. The
// call only queues the unload, so a module can ask for its unload from its own entry without
// waiting for its teardown.
uint32_t ModuleManager::UnloadCallback(void* context, const char16_t* moduleName,
                                       uint64_t /*reserved*/) noexcept {
    if (context == nullptr || moduleName == nullptr) {
        return BRANTOCK_STATUS_INVALID_PARAMETER;
    }
    auto* self = static_cast<ModuleManager*>(context);
    return Guarded("the unload callback", [&] { return self->RequestUnload(moduleName); });
}

uint32_t ModuleManager::Load(const ModuleDescription& module, bool onTrigger) {
    auto slot = std::make_shared<Slot>(module);
    // A trigger-capable module without a connection falls back to loading like any other module,
    // through the given bus binding or InitializeModule.
    const bool triggerCapable = IsTriggerCapable(module) && EnsureConnection();
    {
        std::lock_guard lock(mutex_);
        // A trigger load taken from loadQueue_ after Stop cleared triggering_ is refused.
        if (onTrigger && !triggering_) {
            return BRANTOCK_STATUS_INVALID_STATE;  // stopped meanwhile; Stop refused the queue
        }
        if (loaded_.count(module.name) != 0) {
            Log(LogLevel::Error, "module %s is loaded already", Narrow(module.name).c_str());
            return BRANTOCK_STATUS_DUPLICATE_MODULE;
        }
        // The slot enters loaded_ before BringUp, so a concurrent load of the same name gets
        // DUPLICATE_MODULE and IsLoaded already reports true.
        loaded_[module.name] = slot;
        if (triggerCapable) {
            TriggerLocked(module);
        }
    }
    if (triggerCapable) {
        slot->bus = MakeModuleBus(module.name);
    }
    uint32_t status = BRANTOCK_STATUS_UNKNOWN_EXCEPTION;
    {
        // The exclusive entry lock keeps DirectMessage and TearDown out until the slot has either
        // reached Running or been torn down.
        std::unique_lock entry(slot->entryLock);
        status = Guarded("loading a module", [&] { return BringUp(*slot); });
        if (status != BRANTOCK_STATUS_SUCCESS) {
            // Undo what BringUp did; an exception may have left it midway.
            Guarded("undoing a failed load", [&] {
                TearDownLocked(*slot);
                return BRANTOCK_STATUS_SUCCESS;
            });
        }
    }
    if (slot->bus) {
        // Runs before Forget: on success it hands over the queued messages, and on failure it
        // refuses them.
        FinishTriggerLoad(slot, status);
    }
    if (status != BRANTOCK_STATUS_SUCCESS) {
        // Only a failed load leaves loaded_ here; Forget may queue a new load if more messages
        // came while the module was going.
        Forget(slot);
    }
    return status;
}

// An explicit binary folder is used as it is given. Otherwise the first absolute search path that
// holds the file wins: for the paths "lib", "/opt/a" and "/opt/b", with the file in both of the
// last two, the result is "/opt/a/x.so".
std::u16string ModuleManager::BinaryPath(const ModuleDescription& module) const {
    if (!module.binaryPath.empty()) {
        return JoinPath(module.binaryPath, module.binaryFile);
    }
    std::vector<std::u16string> folders;
    {
        std::lock_guard lock(mutex_);
        // The search paths are copied so the file checks below run without the lock.
        folders = searchPaths_;
    }
    for (const std::u16string& folder : folders) {
        if (folder.empty() || folder[0] != u'/') {
            continue;  // only absolute folders: never the current one
        }
        const std::u16string candidate = JoinPath(folder, module.binaryFile);
        const std::optional<std::string> path = tidewire::Utf16ToUtf8(candidate);
        if (path && ::access(path->c_str(), F_OK) == 0) {
            return candidate;
        }
    }
    std::string looked;
    for (const std::u16string& folder : folders) {
        looked += (looked.empty() ? "" : ", ") + Narrow(folder);
    }
    Log(LogLevel::Error, "module %s: %s is in none of the application's search paths (%s)",
        Narrow(module.name).c_str(), Narrow(module.binaryFile).c_str(),
        looked.empty() ? "none given" : looked.c_str());
    // ModuleLibrary::Open takes absolute paths only, so returning the bare file name makes the
    // load fail with the error logged above.
    return module.binaryFile;  // not found: refused as a relative path
}

// Each step records its progress in the slot (handle, initialized, started), so TearDownLocked
// undoes exactly the steps that completed.
uint32_t ModuleManager::BringUp(Slot& slot) {
    const ModuleDescription& module = slot.description;
    const std::optional<std::string> path = tidewire::Utf16ToUtf8(BinaryPath(module));
    if (!path) {
        Log(LogLevel::Error, "module %s: the binary path is not valid text",
            Narrow(module.name).c_str());
        return BRANTOCK_STATUS_INVALID_PARAMETER;
    }
    slot.library = ModuleLibrary::Open(options_.loader, *path);
    if (!slot.library) {
        return BRANTOCK_STATUS_UNSUCCESSFUL;
    }
    const BrantockModuleFunctions& table = slot.library->Table();

    const char16_t* logName = module.logGroupName.empty() ? nullptr : module.logGroupName.c_str();
    uint32_t status =
        Call(slot, Entry::NewModule, [&] { return table.newModule(&slot.handle, logName); });
    if (status != BRANTOCK_STATUS_SUCCESS) {
        // Clears any handle the failed NewModule may have written, so the teardown calls no entry
        // on it.
        slot.handle = nullptr;
        return status;
    }
    if (slot.handle == nullptr) {
        Log(LogLevel::Error, "module %s: NewModule gave no handle", Narrow(module.name).c_str());
        return BRANTOCK_STATUS_UNSUCCESSFUL;
    }

    // The key and value arrays point into this local copy, which outlives every entry call below.
    Parameters parameters;
    {
        std::lock_guard lock(mutex_);
        parameters = parameters_;
    }
    std::vector<const char16_t*> keys;
    std::vector<const char16_t*> values;
    for (const auto& [key, value] : parameters) {
        keys.push_back(key.c_str());
        values.push_back(value.c_str());
    }
    // With no config path, the second name passed to the module is the config file alone.
    const std::u16string secondName = JoinPath(module.configPath, module.configFile);
    const auto count = static_cast<uint32_t>(parameters.size());
    void* const context = this;
    // There are three ways to bind a bus: the module's own handle on the manager's connection
    // (trigger-capable), the bus binding given in the options, or none, in which case
    // InitializeModule lets the module bind the bus library itself.
    if (slot.bus) {
        status = Call(slot, Entry::InitializeModuleV2, [&] {
            return table.initializeModuleV2(slot.handle, module.name.c_str(), secondName.c_str(),
                                            count, keys.data(), values.data(), context,
                                            &ModuleManager::UnloadCallback, slot.bus.get(),
                                            ModuleBusFunctions());
        });
    } else if (options_.bus) {
        status = Call(slot, Entry::InitializeModuleV2, [&] {
            return table.initializeModuleV2(slot.handle, module.name.c_str(), secondName.c_str(),
                                            count, keys.data(), values.data(), context,
                                            &ModuleManager::UnloadCallback, options_.bus->handle,
                                            options_.bus->functions);
        });
    } else {
        status = Call(slot, Entry::InitializeModule, [&] {
            return table.initializeModule(slot.handle, module.name.c_str(), secondName.c_str(),
                                          count, keys.data(), values.data(), context,
                                          &ModuleManager::UnloadCallback);
        });
    }
    if (status != BRANTOCK_STATUS_SUCCESS) {
        return status;
    }
    slot.initialized = true;

    status = Call(slot, Entry::StartModule, [&] { return table.startModule(slot.handle); });
    if (status != BRANTOCK_STATUS_SUCCESS) {
        return status;
    }
    slot.started = true;
    slot.state = Slot::State::Running;
    return BRANTOCK_STATUS_SUCCESS;
}

// Undoes the steps in reverse order. The module bus is released before DestroyModule so no message
// reaches the module while it is destroyed, and it is forgotten only after DestroyModule. The
// status of each closing entry is only logged by Call.
void ModuleManager::TearDownLocked(Slot& slot) {
    if (slot.handle != nullptr) {
        const BrantockModuleFunctions& table = slot.library->Table();
        if (slot.started) {
            Call(slot, Entry::StopModule, [&] { return table.stopModule(slot.handle); });
        }
        if (slot.initialized) {
            Call(slot, Entry::UninitializeModule,
                 [&] { return table.uninitializeModule(slot.handle); });
        }
        if (slot.bus) {
            ReleaseModuleBus(slot.bus);  // nothing on the connection reaches it any more
        }
        Call(slot, Entry::DestroyModule, [&] { return table.destroyModule(slot.handle); });
        slot.handle = nullptr;
    } else if (slot.bus) {
        ReleaseModuleBus(slot.bus);
    }
    if (slot.bus) {
        ForgetModuleBus(slot.bus);
    }
    slot.started = false;
    slot.initialized = false;
    slot.state = Slot::State::Gone;
    // Closing the library comes last, after every entry from its table has been called.
    slot.library.reset();
}

// Runs on the worker thread. The exclusive entry lock waits for running DirectMessage calls, and
// the Gone check skips a slot that has already been torn down.
void ModuleManager::TearDown(const std::shared_ptr<Slot>& slot) {
    Guarded("unloading a module", [&] {
        std::unique_lock entry(slot->entryLock);
        if (slot->state != Slot::State::Gone) {
            TearDownLocked(*slot);
        }
        return BRANTOCK_STATUS_SUCCESS;
    });
    // Forget runs after the entry lock is released.
    Forget(slot);
}

// A nonzero status is logged as a warning in hexadecimal, and the observer sees every call, failed
// or not, on the thread that made it.
uint32_t ModuleManager::Call(Slot& slot, Entry entry, const std::function<uint32_t()>& call) {
    const uint32_t status = call();
    if (status != BRANTOCK_STATUS_SUCCESS) {
        Log(LogLevel::Warning, "module %s: %s returned 0x%08X",
            Narrow(slot.description.name).c_str(), EntryName(entry), status);
    }
    if (options_.entryObserver) {
        options_.entryObserver(
            EntryCall{slot.description.name, entry, status, std::this_thread::get_id()});
    }
    return status;
}

uint32_t ModuleManager::RequestUnload(const std::u16string& name) {
    {
        std::lock_guard lock(mutex_);
        auto it = loaded_.find(name);
        if (it == loaded_.end()) {
            Log(LogLevel::Warning, "unload of module %s, which is not loaded",
                Narrow(name).c_str());
            return BRANTOCK_STATUS_NOT_FOUND;
        }
        if (auto trigger = triggers_.find(name); trigger != triggers_.end()) {
            // Cleared even when an unload is already pending, so new messages go to the queue for
            // the next load instead of to the module.
            trigger->second->direct = false;  // messages queue for the next load meanwhile
        }
        if (it->second->unloadRequested) {
            // A repeated request is a success and does not queue the slot again.
            return BRANTOCK_STATUS_SUCCESS;
        }
        it->second->unloadRequested = true;
        unloadQueue_.push_back(it->second);
    }
    // Notifies after the lock is released, so the worker wakes to an unlocked mutex.
    changed_.notify_all();
    return BRANTOCK_STATUS_SUCCESS;
}

void ModuleManager::Forget(const std::shared_ptr<Slot>& slot) {
    {
        std::lock_guard lock(mutex_);
        auto it = loaded_.find(slot->description.name);
        // Erases only if the entry is this very slot, so a newer slot of the same name loaded in
        // the meantime is left in place.
        if (it != loaded_.end() && it->second == slot) {
            loaded_.erase(it);
            auto trigger = triggers_.find(slot->description.name);
            if (trigger != triggers_.end()) {
                Trigger& t = *trigger->second;
                t.direct = false;
                // Messages that came while it went load it again.
                if (!t.queue.empty() && triggering_ && !t.loadScheduled) {
                    t.loadScheduled = true;
                    loadQueue_.push_back(slot->description.name);
                }
            }
        }
    }
    changed_.notify_all();
}

void ModuleManager::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock,
                      [&] { return ending_ || !unloadQueue_.empty() || !loadQueue_.empty(); });
        // Unloads take precedence over trigger loads. The lock is released around each one because
        // TearDown and LoadOnTrigger take mutex_ themselves and call into modules.
        if (!unloadQueue_.empty()) {
            std::shared_ptr<Slot> slot = std::move(unloadQueue_.front());
            unloadQueue_.pop_front();
            lock.unlock();
            TearDown(slot);
            lock.lock();
        } else if (!loadQueue_.empty()) {
            const std::u16string name = std::move(loadQueue_.front());
            loadQueue_.pop_front();
            // Counted before the lock is released, so Wait cannot see empty queues and an empty
            // loaded_ between the pop and Load's insertion.
            ++triggerLoads_;  // loading from here on, for Wait, before it is in loaded_
            lock.unlock();
            LoadOnTrigger(name);
            lock.lock();
            --triggerLoads_;
            changed_.notify_all();
        } else {
            // This branch is reached only when ending_ is set and both queues are empty, so queued
            // work is finished before the thread exits.
            return;
        }
    }
}

}  // namespace brantock
