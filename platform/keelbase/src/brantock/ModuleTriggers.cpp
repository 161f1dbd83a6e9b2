// Trigger loading: the manager's one connection, the routing of every message on it to a
// module or the module's queue, and the bus table trigger-capable modules get.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "brantock/Guarded.h"
#include "brantock/Log.h"
#include "brantock/ModuleManagerParts.h"
#include "core/ReplyConvention.h"
#include "core/Stamp.h"
#include "zelguard.h"
#include "zeltext.h"

namespace brantock {
namespace {

// Start type that marks a module as loaded only on a trigger. IsOnDemand compares a description's
// start type against it for an exact match.
constexpr char16_t kOnDemand[] = u"ondemand";
// Sender name on the failure replies that Refuse publishes for refused trigger messages.
constexpr char16_t kReplySender[] = u"Brantock";

}  // namespace

// The bus table a trigger-capable module gets with its handle: each operation goes through
// the manager, on the manager's connection.
struct ModuleBusTable {
    using Bus = ModuleManager::ModuleBus;

    // The module handles that are live, so a stale or foreign handle is refused.
    static std::mutex& BusesMutex() {
        // Guards Buses(). It is separate from mutex_, so handle lookups never wait on the
        // manager's own lock.
        static std::mutex mutex;
        return mutex;
    }
    static std::map<const void*, std::shared_ptr<Bus>>& Buses() {
        // Allocated once and never destroyed, so the registry stays usable however late a module
        // calls through its handle. Keys are the ModuleBus addresses handed out as handles, and
        // the shared_ptr values keep each bus alive until ForgetModuleBus.
        static auto* buses = new std::map<const void*, std::shared_ptr<Bus>>;
        return *buses;
    }
    // Returns a copy of the shared_ptr taken under the lock, so the Bus stays alive for the whole
    // call even if ForgetModuleBus erases it meanwhile.
    static std::shared_ptr<Bus> Find(TidewireHandle handle) {
        std::lock_guard lock(BusesMutex());
        auto it = Buses().find(handle);
        return it == Buses().end() ? nullptr : it->second;
    }

    // Shared wrapper for every table entry. It resolves the handle, returns `invalid` for an
    // unknown one, runs body on the bus inside Guarded, and so lets no exception leave a noexcept
    // bus function.
    template <typename Body>
    static uint32_t With(const char* what, TidewireHandle handle, uint32_t invalid,
                         Body&& body) noexcept {
        const uint32_t status = Guarded(what, [&]() -> uint32_t {
            const std::shared_ptr<Bus> bus = Find(handle);
            if (!bus) {
                Log(LogLevel::Warning, "%s with an unknown module bus handle", what);
                return invalid;
            }
            return body(*bus);
        });
        // Subscribe entries pass 0 as `invalid` because they return a subscription id, where 0
        // means failure. An exception reported as BRANTOCK_STATUS_UNKNOWN_EXCEPTION is turned into
        // 0 so the caller does not read that status as an id.
        return status == BRANTOCK_STATUS_UNKNOWN_EXCEPTION && invalid == 0 ? 0 : status;
    }

    static uint32_t Open(TidewireHandle* handle) noexcept {
        // Clears the out-parameter so a caller that ignores the status is not left with a stale
        // handle.
        if (handle != nullptr) {
            *handle = nullptr;
        }
        Log(LogLevel::Error, "a module given the manager's bus handle cannot open another");
        return TIDEWIRE_STATUS_UNSUCCESSFUL;
    }
    // The handle stays the manager's: closing it ends the module's subscriptions and requests.
    static uint32_t Close(TidewireHandle handle) noexcept {
        // Drops the module's subscriptions first, then every pending reply of this bus (a null
        // callback means all of them). The handle stays in Buses() until ForgetModuleBus, so later
        // calls still find it.
        return With("close", handle, TIDEWIRE_STATUS_INVALID_HANDLE, [](Bus& bus) {
            bus.manager->ReleaseSubscriptions(bus);
            return bus.manager->BusReleaseReplies(bus, nullptr);
        });
    }
    static uint32_t Publish(TidewireHandle handle, const TidewireMessageHeader* header,
                            const char16_t* name, const char16_t* sender,
                            const char16_t* payload) noexcept {
        // BusPublish does not look at the bus itself; the handle only has to be live, and the
        // message goes out on the manager's connection.
        return With("publish", handle, TIDEWIRE_STATUS_INVALID_HANDLE, [&](Bus& bus) {
            return bus.manager->BusPublish(header, name, sender, payload, false);
        });
    }
    static uint32_t PublishAsActiveSession(TidewireHandle handle,
                                           const TidewireMessageHeader* header,
                                           const char16_t* name, const char16_t* sender,
                                           const char16_t* payload) noexcept {
        return With("publish", handle, TIDEWIRE_STATUS_INVALID_HANDLE, [&](Bus& bus) {
            return bus.manager->BusPublish(header, name, sender, payload, true);
        });
    }
    static uint32_t Request(TidewireHandle handle, uint64_t index, void* context,
                            TidewireReplyCallback callback, const TidewireMessageHeader* header,
                            const char16_t* name, const char16_t* sender, const char16_t* payload,
                            uint64_t timeoutMs) noexcept {
        return With("request", handle, TIDEWIRE_STATUS_INVALID_HANDLE, [&](Bus& bus) {
            return bus.manager->BusRequest(bus, index, context, callback, header, name, sender,
                                           payload, timeoutMs, false);
        });
    }
    static uint32_t RequestAsActiveSession(TidewireHandle handle, uint64_t index, void* context,
                                           TidewireReplyCallback callback,
                                           const TidewireMessageHeader* header,
                                           const char16_t* name, const char16_t* sender,
                                           const char16_t* payload, uint64_t timeoutMs) noexcept {
        return With("request", handle, TIDEWIRE_STATUS_INVALID_HANDLE, [&](Bus& bus) {
            return bus.manager->BusRequest(bus, index, context, callback, header, name, sender,
                                           payload, timeoutMs, true);
        });
    }
    static uint32_t Subscribe(TidewireHandle handle, void* context,
                              TidewireMessageCallback callback, const char16_t* name) noexcept {
        // 0, not a status, because the result is a subscription id.
        return With("subscribe", handle, 0, [&](Bus& bus) {
            return bus.manager->BusSubscribe(bus, context, callback, name, false);
        });
    }
    static uint32_t SubscribeFilter(TidewireHandle handle, void* context,
                                    TidewireMessageCallback callback,
                                    const char16_t* pattern) noexcept {
        return With("subscribe", handle, 0, [&](Bus& bus) {
            return bus.manager->BusSubscribe(bus, context, callback, pattern, true);
        });
    }
    static uint32_t Unsubscribe(TidewireHandle handle, uint32_t id) noexcept {
        return With("unsubscribe", handle, TIDEWIRE_STATUS_INVALID_HANDLE,
                    [&](Bus& bus) { return bus.manager->BusUnsubscribe(bus, id); });
    }
    static uint32_t ReleaseReplyCallback(TidewireHandle handle,
                                         TidewireReplyCallback callback) noexcept {
        return With("releaseReplyCallback", handle, TIDEWIRE_STATUS_INVALID_HANDLE,
                    [&](Bus& bus) -> uint32_t {
                        // A null callback would make BusReleaseReplies release every request of
                        // the bus, so this entry refuses it and leaves releasing everything to
                        // Close.
                        if (callback == nullptr) {
                            return TIDEWIRE_STATUS_INVALID_PARAMETER;
                        }
                        return bus.manager->BusReleaseReplies(bus, callback);
                    });
    }

    // Positional aggregate initialisation: the order must match the field order of
    // TidewireFunctionTable, or a module calling one operation would run another.
    static constexpr TidewireFunctionTable kTable = {
        Open,
        Close,
        Publish,
        Request,
        Subscribe,
        SubscribeFilter,
        Unsubscribe,
        ReleaseReplyCallback,
        PublishAsActiveSession,
        RequestAsActiveSession,
    };
};

const TidewireFunctionTable* ModuleManager::ModuleBusFunctions() {
    return &ModuleBusTable::kTable;
}

// 0 for a module that has no trigger entry.
size_t ModuleManager::QueuedFor(const std::u16string& name) const {
    std::lock_guard lock(mutex_);
    auto it = triggers_.find(name);
    return it == triggers_.end() ? 0 : it->second->queue.size();
}

bool ModuleManager::IsTriggerCapable(const ModuleDescription& module) {
    // A module is trigger-capable when any plain or regex subscription has triggerLoad set.
    const auto trigger = [](const SubscriptionDescription& s) { return s.triggerLoad; };
    return std::any_of(module.subscriptions.begin(), module.subscriptions.end(), trigger) ||
           std::any_of(module.regexSubscriptions.begin(), module.regexSubscriptions.end(), trigger);
}

bool ModuleManager::IsOnDemand(const ModuleDescription& module) {
    return module.startType == kOnDemand;
}

bool ModuleManager::EnsureConnection() {
    std::lock_guard lock(mutex_);
    // The connection is set up once and reused by every trigger and module bus.
    if (connection_ != nullptr) {
        return true;
    }
    // With a bus given in the options, its handle and function table are adopted. ownConnection_
    // is false so that CloseConnection leaves that bus open.
    if (options_.bus) {
        connection_ = options_.bus->handle;
        busLibrary_ = options_.bus->functions;
        ownConnection_ = false;
        return true;
    }
    TidewireHandle handle = nullptr;
    // Opens a connection through the current function table; this call is made while holding
    // mutex_.
    const uint32_t status = busLibrary_->open(&handle);
    if (status != TIDEWIRE_STATUS_SUCCESS || handle == nullptr) {
        Log(LogLevel::Error, "no connection to the bus for trigger-loaded modules (0x%08X)",
            status);
        return false;
    }
    connection_ = handle;
    ownConnection_ = true;
    return true;
}

std::shared_ptr<ModuleManager::Trigger> ModuleManager::TriggerLocked(
    const ModuleDescription& module) {
    // The caller must hold mutex_. operator[] creates an empty slot for a new name, and the first
    // call fills it, so each module gets exactly one Trigger.
    std::shared_ptr<Trigger>& trigger = triggers_[module.name];
    if (trigger) {
        return trigger;
    }
    trigger = std::make_shared<Trigger>();
    trigger->description = module;
    for (const SubscriptionDescription& s : module.regexSubscriptions) {
        if (!s.triggerLoad) {
            continue;
        }
        try {
            // An invalid pattern is logged and skipped. The session filter is pushed only after
            // the pattern compiled, so patterns and patternSessionFilter stay the same length and
            // share indexes.
            trigger->patterns.emplace_back(zel::text::ToRegexText(s.name), std::regex::ECMAScript);
            trigger->patternSessionFilter.push_back(s.sessionFilter);
        } catch (const std::regex_error&) {
            Log(LogLevel::Error, "module %s: trigger pattern %s is not valid",
                Narrow(module.name).c_str(), Narrow(s.name).c_str());
        }
    }
    return trigger;
}

uint32_t ModuleManager::Arm(const ModuleDescription& module) {
    // Modules with no trigger subscription need no routes and always succeed here.
    if (!IsTriggerCapable(module)) {
        return BRANTOCK_STATUS_SUCCESS;
    }
    // A module that loads at start runs all the same when it cannot be triggered; one that
    // only loads on a trigger cannot run at all.
    const uint32_t failure =
        IsOnDemand(module) ? BRANTOCK_STATUS_UNSUCCESSFUL : BRANTOCK_STATUS_SUCCESS;
    // Without a bus, an on-demand module fails and a start-type module still succeeds, as chosen
    // just above.
    if (!EnsureConnection()) {
        Log(LogLevel::Error, "module %s cannot be trigger-loaded without a bus",
            Narrow(module.name).c_str());
        return failure;
    }
    TidewireHandle connection = nullptr;
    {
        std::lock_guard lock(mutex_);
        // Before triggering starts, no Trigger is created here; only the connection has been
        // ensured.
        if (!triggering_) {
            return BRANTOCK_STATUS_SUCCESS;  // Start arms it
        }
        // Non-empty routes mean an earlier Arm already subscribed. If every subscription was
        // refused, routes stay empty and a later Arm tries again.
        if (!TriggerLocked(module)->routes.empty()) {
            return BRANTOCK_STATUS_SUCCESS;  // armed already
        }
        // The connection is copied so that the bus calls below run without mutex_, which the
        // trigger callbacks take in Admit.
        connection = connection_;
    }
    uint32_t result = BRANTOCK_STATUS_SUCCESS;
    const auto subscribe = [&](const SubscriptionDescription& s, bool filter) {
        if (!s.triggerLoad) {
            return;
        }
        // The Route's address is the callback context, so it must outlive its subscription. It is
        // kept in the Trigger's routes until DropTrigger has unsubscribed it.
        auto route = std::make_unique<Route>();
        route->manager = this;
        route->module = module.name;
        route->sessionFilter = s.sessionFilter;
        auto* const callback = &ModuleManager::OnTrigger;
        route->id =
            filter ? busLibrary_->subscribeFilter(connection, route.get(), callback, s.name.c_str())
                   : busLibrary_->subscribe(connection, route.get(), callback, s.name.c_str());
        // The bus returns id 0 for a refused subscription. The other subscriptions are still
        // attempted, and the result records the failure.
        if (route->id == 0) {
            Log(LogLevel::Error, "module %s: trigger subscription %s refused by the bus",
                Narrow(module.name).c_str(), Narrow(s.name).c_str());
            result = failure;
            return;
        }
        {
            std::lock_guard lock(mutex_);
            // The Trigger is looked up again under the lock because it may have gone while the
            // subscribe call ran.
            auto it = triggers_.find(module.name);
            if (it != triggers_.end()) {
                it->second->routes.push_back(std::move(route));
                return;
            }
        }
        // No Trigger to hold the route: the subscription is undone, and the Route is freed when
        // the lambda returns.
        busLibrary_->unsubscribe(connection, route->id);  // purged meanwhile
    };
    for (const SubscriptionDescription& s : module.subscriptions) {
        subscribe(s, false);
    }
    for (const SubscriptionDescription& s : module.regexSubscriptions) {
        subscribe(s, true);
    }
    return result;
}

void ModuleManager::DropTrigger(const std::u16string& module, Trigger& trigger, const char* why) {
    // Routes and queue are taken out under the lock, and the bus calls happen after it is
    // released.
    std::vector<std::unique_ptr<Route>> routes;
    std::vector<Message> queued;
    TidewireHandle connection = nullptr;
    {
        std::lock_guard lock(mutex_);
        routes.swap(trigger.routes);
        queued.assign(std::make_move_iterator(trigger.queue.begin()),
                      std::make_move_iterator(trigger.queue.end()));
        trigger.queue.clear();
        // Reset so that a re-armed trigger queues again and can schedule a new load.
        trigger.direct = false;
        trigger.loadScheduled = false;
        connection = connection_;
    }
    // The Routes are destroyed only after every unsubscribe has returned, so no running callback
    // is left with a freed context.
    for (const auto& route : routes) {
        busLibrary_->unsubscribe(connection, route->id);  // waits for its running callbacks
    }
    Refuse(module, queued, why);
}

void ModuleManager::Disarm() {
    std::vector<std::pair<std::u16string, std::shared_ptr<Trigger>>> triggers;
    {
        std::lock_guard lock(mutex_);
        // Once triggering_ is false, Admit sends everything direct and LoadOnTrigger does nothing,
        // so no new message is queued while the triggers are dropped.
        triggering_ = false;
        loadQueue_.clear();
        // Copies of the shared_ptrs keep each Trigger alive while DropTrigger runs without the
        // lock.
        triggers.assign(triggers_.begin(), triggers_.end());
    }
    // Wakes threads waiting on changed_ so they see the cleared load queue and the stopped state.
    changed_.notify_all();
    for (auto& [name, trigger] : triggers) {
        DropTrigger(name, *trigger, "the module manager stops");
    }
}

void ModuleManager::CloseConnection() {
    TidewireHandle connection = nullptr;
    bool own = false;
    {
        std::lock_guard lock(mutex_);
        // Nulling connection_ first means later bus calls from the manager get a null handle.
        connection = std::exchange(connection_, nullptr);
        own = ownConnection_;
        // Clearing replies_ makes any reply that arrives late find no token in OnReply and be
        // ignored.
        replies_.clear();
    }
    if (connection == nullptr) {
        return;
    }
    if (own) {
        busLibrary_->close(connection);
    } else {
        // A bus the manager was given stays open: only the manager's requests on it end.
        busLibrary_->releaseReplyCallback(connection, &ModuleManager::OnReply);
    }
}

std::shared_ptr<ModuleManager::ModuleBus> ModuleManager::MakeModuleBus(
    const std::u16string& module) {
    // The raw address of the new bus is both its key in Buses() and the handle ModuleBusTable
    // looks up.
    auto bus = std::make_shared<ModuleBus>();
    bus->manager = this;
    bus->module = module;
    std::lock_guard lock(ModuleBusTable::BusesMutex());
    ModuleBusTable::Buses()[bus.get()] = bus;
    return bus;
}

void ModuleManager::ReleaseSubscriptions(ModuleBus& bus) {
    // Swapped out under the lock, unsubscribed outside it, and freed only when the function
    // returns, after every unsubscribe has finished.
    std::unordered_map<uint32_t, std::unique_ptr<Route>> routes;
    TidewireHandle connection = nullptr;
    {
        std::lock_guard lock(mutex_);
        routes.swap(bus.subscriptions);
        connection = connection_;
    }
    for (const auto& [id, route] : routes) {
        busLibrary_->unsubscribe(connection, id);
    }
}

void ModuleManager::ForgetModuleBus(const std::shared_ptr<ModuleBus>& bus) {
    std::lock_guard lock(ModuleBusTable::BusesMutex());
    // After this, the handle is unknown and every table call on it fails with the invalid status.
    ModuleBusTable::Buses().erase(bus.get());
}

void ModuleManager::ReleaseModuleBus(const std::shared_ptr<ModuleBus>& bus) {
    {
        std::lock_guard lock(mutex_);
        // Set before releasing, so a BusSubscribe or BusRequest racing with this call either sees
        // released or has its entry swept below. BusSubscribe rechecks the flag after subscribing
        // and undoes a subscription made too late.
        bus->released = true;
    }
    ReleaseSubscriptions(*bus);
    BusReleaseReplies(*bus, nullptr);
}

void ModuleManager::FinishTriggerLoad(const std::shared_ptr<Slot>& slot, uint32_t status) {
    // A reference into the slot's description; the caller's shared_ptr keeps it valid for the
    // whole call.
    const std::u16string& name = slot->description.name;
    std::vector<Message> taken;
    {
        std::lock_guard lock(mutex_);
        auto it = triggers_.find(name);
        if (it == triggers_.end()) {
            return;
        }
        Trigger& t = *it->second;
        t.loadScheduled = false;
        // Direct delivery starts only if the load succeeded and no unload was asked for meanwhile;
        // otherwise later messages are queued again.
        t.direct = status == BRANTOCK_STATUS_SUCCESS && !slot->unloadRequested;
        taken.assign(std::make_move_iterator(t.queue.begin()),
                     std::make_move_iterator(t.queue.end()));
        t.queue.clear();
    }
    // Wakes threads waiting on changed_ for the cleared loadScheduled flag.
    changed_.notify_all();
    if (status != BRANTOCK_STATUS_SUCCESS) {
        if (!taken.empty()) {
            Log(LogLevel::Error, "module %s did not load (0x%08X): %zu queued messages dropped",
                Narrow(name).c_str(), status, taken.size());
        }
        // After a failed load, every queued message is refused; those that requested a reply get a
        // failure reply.
        Refuse(name, taken, "the module did not load");
        return;
    }
    // What came while it loaded, in arrival order, with the true headers.
    for (size_t i = 0; i < taken.size(); ++i) {
        const Message& m = taken[i];
        // Replays in arrival order. On the first NOT_FOUND, that message and all after it are
        // refused. For example, with three queued messages and NOT_FOUND on the second, the second
        // and third are refused.
        if (DirectMessage(name, &m.header, m.name, m.sender, m.payload) ==
            BRANTOCK_STATUS_NOT_FOUND) {
            Refuse(name,
                   std::vector<Message>(taken.begin() + static_cast<ptrdiff_t>(i), taken.end()),
                   "the module went before it got them");
            return;
        }
    }
}

void ModuleManager::LoadOnTrigger(const std::u16string& name) {
    ModuleDescription description;
    {
        std::lock_guard lock(mutex_);
        auto it = triggers_.find(name);
        // A trigger removed or disarmed since the load was queued is not loaded.
        if (it == triggers_.end() || !triggering_) {
            return;
        }
        // The description is copied so Load runs without holding mutex_.
        description = it->second->description;
    }
    Log(LogLevel::Debug, "module %s: loading on a trigger", Narrow(name).c_str());
    Load(description, true);
}

void ModuleManager::Refuse(const std::u16string& module, const std::vector<Message>& messages,
                           const char* why) {
    // An empty list logs nothing and sends nothing.
    if (messages.empty()) {
        return;
    }
    Log(LogLevel::Error, "module %s: %zu trigger messages refused: %s", Narrow(module).c_str(),
        messages.size(), why);
    TidewireHandle connection = nullptr;
    {
        std::lock_guard lock(mutex_);
        connection = connection_;
    }
    for (const Message& m : messages) {
        // Only messages that requested a reply get one, and none are sent once the connection is
        // closed. The reply carries kTriggerFailedName with the module name as its payload.
        if (connection == nullptr || !tidewire::TestFlag(m.header, TIDEWIRE_FLAG_REPLY_REQUESTED)) {
            continue;
        }
        const TidewireMessageHeader reply = tidewire::ReplyHeaderFor(m.header);
        const uint32_t status = busLibrary_->publish(connection, &reply, kTriggerFailedName,
                                                     kReplySender, module.c_str());
        if (status != TIDEWIRE_STATUS_SUCCESS) {
            Log(LogLevel::Error, "module %s: the failure reply to %s was not sent (0x%08X)",
                Narrow(module).c_str(), Narrow(m.name).c_str(), status);
        }
    }
}

bool ModuleManager::MatchesTrigger(const Trigger& trigger, const TidewireMessageHeader& header,
                                   const std::u16string& name) const {
    // A subscription without a session filter accepts any session. With the filter set, the
    // header's session must equal session_.
    const auto session = [&](bool filter) { return !filter || header.sessionId == session_; };
    for (const SubscriptionDescription& s : trigger.description.subscriptions) {
        // Plain subscriptions match the exact name. Regex ones are tried only through the compiled
        // patterns, so a pattern that failed to compile never matches.
        if (s.triggerLoad && s.name == name && session(s.sessionFilter)) {
            return true;
        }
    }
    if (trigger.patterns.empty()) {
        return false;
    }
    // The name is converted the same way the patterns were at compile time, so both sides are in
    // the same text form.
    const std::wstring wide = zel::text::ToRegexText(name);
    for (size_t i = 0; i < trigger.patterns.size(); ++i) {
        if (session(trigger.patternSessionFilter[i]) &&
            std::regex_match(wide, trigger.patterns[i])) {
            return true;
        }
    }
    return false;
}

ModuleManager::Decision ModuleManager::Admit(const std::u16string& module,
                                             const TidewireMessageHeader& header,
                                             const char16_t* name, const char16_t* sender,
                                             const char16_t* payload, bool fromTrigger) {
    std::lock_guard lock(mutex_);
    auto it = triggers_.find(module);
    // A module without a trigger entry always receives its messages directly.
    if (it == triggers_.end()) {
        return Decision::Direct;
    }
    Trigger& t = *it->second;
    const uint64_t id = header.messageId;
    // One message can reach a module through several subscriptions, so the first decision for its
    // messageId is reused. A recorded Refused is returned as Queued, which makes callers do
    // nothing, so no second failure reply goes out.
    if (const std::optional<Decision> decided = t.decisions.Find(id)) {
        // Queued or refused once: every other subscription leaves it alone.
        return *decided == Decision::Direct ? Decision::Direct : Decision::Queued;
    }
    // Delivered directly once the module has loaded or triggering has stopped.
    if (t.direct || !triggering_) {
        t.decisions.Record(id, Decision::Direct);
        return Decision::Direct;
    }
    // From a module's own subscription, a non-trigger message is passed through untouched and not
    // recorded, so a trigger route may still queue the same id. Trigger routes skip the match
    // because their subscription already matched.
    if (!fromTrigger && !MatchesTrigger(t, header, name)) {
        return Decision::NotTrigger;
    }
    // The limit is checked before adding. With a limit of 100, the 101st waiting message is
    // refused.
    if (t.queue.size() >= options_.triggerQueueLimit) {
        t.decisions.Record(id, Decision::Refused);
        return Decision::Refused;
    }
    // The header is copied through ReadHeader and the strings are copied, because the bus's
    // pointers are only valid during the callback.
    t.queue.push_back(Message{tidewire::ReadHeader(&header), name, sender, payload});
    t.decisions.Record(id, Decision::Queued);
    // Schedules at most one load per module, and none for a module already loaded; loadScheduled
    // is cleared again by FinishTriggerLoad or DropTrigger.
    if (!t.loadScheduled && loaded_.count(module) == 0) {
        t.loadScheduled = true;
        loadQueue_.push_back(module);
        changed_.notify_all();
    }
    return Decision::Queued;
}

uint32_t ModuleManager::OnTrigger(void* context, const TidewireMessageHeader* header,
                                  const char16_t* name, const char16_t* sender,
                                  const char16_t* payload) noexcept {
    // The context is a Route made by Arm, which stays alive until DropTrigger's unsubscribe
    // returns.
    const auto* route = static_cast<const Route*>(context);
    return Guarded("a trigger message", [&]() -> uint32_t {
        ModuleManager& self = *route->manager;
        // The bus subscription itself does not filter by session, so the filter is applied here.
        if (route->sessionFilter && header->sessionId != self.session_) {
            return BRANTOCK_STATUS_SUCCESS;  // another session's message
        }
        // Queued and Direct both end here with success. A Direct message reaches the module only
        // through its own subscriptions, not through this route.
        if (self.Admit(route->module, *header, name, sender, payload, true) == Decision::Refused) {
            Log(LogLevel::Error, "module %s: its trigger queue is full (%zu messages)",
                Narrow(route->module).c_str(), self.options_.triggerQueueLimit);
            self.Refuse(route->module, {Message{*header, name, sender, payload}},
                        "the trigger queue is full");
        }
        return BRANTOCK_STATUS_SUCCESS;
    });
}

uint32_t ModuleManager::OnModuleMessage(void* context, const TidewireMessageHeader* header,
                                        const char16_t* name, const char16_t* sender,
                                        const char16_t* payload) noexcept {
    // The context is a Route made by BusSubscribe, carrying the module's own callback and context.
    const auto* route = static_cast<const Route*>(context);
    return Guarded("a module's message", [&]() -> uint32_t {
        ModuleManager& self = *route->manager;
        switch (self.Admit(route->module, *header, name, sender, payload, false)) {
            // The module's callback runs without mutex_ held, and its status is returned to the
            // bus.
            case Decision::Direct:
            case Decision::NotTrigger:
                return route->callback(route->context, header, name, sender, payload);
            case Decision::Refused:
                Log(LogLevel::Error, "module %s: its trigger queue is full (%zu messages)",
                    Narrow(route->module).c_str(), self.options_.triggerQueueLimit);
                self.Refuse(route->module, {Message{*header, name, sender, payload}},
                            "the trigger queue is full");
                return BRANTOCK_STATUS_SUCCESS;
            // Held in the trigger queue; FinishTriggerLoad replays it once the module has loaded.
            case Decision::Queued:
                break;
        }
        return BRANTOCK_STATUS_SUCCESS;
    });
}

uint32_t ModuleManager::OnReply(void* context, uint64_t token, const TidewireMessageHeader* header,
                                const char16_t* name, const char16_t* sender,
                                const char16_t* payload, uint32_t status) noexcept {
    // The context is the manager passed in BusRequest, and the token is the key into replies_.
    auto* self = static_cast<ModuleManager*>(context);
    return Guarded("a module's reply", [&]() -> uint32_t {
        std::shared_ptr<PendingReply> pending;
        {
            std::lock_guard lock(self->mutex_);
            auto it = self->replies_.find(token);
            if (it == self->replies_.end()) {
                return BRANTOCK_STATUS_SUCCESS;  // released: the module no longer takes it
            }
            pending = it->second;
            // running stops BusReleaseReplies from erasing the entry, so it waits instead.
            // runningOn lets a release called from inside this callback, on the same thread, skip
            // its own entry rather than wait on itself.
            pending->running = true;
            pending->runningOn = std::this_thread::get_id();
        }
        // GuardWith turns anything escaping the module's callback into
        // BRANTOCK_STATUS_UNKNOWN_EXCEPTION.
        const uint32_t result = zel::GuardWith(
            [&]() -> uint32_t {
                return pending->callback(pending->context, pending->index, header, name, sender,
                                         payload, status);
            },
            [](zel::Escape, const char*) -> uint32_t { return BRANTOCK_STATUS_UNKNOWN_EXCEPTION; });
        {
            std::lock_guard lock(self->mutex_);
            // Each request is settled once: the entry is erased after its first reply, and waiters
            // are woken.
            self->replies_.erase(token);
        }
        self->changed_.notify_all();
        return result;
    });
}

uint32_t ModuleManager::BusSubscribe(ModuleBus& bus, void* context,
                                     TidewireMessageCallback callback, const char16_t* text,
                                     bool filter) {
    // Failures are reported as id 0, which the bus also uses for a refused subscription.
    if (callback == nullptr || text == nullptr) {
        return 0;
    }
    TidewireHandle connection = nullptr;
    {
        std::lock_guard lock(mutex_);
        // Checked before subscribing and again after. A release that happens in between makes this
        // call undo its own subscription and return 0.
        if (bus.released) {
            return 0;
        }
        connection = connection_;
    }
    auto route = std::make_unique<Route>();
    route->manager = this;
    route->module = bus.module;
    route->context = context;
    route->callback = callback;
    auto* const deliver = &ModuleManager::OnModuleMessage;
    route->id = filter ? busLibrary_->subscribeFilter(connection, route.get(), deliver, text)
                       : busLibrary_->subscribe(connection, route.get(), deliver, text);
    if (route->id == 0) {
        return 0;
    }
    const uint32_t id = route->id;
    bool kept = false;
    {
        std::lock_guard lock(mutex_);
        if (!bus.released) {
            bus.subscriptions[id] = std::move(route);
            kept = true;
        }
    }
    if (!kept) {
        busLibrary_->unsubscribe(connection, id);
        return 0;
    }
    return id;
}

uint32_t ModuleManager::BusUnsubscribe(ModuleBus& bus, uint32_t id) {
    // The Route is moved out under the lock and freed only after unsubscribe returns, so it stays
    // valid as the context of any callback still running.
    std::unique_ptr<Route> route;
    TidewireHandle connection = nullptr;
    {
        std::lock_guard lock(mutex_);
        auto it = bus.subscriptions.find(id);
        if (it == bus.subscriptions.end()) {
            // Ended with the module's handle already, or not one of this module's.
            return bus.released ? TIDEWIRE_STATUS_SUCCESS : TIDEWIRE_STATUS_INVALID_PARAMETER;
        }
        route = std::move(it->second);
        bus.subscriptions.erase(it);
        connection = connection_;
    }
    return busLibrary_->unsubscribe(connection, id);
}

uint32_t ModuleManager::BusPublish(const TidewireMessageHeader* header, const char16_t* name,
                                   const char16_t* sender, const char16_t* payload,
                                   bool activeSession) {
    TidewireHandle connection = nullptr;
    {
        std::lock_guard lock(mutex_);
        connection = connection_;
    }
    // Not checked against released: after ReleaseModuleBus a module can still publish until its
    // handle is forgotten.
    return activeSession
               ? busLibrary_->publishAsActiveSession(connection, header, name, sender, payload)
               : busLibrary_->publish(connection, header, name, sender, payload);
}

uint32_t ModuleManager::BusRequest(ModuleBus& bus, uint64_t index, void* context,
                                   TidewireReplyCallback callback,
                                   const TidewireMessageHeader* header, const char16_t* name,
                                   const char16_t* sender, const char16_t* payload,
                                   uint64_t timeoutMs, bool activeSession) {
    if (callback == nullptr) {
        return TIDEWIRE_STATUS_INVALID_PARAMETER;
    }
    TidewireHandle connection = nullptr;
    uint64_t token = 0;
    {
        std::lock_guard lock(mutex_);
        if (bus.released) {
            return TIDEWIRE_STATUS_INVALID_HANDLE;
        }
        connection = connection_;
        // Tokens start at 1 and rise with every request under mutex_, so each pending reply has
        // its own key.
        token = ++lastReply_;
        auto pending = std::make_shared<PendingReply>();
        pending->bus = &bus;
        pending->index = index;
        pending->context = context;
        pending->callback = callback;
        // Registered before the request goes out, so a reply arriving at once still finds its
        // entry.
        replies_[token] = std::move(pending);
    }
    auto* const settle = &ModuleManager::OnReply;
    const uint32_t status =
        activeSession ? busLibrary_->requestAsActiveSession(connection, token, this, settle, header,
                                                            name, sender, payload, timeoutMs)
                      : busLibrary_->request(connection, token, this, settle, header, name, sender,
                                             payload, timeoutMs);
    // A request the bus did not take will never be answered, so its entry is removed.
    if (status != TIDEWIRE_STATUS_SUCCESS) {
        std::lock_guard lock(mutex_);
        replies_.erase(token);
    }
    return status;
}

uint32_t ModuleManager::BusReleaseReplies(ModuleBus& bus, TidewireReplyCallback callback) {
    const auto thisThread = std::this_thread::get_id();
    // A null callback selects every pending reply of this bus; otherwise only those with the
    // matching callback.
    const auto mine = [&](const PendingReply& p) {
        return p.bus == &bus && (callback == nullptr || p.callback == callback);
    };
    std::unique_lock lock(mutex_);
    for (auto it = replies_.begin(); it != replies_.end();) {
        // Entries not yet running are erased at once, so their replies will be ignored. Running
        // ones are left for OnReply to erase.
        it = mine(*it->second) && !it->second->running ? replies_.erase(it) : std::next(it);
    }
    // Blocks until every matching entry is gone, except one running on this thread; that is the
    // case of a reply callback releasing itself, which would otherwise wait forever.
    changed_.wait(lock, [&] {
        return std::none_of(replies_.begin(), replies_.end(), [&](const auto& entry) {
            return mine(*entry.second) && entry.second->runningOn != thisThread;
        });
    });
    return TIDEWIRE_STATUS_SUCCESS;
}

}  // namespace brantock
