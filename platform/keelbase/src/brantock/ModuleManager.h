// The module manager: loads module libraries, drives their entry tables and tears modules down
// on its own thread. This is the library's internal interface; the host function table wraps
// it one call per entry.
//
// Life of a module: Load (NewModule, InitializeModule or InitializeModuleV2 with the manager's
// parameters as key and value arrays, StartModule) on the caller's thread; an unload request
// (the module's callback, UnloadModule, Stop) only queues the module; the manager's thread
// then runs StopModule, UninitializeModule and DestroyModule and closes the library. A step
// that fails during Load undoes the earlier ones, so nothing is left half-loaded.
//
// Threads: every call may come from any thread. Entries of one module never run concurrently
// with its lifecycle entries (DirectMessage calls may run concurrently with each other). Stop,
// Wait and the destructor block until modules are gone: never call them from a module's own
// entry or handler (a module asks for its unload through its callback instead).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Brantock.h"
#include "brantock/ModuleLibrary.h"

namespace brantock {

struct SubscriptionDescription {
    std::u16string name;  // message name, or a regular expression over names
    bool triggerLoad = true;
    bool sessionFilter = false;
};

struct ModuleDescription {
    std::u16string name;
    std::u16string configFile;
    std::u16string configPath;
    std::u16string binaryFile;
    // Folder of the binary; the two join to an absolute path. Empty: the first of the
    // application's absolute search paths that holds the file.
    std::u16string binaryPath;
    std::u16string logGroupName;
    std::u16string startType;
    std::vector<SubscriptionDescription> subscriptions;
    std::vector<SubscriptionDescription> regexSubscriptions;
};

struct ApplicationDescription {
    std::u16string appCode;
    std::vector<std::u16string> searchPaths;
    std::vector<ModuleDescription> modules;
};

// Parameters as the host gave them, in order; a key may appear more than once (the module
// keeps the first).
using Parameters = std::vector<std::pair<std::u16string, std::u16string>>;

// A bus the manager hands to its modules (InitializeModuleV2); it stays owned by the giver and
// must outlive the manager's modules.
struct BusBinding {
    TidewireHandle handle = nullptr;
    const TidewireFunctionTable* functions = nullptr;
};

enum class Entry {
    NewModule,
    DestroyModule,
    InitializeModule,
    StartModule,
    StopModule,
    UninitializeModule,
    DirectMessage,
    InitializeModuleV2,
};

// One call of a module entry, reported after it returned.
struct EntryCall {
    std::u16string module;
    Entry entry;
    uint32_t status;
    std::thread::id thread;
};

struct ManagerOptions {
    // Without a bus the modules bind the bus library themselves (InitializeModule).
    std::optional<BusBinding> bus;
    // Opens module libraries; the default one when empty.
    std::shared_ptr<LibraryLoader> loader;
    // Sees every entry call (diagnostics); called on the calling thread.
    std::function<void(const EntryCall&)> entryObserver;
};

class ModuleManager {
public:
    explicit ModuleManager(ManagerOptions options = {});
    // Stops every module and ends the manager's thread.
    ~ModuleManager();

    ModuleManager(const ModuleManager&) = delete;
    ModuleManager& operator=(const ModuleManager&) = delete;

    // Takes the application's modules (loaded by Start) and the parameters every module gets.
    uint32_t Initialize(const ApplicationDescription& application, Parameters parameters);
    // Adds a module that Start loads (or loads it now when the manager has started).
    uint32_t AddModule(const ModuleDescription& module);
    // Adds a module and loads it now.
    uint32_t LoadModule(const ModuleDescription& module);
    // Loads every added module that is not loaded; the first failure is returned, the other
    // modules still load.
    uint32_t Start();
    // Unloads every module and returns when they are gone.
    uint32_t Stop();
    // Returns when no module is loaded (every module has asked to be unloaded and is gone).
    uint32_t Wait();
    // Queues a loaded module for unloading and returns at once.
    uint32_t UnloadModule(const std::u16string& name);
    // As UnloadModule, and forgets the module's description.
    uint32_t PurgeModule(const std::u16string& name);
    // Delivers a message to a loaded module's own subscriptions (DirectMessage); a null header
    // gives the default header.
    uint32_t DirectMessage(const std::u16string& module, const TidewireMessageHeader* header,
                           const std::u16string& name, const std::u16string& sender,
                           const std::u16string& payload);

    bool IsLoaded(const std::u16string& name) const;

    // The callback modules get: records the request and returns at once.
    static uint32_t UnloadCallback(void* context, const char16_t* moduleName,
                                   uint64_t reserved) noexcept;

private:
    struct Slot;

    uint32_t Load(const ModuleDescription& module);
    std::u16string BinaryPath(const ModuleDescription& module) const;
    uint32_t BringUp(Slot& slot);
    // Runs the entries that undo what BringUp did, with the slot's entry lock held.
    void TearDownLocked(Slot& slot);
    // Unloads a queued module on the manager's thread.
    void TearDown(const std::shared_ptr<Slot>& slot);
    uint32_t Call(Slot& slot, Entry entry, const std::function<uint32_t()>& call);
    uint32_t RequestUnload(const std::u16string& name);
    void Forget(const std::shared_ptr<Slot>& slot);
    void Run();

    ManagerOptions options_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Parameters parameters_;
    std::vector<std::u16string> searchPaths_;
    std::vector<ModuleDescription> added_;
    std::map<std::u16string, std::shared_ptr<Slot>> loaded_;
    std::deque<std::shared_ptr<Slot>> unloadQueue_;
    bool started_ = false;
    bool ending_ = false;
    std::thread worker_;
};

}  // namespace brantock
