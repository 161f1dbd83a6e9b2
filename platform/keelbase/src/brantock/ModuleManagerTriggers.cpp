// Trigger loading: the manager's one connection, the triggers armed on it, and the routing of
// every message on it to a module or the module's queue (the bus table trigger-capable modules
// get is ModuleManagerModuleBus.cpp's).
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
#include "zeltext.h"

namespace brantock {
namespace {

// The start type that IsOnDemand compares exactly: such a module runs only when a trigger loads
// it.
constexpr char16_t kOnDemand[] = u"ondemand";
// The sender on the failure replies that SendFailureReplies publishes.
constexpr char16_t kReplySender[] = u"Brantock";

// The sending user, as the bus stamped it: originatorExtra holds {uid, pid, 0}.
uint32_t OriginatorUid(const TidewireMessageHeader& header) {
    // Copying into a local array reads the words without assuming how originatorExtra is aligned;
    // only the first is used.
    uint32_t extra[3];
    std::memcpy(extra, header.originatorExtra, sizeof extra);
    return extra[0];
}

}  // namespace

size_t ModuleManager::QueuedFor(const std::u16string& name) const {
    std::lock_guard lock(mutex_);
    auto it = triggers_.find(name);
    // A module with no trigger record has nothing queued.
    return it == triggers_.end() ? 0 : it->second->queue.size();
}

bool ModuleManager::IsTriggerCapable(const ModuleDescription& module) {
    const auto trigger = [](const SubscriptionDescription& s) { return s.triggerLoad; };
    // One subscription with triggerLoad, plain or regex, is enough.
    return std::any_of(module.subscriptions.begin(), module.subscriptions.end(), trigger) ||
           std::any_of(module.regexSubscriptions.begin(), module.regexSubscriptions.end(), trigger);
}

bool ModuleManager::IsOnDemand(const ModuleDescription& module) {
    return module.startType == kOnDemand;
}

bool ModuleManager::EnsureConnection() {
    std::lock_guard lock(mutex_);
    // Once set, the connection is reused until CloseConnection clears it.
    if (connection_ != nullptr) {
        return true;
    }
    if (options_.bus) {
        // A given bus supplies both the handle and its function table, and is marked not owned, so
        // CloseConnection leaves it open.
        connection_ = options_.bus->handle;
        busLibrary_ = options_.bus->functions;
        ownConnection_ = false;
        return true;
    }
    TidewireHandle handle = nullptr;
    const uint32_t status = busLibrary_->open(&handle);
    // On failure connection_ stays null, so the next call tries to open again.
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
    // operator[] inserts an empty pointer for a new name, which is filled below under the same
    // lock the caller holds.
    std::shared_ptr<Trigger>& trigger = triggers_[module.name];
    if (trigger) {
        return trigger;
    }
    trigger = std::make_shared<Trigger>(options_.triggerQueueLimit, ownUid_);
    trigger->description = module;
    for (const SubscriptionDescription& s : module.regexSubscriptions) {
        if (!s.triggerLoad) {
            continue;
        }
        try {
            // Only triggerLoad patterns are compiled. The session flag is pushed only after the
            // pattern compiles, so the two vectors stay the same length and index for index, as
            // MatchesTrigger needs. An invalid pattern is logged and skipped here, but Arm still
            // subscribes it on the bus.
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
    if (!IsTriggerCapable(module)) {
        return BRANTOCK_STATUS_SUCCESS;
    }
    // A module that loads at start runs all the same when it cannot be triggered; one that
    // only loads on a trigger cannot run at all.
    const uint32_t failure =
        IsOnDemand(module) ? BRANTOCK_STATUS_UNSUCCESSFUL : BRANTOCK_STATUS_SUCCESS;
    if (!EnsureConnection()) {
        Log(LogLevel::Error, "module %s cannot be trigger-loaded without a bus",
            Narrow(module.name).c_str());
        return failure;
    }
    TidewireHandle connection = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (!triggering_) {
            return BRANTOCK_STATUS_SUCCESS;  // Start arms it
        }
        // Creates the record when it is missing. Non-empty routes mean armed; if every
        // subscription failed last time, routes are empty and Arm tries again.
        if (!TriggerLocked(module)->routes.empty()) {
            return BRANTOCK_STATUS_SUCCESS;  // armed already
        }
        connection = connection_;
    }
    uint32_t result = BRANTOCK_STATUS_SUCCESS;
    const auto subscribe = [&](const SubscriptionDescription& s, bool filter) {
        if (!s.triggerLoad) {
            return;
        }
        auto route = std::make_unique<Route>();
        route->manager = this;
        route->module = module.name;
        route->sessionFilter = s.sessionFilter;
        auto* const callback = &ModuleManager::OnTrigger;
        // The route's address is the context OnTrigger gets.
        route->id =
            filter ? busLibrary_->subscribeFilter(connection, route.get(), callback, s.name.c_str())
                   : busLibrary_->subscribe(connection, route.get(), callback, s.name.c_str());
        // One refused subscription sets the result but does not stop the others from being tried.
        if (route->id == 0) {
            Log(LogLevel::Error, "module %s: trigger subscription %s refused by the bus",
                Narrow(module.name).c_str(), Narrow(s.name).c_str());
            result = failure;
            return;
        }
        {
            std::lock_guard lock(mutex_);
            auto it = triggers_.find(module.name);
            if (it != triggers_.end()) {
                it->second->routes.push_back(std::move(route));
                return;
            }
        }
        // The route is destroyed on return, after this unsubscribe.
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
    // Routes and queue are taken under the lock, and the state is reset so a later Arm starts
    // clean. The record itself stays in triggers_. Queued messages that asked for a reply get a
    // failure reply.
    std::vector<std::unique_ptr<Route>> routes;
    std::vector<Message> queued;
    TidewireHandle connection = nullptr;
    {
        std::lock_guard lock(mutex_);
        routes.swap(trigger.routes);
        queued.assign(std::make_move_iterator(trigger.queue.begin()),
                      std::make_move_iterator(trigger.queue.end()));
        trigger.queue.clear();
        trigger.shares.Clear();
        trigger.direct = false;
        trigger.loadScheduled = false;
        connection = connection_;
    }
    for (const auto& route : routes) {
        busLibrary_->unsubscribe(connection, route->id);  // waits for its running callbacks
    }
    Refuse(module, queued, why);
}

void ModuleManager::Disarm() {
    std::vector<std::pair<std::u16string, std::shared_ptr<Trigger>>> triggers;
    {
        std::lock_guard lock(mutex_);
        // With triggering_ off, Admit passes every message straight through and LoadOnTrigger does
        // nothing. Waiters are woken to see the cleared load queue.
        triggering_ = false;
        loadQueue_.clear();
        // Copies the shared_ptrs, so each record outlives the lock while it is dropped.
        triggers.assign(triggers_.begin(), triggers_.end());
    }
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
        // connection_ is nulled so a later EnsureConnection opens or takes a bus again.
        connection = std::exchange(connection_, nullptr);
        own = ownConnection_;
        // Pending module replies are forgotten, so OnReply finds no entry for any reply still to
        // come.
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

void ModuleManager::FinishTriggerLoad(const std::shared_ptr<Slot>& slot, uint32_t status) {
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
        // Messages go straight to the module only after a successful load with no unload asked
        // for.
        t.direct = status == BRANTOCK_STATUS_SUCCESS && !slot->unloadRequested;
        taken.assign(std::make_move_iterator(t.queue.begin()),
                     std::make_move_iterator(t.queue.end()));
        t.queue.clear();
        t.shares.Clear();
    }
    // Wakes waiters on changed_, now that loadScheduled is cleared and the queue is emptied.
    changed_.notify_all();
    if (status != BRANTOCK_STATUS_SUCCESS) {
        if (!taken.empty()) {
            Log(LogLevel::Error, "module %s did not load (0x%08X): %zu queued messages dropped",
                Narrow(name).c_str(), status, taken.size());
        }
        Refuse(name, taken, "the module did not load");
        return;
    }
    // What came while it loaded, in arrival order, with the true headers.
    for (size_t i = 0; i < taken.size(); ++i) {
        const Message& m = taken[i];
        if (DirectMessage(name, &m.header, m.name, m.sender, m.payload) ==
            BRANTOCK_STATUS_NOT_FOUND) {
            // Example: five taken, and the third (i = 2) is not found; messages 2 to 4 are
            // refused, so up to three failure replies.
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
        // Does nothing if the record is gone or triggering stopped since the load was queued.
        if (it == triggers_.end() || !triggering_) {
            return;
        }
        description = it->second->description;
    }
    Log(LogLevel::Debug, "module %s: loading on a trigger", Narrow(name).c_str());
    // Load is called without mutex_, with the description copied under it.
    Load(description, true);
}

void ModuleManager::Refuse(const std::u16string& module, const std::vector<Message>& messages,
                           const char* why) {
    // An empty list neither logs nor replies.
    if (messages.empty()) {
        return;
    }
    Log(LogLevel::Error, "module %s: %zu trigger messages refused: %s", Narrow(module).c_str(),
        messages.size(), why);
    SendFailureReplies(module, messages);
}

void ModuleManager::SendFailureReplies(const std::u16string& module,
                                       const std::vector<Message>& messages) {
    TidewireHandle connection = nullptr;
    {
        std::lock_guard lock(mutex_);
        connection = connection_;
    }
    for (const Message& m : messages) {
        // Only messages that asked for a reply get one, and none is sent without a connection.
        if (connection == nullptr || !tidewire::TestFlag(m.header, TIDEWIRE_FLAG_REPLY_REQUESTED)) {
            continue;
        }
        const TidewireMessageHeader reply = tidewire::ReplyHeaderFor(m.header);
        // The failure reply carries the module's name as its payload.
        const uint32_t status = busLibrary_->publish(connection, &reply, kTriggerFailedName,
                                                     kReplySender, module.c_str());
        // A failed send is logged, and the loop goes on to the rest.
        if (status != TIDEWIRE_STATUS_SUCCESS) {
            Log(LogLevel::Error, "module %s: the failure reply to %s was not sent (0x%08X)",
                Narrow(module).c_str(), Narrow(m.name).c_str(), status);
        }
    }
}

void ModuleManager::RefuseOne(const std::u16string& module, const TidewireMessageHeader& header,
                              const char16_t* name, const char16_t* sender, const char16_t* payload,
                              TriggerShares::Refusal refusal) {
    // Another user may send a stream of them: a line per cause and sender once a minute.
    const uint32_t uid = OriginatorUid(header);
    // Take returns 0 when this cause and sender are inside their quiet time, so nothing is logged;
    // otherwise its count goes to Repeats.
    const uint64_t taken =
        refusals_.Take(tidewire::ReportThrottle::Key(static_cast<uint32_t>(refusal), uid),
                       tidewire::ReportThrottle::Clock::now());
    if (taken != 0) {
        Log(LogLevel::Error, "module %s: a trigger message from uid %u refused: %s (%zu places)%s",
            Narrow(module).c_str(), uid, TriggerShares::Describe(refusal),
            options_.triggerQueueLimit, tidewire::ReportThrottle::Repeats(taken).c_str());
    }
    // The failure reply is sent every time, whether or not the line was logged.
    SendFailureReplies(module, {Message{header, name, sender, payload}});
}

bool ModuleManager::MatchesTrigger(const Trigger& trigger, const TidewireMessageHeader& header,
                                   const std::u16string& name) const {
    // The session is checked only for subscriptions that ask for it.
    const auto session = [&](bool filter) { return !filter || header.sessionId == session_; };
    for (const SubscriptionDescription& s : trigger.description.subscriptions) {
        if (s.triggerLoad && s.name == name && session(s.sessionFilter)) {
            return true;
        }
    }
    if (trigger.patterns.empty()) {
        return false;
    }
    // The name is converted once, and only when there are patterns; regex_match needs the whole
    // name to match.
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
                                             const char16_t* payload, bool fromTrigger,
                                             TriggerShares::Refusal& refusal) {
    std::lock_guard lock(mutex_);
    // A module with no trigger record has nothing to queue, so its messages go straight through.
    auto it = triggers_.find(module);
    if (it == triggers_.end()) {
        return Decision::Direct;
    }
    Trigger& t = *it->second;
    const uint64_t id = header.messageId;
    // Keyed on the message id, because each of a module's subscriptions that gets the message
    // calls Admit.
    if (const std::optional<Decision> decided = t.decisions.Find(id)) {
        // Queued or refused once: every other subscription leaves it alone.
        return *decided == Decision::Direct ? Decision::Direct : Decision::Queued;
    }
    // Recorded, so the module's other subscriptions decide the same way for this message.
    if (t.direct || !triggering_) {
        t.decisions.Record(id, Decision::Direct);
        return Decision::Direct;
    }
    // The module's own subscriptions must match a trigger description to be queued. A non-match is
    // not recorded, since another subscription may match.
    if (!fromTrigger && !MatchesTrigger(t, header, name)) {
        return Decision::NotTrigger;
    }
    // The sender's uid must win a place in the queue's shares; a refusal is recorded so it is
    // answered once.
    refusal = t.shares.Take(OriginatorUid(header));
    if (refusal != TriggerShares::Refusal::None) {
        t.decisions.Record(id, Decision::Refused);
        return Decision::Refused;
    }
    // The header is copied with ReadHeader, so FinishTriggerLoad later delivers the true headers.
    t.queue.push_back(Message{tidewire::ReadHeader(&header), name, sender, payload});
    t.decisions.Record(id, Decision::Queued);
    // A load is queued once until FinishTriggerLoad or DropTrigger clears loadScheduled, and not
    // for a module already loaded.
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
    // The context is the Route that Arm made.
    const auto* route = static_cast<const Route*>(context);
    return Guarded("a trigger message", [&]() -> uint32_t {
        ModuleManager& self = *route->manager;
        if (route->sessionFilter && header->sessionId != self.session_) {
            return BRANTOCK_STATUS_SUCCESS;  // another session's message
        }
        TriggerShares::Refusal refusal = TriggerShares::Refusal::None;
        // A Direct decision is left to the module's own subscriptions, which OnModuleMessage
        // delivers; a queued one waits for FinishTriggerLoad.
        if (self.Admit(route->module, *header, name, sender, payload, true, refusal) ==
            Decision::Refused) {
            self.RefuseOne(route->module, *header, name, sender, payload, refusal);
        }
        // The bus always gets success, even for a refused message.
        return BRANTOCK_STATUS_SUCCESS;
    });
}

uint32_t ModuleManager::OnModuleMessage(void* context, const TidewireMessageHeader* header,
                                        const char16_t* name, const char16_t* sender,
                                        const char16_t* payload) noexcept {
    const auto* route = static_cast<const Route*>(context);
    return Guarded("a module's message", [&]() -> uint32_t {
        ModuleManager& self = *route->manager;
        TriggerShares::Refusal refusal = TriggerShares::Refusal::None;
        switch (self.Admit(route->module, *header, name, sender, payload, false, refusal)) {
            case Decision::Direct:
            case Decision::NotTrigger:
                // The module's callback status is returned to the bus.
                return route->callback(route->context, header, name, sender, payload);
            case Decision::Refused:
                self.RefuseOne(route->module, *header, name, sender, payload, refusal);
                return BRANTOCK_STATUS_SUCCESS;
            // Queued messages are not delivered now; FinishTriggerLoad hands them to DirectMessage
            // after the load.
            case Decision::Queued:
                break;
        }
        return BRANTOCK_STATUS_SUCCESS;
    });
}

}  // namespace brantock
