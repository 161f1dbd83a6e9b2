// The module manager's inner records, shared by its sources (ModuleManager.cpp: modules and
// their entries; ModuleManagerTriggers.cpp: the connection and trigger loading;
// ModuleManagerModuleBus.cpp: the module bus).
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <regex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "brantock/ModuleManager.h"
#include "brantock/TriggerShares.h"

namespace brantock {

struct ModuleManager::Slot {
    enum class State { Loading, Running, Gone };

    explicit Slot(ModuleDescription d) : description(std::move(d)) {}

    ModuleDescription description;
    // Held exclusively by the lifecycle entries, shared by DirectMessage.
    std::shared_mutex entryLock;
    State state = State::Loading;  // under entryLock
    bool initialized = false;      // under entryLock
    bool started = false;          // under entryLock
    std::unique_ptr<ModuleLibrary> library;
    BrantockModuleHandle handle = nullptr;
    // The module's handle on the manager's connection (trigger-capable modules).
    std::shared_ptr<ModuleBus> bus;
    bool unloadRequested = false;  // under the manager's mutex
};

struct ModuleManager::Message {
    TidewireMessageHeader header;
    std::u16string name;
    std::u16string sender;
    std::u16string payload;
};

// Where recent messages went for one module: every subscription on the connection that gets a
// message asks, and the first one decides for all.
class ModuleManager::Decisions {
public:
    std::optional<Decision> Find(uint64_t id) const {
        auto it = map_.find(id);
        return it == map_.end() ? std::nullopt : std::optional<Decision>(it->second);
    }
    void Record(uint64_t id, Decision decision) {
        if (map_.size() >= kKept) {
            map_.erase(order_.front());
            order_.pop_front();
        }
        if (map_.emplace(id, decision).second) {
            order_.push_back(id);
        }
    }

private:
    // The subscriptions that get one message run within moments of each other.
    static constexpr size_t kKept = 4096;
    std::deque<uint64_t> order_;
    std::unordered_map<uint64_t, Decision> map_;
};

// One subscription on the manager's connection: a trigger subscription (no callback) or one
// of a module's own subscriptions.
struct ModuleManager::Route {
    ModuleManager* manager = nullptr;
    std::u16string module;
    uint32_t id = 0;
    bool sessionFilter = false;
    void* context = nullptr;
    TidewireMessageCallback callback = nullptr;
};

// A trigger-capable module's routing state; it outlives the module's loads.
struct ModuleManager::Trigger {
    Trigger(size_t limit, uint32_t ownUid) : shares(limit, ownUid) {}

    ModuleDescription description;
    std::vector<std::wregex> patterns;  // its trigger subscriptions by pattern
    std::vector<bool> patternSessionFilter;
    std::vector<std::unique_ptr<Route>> routes;
    std::deque<Message> queue;
    TriggerShares shares;  // who holds the places of queue
    Decisions decisions;
    bool direct = false;  // messages go to the module itself
    bool loadScheduled = false;
};

// The handle a trigger-capable module gets (one per load).
struct ModuleManager::ModuleBus {
    ModuleManager* manager = nullptr;
    std::u16string module;
    std::unordered_map<uint32_t, std::unique_ptr<Route>> subscriptions;  // under mutex_
    bool released = false;                                               // under mutex_
};

struct ModuleManager::PendingReply {
    const ModuleBus* bus = nullptr;
    uint64_t index = 0;
    void* context = nullptr;
    TidewireReplyCallback callback = nullptr;
    bool running = false;
    std::thread::id runningOn;
};

}  // namespace brantock
