// The bus table a trigger-capable module gets with its handle (on the manager's one connection),
// the registry of the module handles that are live, and the manager's side of each of the
// table's operations: subscriptions, publications, requests and their replies.
#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "brantock/Guarded.h"
#include "brantock/Log.h"
#include "brantock/ModuleManagerParts.h"
#include "zelguard.h"

namespace brantock {

// The bus table a trigger-capable module gets with its handle: each operation goes through
// the manager, on the manager's connection.
struct ModuleBusTable {
    using Bus = ModuleManager::ModuleBus;

    // The module handles that are live, so a stale or foreign handle is refused.
    static std::mutex& BusesMutex() {
        // A function-local static, so the mutex exists on first use, whatever order static objects
        // are built in; it guards only the registry map below, not the manager's own state.
        static std::mutex mutex;
        return mutex;
    }
    // The map is made with new and reached only through this function, so it is never destroyed
    // and stays usable while statics are torn down. Keys are the Bus addresses that serve as the
    // modules' TidewireHandle values. The shared_ptr keeps each Bus alive while it is registered.
    static std::map<const void*, std::shared_ptr<Bus>>& Buses() {
        static auto* buses = new std::map<const void*, std::shared_ptr<Bus>>;
        return *buses;
    }
    // Copies the shared_ptr under the lock, so a bus that ForgetModuleBus erases meanwhile stays
    // alive until the caller's operation ends. An unregistered handle, null included, yields
    // nullptr.
    static std::shared_ptr<Bus> Find(TidewireHandle handle) {
        std::lock_guard lock(BusesMutex());
        auto it = Buses().find(handle);
        return it == Buses().end() ? nullptr : it->second;
    }

    template <typename Body>
    static uint32_t With(const char* what, TidewireHandle handle, uint32_t invalid,
                         Body&& body) noexcept {
        // An unknown handle is logged and answered with the caller's invalid value; a known one
        // runs body on its Bus inside Guarded.
        const uint32_t status = Guarded(what, [&]() -> uint32_t {
            const std::shared_ptr<Bus> bus = Find(handle);
            if (!bus) {
                Log(LogLevel::Warning, "%s with an unknown module bus handle", what);
                return invalid;
            }
            return body(*bus);
        });
        // The subscribe operations pass 0 as their invalid value because they return a
        // subscription id, where 0 means none. For them a BRANTOCK_STATUS_UNKNOWN_EXCEPTION from
        // Guarded becomes 0, so it is never taken for an id. Every other status passes through.
        return status == BRANTOCK_STATUS_UNKNOWN_EXCEPTION && invalid == 0 ? 0 : status;
    }

    static uint32_t Open(TidewireHandle* handle) noexcept {
        // The out handle is cleared when given, and the call always fails: a module cannot open a
        // second handle on the manager's connection.
        if (handle != nullptr) {
            *handle = nullptr;
        }
        Log(LogLevel::Error, "a module given the manager's bus handle cannot open another");
        return TIDEWIRE_STATUS_UNSUCCESSFUL;
    }
    // The handle stays the manager's: closing it ends the module's subscriptions and requests.
    static uint32_t Close(TidewireHandle handle) noexcept {
        // Subscriptions end first, then the null callback makes BusReleaseReplies drop every
        // pending reply of this bus and wait for any running on another thread. The bus stays
        // registered and is not marked released.
        return With("close", handle, TIDEWIRE_STATUS_INVALID_HANDLE, [](Bus& bus) {
            bus.manager->ReleaseSubscriptions(bus);
            return bus.manager->BusReleaseReplies(bus, nullptr);
        });
    }
    static uint32_t Publish(TidewireHandle handle, const TidewireMessageHeader* header,
                            const char16_t* name, const char16_t* sender,
                            const char16_t* payload) noexcept {
        // Publishing keeps no per-module state, so only the handle is checked, not whether the bus
        // was released.
        return With("publish", handle, TIDEWIRE_STATUS_INVALID_HANDLE, [&](Bus& bus) {
            return bus.manager->BusPublish(header, name, sender, payload, false);
        });
    }
    static uint32_t PublishAsActiveSession(TidewireHandle handle,
                                           const TidewireMessageHeader* header,
                                           const char16_t* name, const char16_t* sender,
                                           const char16_t* payload) noexcept {
        // Same as Publish, but it passes true so the bus library's publishAsActiveSession is used.
        return With("publish", handle, TIDEWIRE_STATUS_INVALID_HANDLE, [&](Bus& bus) {
            return bus.manager->BusPublish(header, name, sender, payload, true);
        });
    }
    static uint32_t Request(TidewireHandle handle, uint64_t index, void* context,
                            TidewireReplyCallback callback, const TidewireMessageHeader* header,
                            const char16_t* name, const char16_t* sender, const char16_t* payload,
                            uint64_t timeoutMs) noexcept {
        // The bus is passed on so the pending reply records which module it belongs to, and Close
        // or ReleaseReplyCallback can find it later.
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
            // Same as Request, but with the active-session variant of the library's request.
            return bus.manager->BusRequest(bus, index, context, callback, header, name, sender,
                                           payload, timeoutMs, true);
        });
    }
    static uint32_t Subscribe(TidewireHandle handle, void* context,
                              TidewireMessageCallback callback, const char16_t* name) noexcept {
        // Returns a subscription id, or 0 for an unknown handle, refused input or a released bus.
        return With("subscribe", handle, 0, [&](Bus& bus) {
            return bus.manager->BusSubscribe(bus, context, callback, name, false);
        });
    }
    static uint32_t SubscribeFilter(TidewireHandle handle, void* context,
                                    TidewireMessageCallback callback,
                                    const char16_t* pattern) noexcept {
        return With("subscribe", handle, 0, [&](Bus& bus) {
            // The text is passed as a pattern, and the library's subscribeFilter is used.
            return bus.manager->BusSubscribe(bus, context, callback, pattern, true);
        });
    }
    static uint32_t Unsubscribe(TidewireHandle handle, uint32_t id) noexcept {
        // The id must be one of this module's own subscriptions; BusUnsubscribe checks it against
        // the bus's map.
        return With("unsubscribe", handle, TIDEWIRE_STATUS_INVALID_HANDLE,
                    [&](Bus& bus) { return bus.manager->BusUnsubscribe(bus, id); });
    }
    static uint32_t ReleaseReplyCallback(TidewireHandle handle,
                                         TidewireReplyCallback callback) noexcept {
        return With("releaseReplyCallback", handle, TIDEWIRE_STATUS_INVALID_HANDLE,
                    [&](Bus& bus) -> uint32_t {
                        // A null callback is refused here because BusReleaseReplies reads null as
                        // every reply of the bus, which only Close and ReleaseModuleBus ask for.
                        if (callback == nullptr) {
                            return TIDEWIRE_STATUS_INVALID_PARAMETER;
                        }
                        return bus.manager->BusReleaseReplies(bus, callback);
                    });
    }

    // Positional aggregate initialization: the entries must stay in the member order of
    // TidewireFunctionTable, or modules would call the wrong operation.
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
    // Every module gets this same table; only the handle tells their buses apart.
    return &ModuleBusTable::kTable;
}

std::shared_ptr<ModuleManager::ModuleBus> ModuleManager::MakeModuleBus(
    const std::u16string& module) {
    // The bus records its manager and module name before it is registered, so With never finds a
    // half-filled bus.
    auto bus = std::make_shared<ModuleBus>();
    bus->manager = this;
    bus->module = module;
    std::lock_guard lock(ModuleBusTable::BusesMutex());
    // From here the handle works through the table until ForgetModuleBus erases it.
    ModuleBusTable::Buses()[bus.get()] = bus;
    return bus;
}

void ModuleManager::ReleaseSubscriptions(ModuleBus& bus) {
    // The whole map is swapped out under mutex_, so later BusUnsubscribe calls find nothing. The
    // library is called outside the lock. The Route objects, whose addresses are the callbacks'
    // contexts, are destroyed only after every unsubscribe returns.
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
    // Later calls with this handle get the invalid value. The registry's owning reference is
    // dropped here.
    std::lock_guard lock(ModuleBusTable::BusesMutex());
    ModuleBusTable::Buses().erase(bus.get());
}

void ModuleManager::ReleaseModuleBus(const std::shared_ptr<ModuleBus>& bus) {
    {
        std::lock_guard lock(mutex_);
        // Marking released first makes BusSubscribe and BusRequest refuse from now on. A
        // BusSubscribe already past its first check unsubscribes its new id itself when it sees
        // the flag.
        bus->released = true;
    }
    ReleaseSubscriptions(*bus);
    BusReleaseReplies(*bus, nullptr);
}

uint32_t ModuleManager::OnReply(void* context, uint64_t token, const TidewireMessageHeader* header,
                                const char16_t* name, const char16_t* sender,
                                const char16_t* payload, uint32_t status) noexcept {
    // The context is the manager, as BusRequest passes this; the token is the replies_ key it
    // chose.
    auto* self = static_cast<ModuleManager*>(context);
    return Guarded("a module's reply", [&]() -> uint32_t {
        std::shared_ptr<PendingReply> pending;
        {
            std::lock_guard lock(self->mutex_);
            auto it = self->replies_.find(token);
            if (it == self->replies_.end()) {
                // The PendingReply is shared, so it outlives an erase by CloseConnection while its
                // callback runs.
                return BRANTOCK_STATUS_SUCCESS;  // released: the module no longer takes it
            }
            pending = it->second;
            // Marked running under the lock, so BusReleaseReplies neither erases it nor stops
            // waiting for it, unless it waits on this same thread.
            pending->running = true;
            pending->runningOn = std::this_thread::get_id();
        }
        // The module's callback runs without mutex_ held. Any escape the guard catches becomes
        // BRANTOCK_STATUS_UNKNOWN_EXCEPTION.
        const uint32_t result = zel::GuardWith(
            [&]() -> uint32_t {
                return pending->callback(pending->context, pending->index, header, name, sender,
                                         payload, status);
            },
            [](zel::Escape, const char*) -> uint32_t { return BRANTOCK_STATUS_UNKNOWN_EXCEPTION; });
        {
            std::lock_guard lock(self->mutex_);
            // Each reply is settled once: the entry goes, and waiters in BusReleaseReplies are
            // woken to check again.
            self->replies_.erase(token);
        }
        self->changed_.notify_all();
        return result;
    });
}

uint32_t ModuleManager::BusSubscribe(ModuleBus& bus, void* context,
                                     TidewireMessageCallback callback, const char16_t* text,
                                     bool filter) {
    // 0 is the id that means no subscription, so failures here return it.
    if (callback == nullptr || text == nullptr) {
        return 0;
    }
    TidewireHandle connection = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (bus.released) {
            return 0;
        }
        connection = connection_;
    }
    // The route's address becomes the bus callback context, so the route must live as long as the
    // subscription; bus.subscriptions owns it.
    auto route = std::make_unique<Route>();
    route->manager = this;
    route->module = bus.module;
    route->context = context;
    route->callback = callback;
    // Module messages go through OnModuleMessage, which asks Admit first, so a trigger message may
    // be queued rather than delivered.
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
        // ReleaseModuleBus may have run while the library call ran unlocked. If so, the new id is
        // unsubscribed at once, and the route dies at return, after that call.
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
    // The route is moved out so it is destroyed only after the library's unsubscribe returns, at
    // the end of the function.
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
    // Returns the bus library's own status.
    return activeSession
               ? busLibrary_->publishAsActiveSession(connection, header, name, sender, payload)
               : busLibrary_->publish(connection, header, name, sender, payload);
}

uint32_t ModuleManager::BusRequest(ModuleBus& bus, uint64_t index, void* context,
                                   TidewireReplyCallback callback,
                                   const TidewireMessageHeader* header, const char16_t* name,
                                   const char16_t* sender, const char16_t* payload,
                                   uint64_t timeoutMs, bool activeSession) {
    // A request needs a callback; without one its reply could not be delivered.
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
        // Tokens start at 1 and grow by one, so each request has its own key in replies_: with
        // lastReply_ at 0 the first token is 1.
        token = ++lastReply_;
        auto pending = std::make_shared<PendingReply>();
        pending->bus = &bus;
        pending->index = index;
        pending->context = context;
        pending->callback = callback;
        // Registered before the request is sent, because the reply may come on another thread
        // before the library call returns.
        replies_[token] = std::move(pending);
    }
    auto* const settle = &ModuleManager::OnReply;
    const uint32_t status =
        activeSession ? busLibrary_->requestAsActiveSession(connection, token, this, settle, header,
                                                            name, sender, payload, timeoutMs)
                      : busLibrary_->request(connection, token, this, settle, header, name, sender,
                                             payload, timeoutMs);
    // A request the library did not take leaves no pending entry behind.
    if (status != TIDEWIRE_STATUS_SUCCESS) {
        std::lock_guard lock(mutex_);
        replies_.erase(token);
    }
    return status;
}

uint32_t ModuleManager::BusReleaseReplies(ModuleBus& bus, TidewireReplyCallback callback) {
    const auto thisThread = std::this_thread::get_id();
    // Matches this bus's entries, and when a callback is given, only those with that callback.
    const auto mine = [&](const PendingReply& p) {
        return p.bus == &bus && (callback == nullptr || p.callback == callback);
    };
    std::unique_lock lock(mutex_);
    for (auto it = replies_.begin(); it != replies_.end();) {
        // Idle matching entries are erased outright; running ones stay until OnReply erases them.
        it = mine(*it->second) && !it->second->running ? replies_.erase(it) : std::next(it);
    }
    // Waits, with the lock released, until no matching entry is left except ones on this thread. A
    // reply callback that releases its own bus's replies so does not wait on itself.
    changed_.wait(lock, [&] {
        return std::none_of(replies_.begin(), replies_.end(), [&](const auto& entry) {
            return mine(*entry.second) && entry.second->runningOn != thisThread;
        });
    });
    // Always succeeds once the wait ends.
    return TIDEWIRE_STATUS_SUCCESS;
}

}  // namespace brantock
