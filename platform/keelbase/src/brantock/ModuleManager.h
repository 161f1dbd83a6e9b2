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
// Trigger loading: a module with a trigger-load subscription is trigger-capable. The manager
// then opens one connection to the bus (or uses the bus it was given) and hands the module, in
// InitializeModuleV2, its own handle on that connection with the manager's bus table, so every
// message reaches the manager once and is routed either to the module's subscriptions or to
// the module's queue. Start type "ondemand" keeps such a module from loading at Start; from
// Start to Stop, a message matching one of its trigger subscriptions (with the session filter:
// sent from the manager's own session) while it is not running loads it on the manager's
// thread. The messages that match until its StartModule has returned are queued (bounded) and
// then handed to it in arrival order through DirectMessage with their true headers. A trigger
// beyond the bound, the queue of a failed load and the queue left at Stop are refused: logged,
// and a request among them gets the failure reply described in Brantock.h. The bound is shared
// (TriggerShares.h): the users other than root and the host's own have three quarters of it
// together and a quarter each, so their triggers never take root's last quarter; messages
// refused for want of a place are logged once a minute per cause and sending user. The next
// trigger after a failure loads the module again.
//
// Threads: every call may come from any thread. Entries of one module never run concurrently
// with its lifecycle entries (DirectMessage calls may run concurrently with each other). Stop,
// Wait and the destructor block until modules are gone: never call them from a module's own
// entry or handler (a module asks for its unload through its callback instead).
//
// Its methods: ModuleManager.cpp (load, unload, the manager's thread), ModuleManagerTriggers.cpp
// (trigger loading and the routing of messages on the manager's connection) and
// ModuleManagerModuleBus.cpp (the bus table trigger-capable modules get, and its handles).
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
#include "brantock/TriggerShares.h"
#include "core/ReportThrottle.h"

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
    // The bus library the manager's own connection uses (trigger-capable modules, when no bus
    // is given above); the bus's linked-in parts when null.
    const TidewireFunctionTable* busLibrary = nullptr;
    // Messages held for one module while it loads; other users' messages take three quarters
    // of them at most, one other user's a quarter (TriggerShares.h).
    size_t triggerQueueLimit = 1000;
};

// The name of the failure reply a request gets when the module it would load cannot take it.
inline constexpr char16_t kTriggerFailedName[] = u"brantock.trigger.failed";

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
    // True while a trigger-capable module's messages go straight to it (its StartModule has
    // returned and no unload is pending).
    bool IsRunning(const std::u16string& name) const;
    // The messages queued for a trigger-capable module while it loads.
    size_t QueuedFor(const std::u16string& name) const;

    // The callback modules get: records the request and returns at once.
    static uint32_t UnloadCallback(void* context, const char16_t* moduleName,
                                   uint64_t reserved) noexcept;

private:
    struct Slot;
    struct Message;
    struct Trigger;
    struct Route;
    struct ModuleBus;
    struct PendingReply;
    class Decisions;
    friend struct ModuleBusTable;

    uint32_t Load(const ModuleDescription& module, bool onTrigger = false);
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

    // ---- Trigger loading (ModuleManagerTriggers.cpp; module bus: ModuleManagerModuleBus.cpp) ----
    static bool IsTriggerCapable(const ModuleDescription& module);
    static bool IsOnDemand(const ModuleDescription& module);
    // Opens the manager's connection when a trigger-capable module needs it; false (logged)
    // when there is no bus.
    bool EnsureConnection();
    // Subscribes a trigger-capable module's trigger subscriptions (Start, or a module added
    // after it).
    uint32_t Arm(const ModuleDescription& module);
    // Ends every trigger subscription, refuses what is queued, and closes the connection once
    // the modules are gone (Stop).
    void Disarm();
    void CloseConnection();
    // Ends a trigger record's subscriptions and refuses its queue (the record is no longer in
    // triggers_).
    void DropTrigger(const std::u16string& module, Trigger& trigger, const char* why);
    // The module's routing record, made on first use (mutex_ held).
    std::shared_ptr<Trigger> TriggerLocked(const ModuleDescription& module);
    static const TidewireFunctionTable* ModuleBusFunctions();
    std::shared_ptr<ModuleBus> MakeModuleBus(const std::u16string& module);
    // The module's subscriptions and pending requests on the connection end; nothing calls
    // into it afterwards.
    void ReleaseModuleBus(const std::shared_ptr<ModuleBus>& bus);
    // After DestroyModule: the handle is refused from then on (until then the module's own
    // clean-up calls on it succeed and do nothing).
    static void ForgetModuleBus(const std::shared_ptr<ModuleBus>& bus);
    void ReleaseSubscriptions(ModuleBus& bus);
    // After a load: the queue goes to the module (success) or is refused (failure).
    void FinishTriggerLoad(const std::shared_ptr<Slot>& slot, uint32_t status);
    void LoadOnTrigger(const std::u16string& name);
    void Refuse(const std::u16string& module, const std::vector<Message>& messages,
                const char* why);
    // Sends the failure reply to each request among the messages.
    void SendFailureReplies(const std::u16string& module, const std::vector<Message>& messages);
    // A message the queue had no place for: its line (throttled per cause and sender) and its
    // failure reply.
    void RefuseOne(const std::u16string& module, const TidewireMessageHeader& header,
                   const char16_t* name, const char16_t* sender, const char16_t* payload,
                   TriggerShares::Refusal refusal);
    bool MatchesTrigger(const Trigger& trigger, const TidewireMessageHeader& header,
                        const std::u16string& name) const;
    enum class Decision { Direct, Queued, Refused, NotTrigger };
    // Decides once per message where it goes for one module; `matched` says the message
    // matches one of its trigger subscriptions. A refusal's cause goes to `refusal`.
    Decision Admit(const std::u16string& module, const TidewireMessageHeader& header,
                   const char16_t* name, const char16_t* sender, const char16_t* payload,
                   bool matched, TriggerShares::Refusal& refusal);
    static uint32_t OnTrigger(void* context, const TidewireMessageHeader* header,
                              const char16_t* name, const char16_t* sender,
                              const char16_t* payload) noexcept;
    static uint32_t OnModuleMessage(void* context, const TidewireMessageHeader* header,
                                    const char16_t* name, const char16_t* sender,
                                    const char16_t* payload) noexcept;
    static uint32_t OnReply(void* context, uint64_t token, const TidewireMessageHeader* header,
                            const char16_t* name, const char16_t* sender, const char16_t* payload,
                            uint32_t status) noexcept;
    // The module bus table's operations.
    uint32_t BusSubscribe(ModuleBus& bus, void* context, TidewireMessageCallback callback,
                          const char16_t* text, bool filter);
    uint32_t BusUnsubscribe(ModuleBus& bus, uint32_t id);
    uint32_t BusRequest(ModuleBus& bus, uint64_t index, void* context,
                        TidewireReplyCallback callback, const TidewireMessageHeader* header,
                        const char16_t* name, const char16_t* sender, const char16_t* payload,
                        uint64_t timeoutMs, bool activeSession);
    uint32_t BusPublish(const TidewireMessageHeader* header, const char16_t* name,
                        const char16_t* sender, const char16_t* payload, bool activeSession);
    // Drops the module's pending requests with `callback` (all when null) and waits for
    // running reply callbacks of theirs, except one on the calling thread.
    uint32_t BusReleaseReplies(ModuleBus& bus, TidewireReplyCallback callback);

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

    // Trigger loading, under mutex_.
    const TidewireFunctionTable* busLibrary_ = nullptr;
    TidewireHandle connection_ = nullptr;
    bool ownConnection_ = false;
    bool triggering_ = false;
    uint32_t session_ = 0;
    std::map<std::u16string, std::shared_ptr<Trigger>> triggers_;
    uint32_t ownUid_ = 0;  // the host's user, whose triggers count as root's
    tidewire::ReportThrottle refusals_;
    std::deque<std::u16string> loadQueue_;
    size_t triggerLoads_ = 0;  // trigger loads taken from loadQueue_ and not finished
    std::map<uint64_t, std::shared_ptr<PendingReply>> replies_;
    uint64_t lastReply_ = 0;

    std::thread worker_;
};

}  // namespace brantock
