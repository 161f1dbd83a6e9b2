// Publish/subscribe delivery: subscriptions, the daemon match rules that bring their messages,
// and running their callbacks on the handle's worker threads.
#include <algorithm>
#include <exception>

#include "core/Bus.h"
#include "core/BusRunning.h"
#include "core/BusWire.h"
#include "core/Log.h"
#include "core/Text.h"
#include "zeltext.h"

namespace tidewire {

namespace {

// The daemon's bound on a rule, less room for the path the shared bus's rule may add.
constexpr size_t kMaxMatchRuleLength = 1024 - 64;

std::string CatchAllRule() {
    return std::string("type='signal',interface='") + kInterface + "',member='" + kMember + "'";
}

// A match rule value in single quotes; an apostrophe is written as '\'' (close, escaped, open).
std::string QuoteRuleValue(const std::string& value) {
    std::string quoted = "'";
    for (char c : value) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted.push_back(c);
        }
    }
    return quoted + "'";
}

}  // namespace

uint32_t Bus::Subscribe(void* context, TidewireMessageCallback callback, const char16_t* text,
                        bool filter, std::optional<uint32_t> fromUid) {
    if (closing_ || callback == nullptr || text == nullptr || text[0] == u'\0') {
        Log(LogLevel::Warning, "a subscription without a callback or %s was refused",
            filter ? "pattern" : "name");
        return 0;
    }
    if (RefusedAsLost()) {
        return 0;
    }
    auto subscription = std::make_shared<Subscription>();
    subscription->context = context;
    subscription->callback = callback;
    subscription->filter = filter;
    subscription->fromUid = fromUid;
    if (filter) {
        try {
            subscription->pattern =
                std::wregex(zel::text::ToRegexText(View(text)),
                            std::regex::ECMAScript | std::regex::nosubs | std::regex::optimize);
        } catch (const std::regex_error& e) {
            Log(LogLevel::Warning, "invalid subscription pattern: %s", e.what());
            return 0;
        }
        subscription->rule = CatchAllRule();
    } else {
        auto name8 = Utf16ToUtf8(View(text));
        if (!name8) {
            Log(LogLevel::Warning, "a subscription to a malformed name was refused");
            return 0;
        }
        subscription->name = *name8;
        subscription->rule = CatchAllRule() + ",arg0=" + QuoteRuleValue(*name8);
        if (subscription->rule.size() > kMaxMatchRuleLength) {
            subscription->rule = CatchAllRule();  // a long name is matched here only
        }
    }
    // The rule is in place before the subscription is visible to the caller, so a message
    // published after subscribe returns reaches it.
    if (!AcquireRule(subscription->rule, InterestOf(*subscription))) {
        return 0;
    }
    return AddSubscription(subscription);
}

bool Bus::RefusedAsLost() {
    if (!Lost()) {
        return false;
    }
    Log(LogLevel::Error, "a subscription was refused: this handle has lost the bus (%s)",
        LostReason().c_str());
    return true;
}

uint32_t Bus::AddSubscription(const std::shared_ptr<Subscription>& subscription) {
    std::lock_guard lock(mutex_);
    if (closing_) {
        return 0;
    }
    while (nextSubscriptionId_ == 0 || subscriptions_.count(nextSubscriptionId_) != 0) {
        ++nextSubscriptionId_;
    }
    subscription->id = nextSubscriptionId_++;
    subscriptions_[subscription->id] = subscription;
    if (subscription->onListener) {
        // Its messages come through the listener (fromUser_), not by name.
    } else if (subscription->filter) {
        filters_.push_back(subscription);
    } else {
        exact_[subscription->name].push_back(subscription);
    }
    return subscription->id;
}

uint32_t Bus::Unsubscribe(uint32_t id) {
    std::shared_ptr<Subscription> subscription;
    {
        std::unique_lock lock(mutex_);
        auto it = subscriptions_.find(id);
        if (it == subscriptions_.end()) {
            Log(LogLevel::Warning, "unsubscribe of unknown subscription %u", id);
            return TIDEWIRE_STATUS_INVALID_PARAMETER;
        }
        subscription = it->second;
        subscriptions_.erase(it);
        if (subscription->onListener) {
            subscription->removed = true;
            WaitUntilIdle(lock, subscription.get(), subscription->running);
            lock.unlock();
            ReleaseFromUser(subscription);
            return TIDEWIRE_STATUS_SUCCESS;
        }
        auto& list = subscription->filter ? filters_ : exact_[subscription->name];
        list.erase(std::remove(list.begin(), list.end(), subscription), list.end());
        if (!subscription->filter && list.empty()) {
            exact_.erase(subscription->name);
        }
        subscription->removed = true;
        WaitUntilIdle(lock, subscription.get(), subscription->running);
    }
    ReleaseRule(subscription->rule, InterestOf(*subscription));
    return TIDEWIRE_STATUS_SUCCESS;
}

void Bus::WaitUntilIdle(std::unique_lock<std::mutex>& lock, const void* key, const int& running) {
    ++finishWaiters_;
    finished_.wait(lock, [&] { return running == RunningHere(key); });
    --finishWaiters_;
}

void Bus::NotifyFinishedLocked() {
    if (finishWaiters_ > 0) {
        finished_.notify_all();
    }
}

std::string Bus::SharedRule(const std::string& rule) const {
    // Root's messages come on the root bus; their copies on the shared bus are for other users.
    return root_.Up() ? rule + ",path='" + kPath + "'" : rule;
}

std::string Bus::InterestOf(const Subscription& subscription) {
    return subscription.rule == CatchAllRule() ? std::string() : subscription.name;
}

bool Bus::AcquireRule(const std::string& rule, const std::string& interest) {
    std::lock_guard lock(rulesMutex_);
    int& count = rules_[rule];
    // A handle that has not joined the shared bus yet adds its rules there as it joins. With a
    // root bus, what the shared bus brings is other users' messages, and their senders may keep
    // this connection's queue at the shared daemon full (dropping the daemon's answers there):
    // the rule goes out without waiting for the answer, as the removal does, so root's subscribe
    // never waits on what another user can fill. A refusal is logged when it comes.
    const bool shared = shared_.Up();
    if (count == 0 && shared &&
        !(root_.Up() ? shared_.Get().AddMatchNoWait(SharedRule(rule))
                     : shared_.Get().AddMatch(SharedRule(rule)))) {
        rules_.erase(rule);
        return false;
    }
    // The root bus's rule is added as well; without it root's messages come on neither bus.
    // Another user's handle has the registry count the name, so root's processes send their
    // copies of it (core/Interests.h): under the lock, so a second subscriber of the rule does
    // not return before the first has it counted.
    if (count == 0 && ((root_.Up() && !root_.Get().AddMatch(rule)) ||
                       (declaresInterest_ && shared && !shared_.Get().DeclareInterest(interest)))) {
        if (shared) {
            shared_.Get().RemoveMatch(SharedRule(rule));
        }
        rules_.erase(rule);
        return false;
    }
    if (count == 0 && declaresInterest_ && !shared) {
        lateInterests_[rule] = interest;  // declared as it joins (AttachShared)
    }
    ++count;
    return true;
}

void Bus::ReleaseRule(const std::string& rule, const std::string& interest) {
    std::lock_guard lock(rulesMutex_);
    auto it = rules_.find(rule);
    if (it != rules_.end() && --it->second == 0) {
        rules_.erase(it);
        lateInterests_.erase(rule);
        if (!closing_) {
            if (declaresInterest_ && shared_.Up()) {
                shared_.Get().WithdrawInterest(interest);
            }
            if (shared_.Up()) {
                shared_.Get().RemoveMatch(SharedRule(rule));
            }
            if (root_.Up()) {
                root_.Get().RemoveMatch(rule);
            }
        }
    }
}

std::vector<std::shared_ptr<Bus::Subscription>> Bus::Targets(const char* name8,
                                                             const std::u16string& name) {
    std::vector<std::shared_ptr<Subscription>> targets;
    std::vector<std::shared_ptr<Subscription>> filters;
    {
        std::lock_guard lock(mutex_);
        if (!exact_.empty()) {
            auto it = exact_.find(name8);
            if (it != exact_.end()) {
                targets = it->second;
            }
        }
        filters = filters_;
    }
    if (!filters.empty()) {
        const std::wstring wide = zel::text::ToRegexText(name);
        for (auto& subscription : filters) {
            if (std::regex_match(wide, subscription->pattern)) {
                targets.push_back(subscription);
            }
        }
    }
    return targets;
}

Bus::Received::Received(DBusMessage* read, IncomingSignal decoded, const PeerIdentity& sender,
                        uint32_t sessionId)
    : signal(std::move(decoded)),
      peer(sender),
      session(sessionId),
      messageId(MakeMessageId(signal.connection, dbus_message_get_serial(read))),
      textBytes(size_t(signal.senderLength) + size_t(signal.payloadLength)),
      message(dbus_message_ref(read)) {}

Bus::Received::~Received() {
    if (message != nullptr) {
        dbus_message_unref(message);
    }
    if (inFlight != nullptr) {
        inFlight->MessageDone();
    }
}

std::shared_ptr<const Bus::Delivered> Bus::Texts(Received& received, bool asCopy) {
    std::lock_guard lock(received.mutex);
    if (!received.texts) {
        const IncomingSignal& signal = received.signal;
        auto made = std::make_shared<Delivered>();
        made->name = signal.name16;
        // The lengths were checked as the message was decoded.
        made->sender = TextFromBytes(signal.senderBytes, signal.senderLength).value();
        made->payload = TextFromBytes(signal.payloadBytes, signal.payloadLength).value();
        made->header =
            StampHeader(signal.claimed, received.peer, received.messageId, received.session,
                        made->name.size(), made->sender.size(), made->payload.size());
        copiedTextBytes_ += received.textBytes;
        received.texts = std::move(made);
        // What was read is not needed any more; nothing points into it from here on.
        received.signal.senderBytes = nullptr;
        received.signal.payloadBytes = nullptr;
        received.signal.name = nullptr;
        dbus_message_unref(received.message);
        received.message = nullptr;
    }
    if (!asCopy) {
        return received.texts;
    }
    if (!received.copyTexts) {
        // Subscribers see the copy as its publisher would have sent it: no reply flag, no
        // in-reply-to id.
        auto copy = std::make_shared<Delivered>(*received.texts);
        SetFlag(copy->header, TIDEWIRE_FLAG_REPLY, false);
        copy->header.inReplyToId = 0;
        received.copyTexts = std::move(copy);
    }
    return received.copyTexts;
}

void Bus::Deliver(const std::shared_ptr<Received>& received,
                  const std::vector<std::shared_ptr<Subscription>>& all, uint32_t senderUid,
                  bool replyAsCopy) {
    // A subscription limited to one uid takes nothing of another.
    std::vector<std::shared_ptr<Subscription>> targets;
    targets.reserve(all.size());
    for (const auto& subscription : all) {
        if (!subscription->fromUid || *subscription->fromUid == senderUid) {
            targets.push_back(subscription);
        }
    }
    if (targets.empty()) {
        return;
    }
    // Each delivery is parked behind the sender's earlier ones to the same subscription; the
    // first of a run starts it (see RunStrand).
    const uint32_t sender = uint32_t(received->messageId >> 32);
    if (Trusted(senderUid)) {
        const std::shared_ptr<const Delivered> message = Texts(*received, replyAsCopy);
        // A root bus message counts as read until its deliveries ran (see rootInFlight_).
        const std::shared_ptr<Received> held = received->inFlight != nullptr ? received : nullptr;
        WorkerPool& workers = Workers(held != nullptr ? Link::Root : Link::Shared);
        for (auto& subscription : targets) {
            Subscription& target = *subscription;
            if (target.strands.Queue(sender,
                                     [this, &target, message, held] {
                                         RunDelivery(target, message);
                                         (void)held;
                                     }) &&
                !workers.Post([this, subscription, sender] { RunStrand(subscription, sender); })) {
                DropStrand(target, sender);
            }
        }
        return;
    }
    // Another user's: each delivery takes a place (and the message's bytes) in its backlog
    // first, given back however the delivery ends (a parked one holds its place); a message no
    // place admits is dropped before anything is copied. The texts are copied by the thread that
    // runs the delivery.
    struct Place {
        Bus* bus;
        uint32_t uid;
        size_t bytes;
        Place(Bus* b, uint32_t u, size_t n) : bus(b), uid(u), bytes(n) {}
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        ~Place() {
            for (const std::string& line : bus->backlog_.Done(uid, bytes, Clock::now())) {
                Log(LogLevel::Warning, "%s", line.c_str());
            }
        }
    };
    const size_t bytes = received->textBytes;
    for (auto& subscription : targets) {
        if (!backlog_.Admit(senderUid, bytes, Clock::now())) {
            continue;  // counted, and reported with the sender's next line
        }
        auto place = std::make_shared<Place>(this, senderUid, bytes);
        Subscription& target = *subscription;
        if (target.strands.Queue(sender,
                                 [this, &target, received, replyAsCopy, place, senderUid] {
                                     ServingScope serving(senderUid);
                                     RunDelivery(target, Texts(*received, replyAsCopy));
                                 }) &&
            !shared_.Workers().PostLimited(senderUid, [this, subscription, sender, senderUid] {
                RunLimitedStrand(subscription, sender, senderUid);
            })) {
            DropStrand(target, sender);
        }
    }
}

namespace {

// One parked delivery; what it holds (its message, its backlog place) is let go as it returns.
void RunParked(SenderStrands::Task task) {
    if (!task) {
        return;
    }
    try {
        task();
    } catch (const std::exception& e) {
        Log(LogLevel::Error, "a delivery failed: %s", e.what());
    } catch (...) {
        Log(LogLevel::Error, "a delivery failed");
    }
}

}  // namespace

void Bus::RunStrand(const std::shared_ptr<Subscription>& subscription, uint32_t sender) {
    do {
        RunParked(subscription->strands.Take(sender));
    } while (subscription->strands.More(sender));
}

void Bus::RunLimitedStrand(const std::shared_ptr<Subscription>& subscription, uint32_t sender,
                           uint32_t lane) {
    RunParked(subscription->strands.Take(sender));
    if (!subscription->strands.More(sender)) {
        return;
    }
    // The next one waits for its lane's turn, behind other users' deliveries. A stopping pool,
    // which runs every task queued before it ends, has it run here.
    if (!shared_.Workers().PostLimited(lane, [this, subscription, sender, lane] {
            RunLimitedStrand(subscription, sender, lane);
        })) {
        RunStrand(subscription, sender);
    }
}

void Bus::DropStrand(Subscription& subscription, uint32_t sender) {
    do {
        subscription.strands.Take(sender);
    } while (subscription.strands.More(sender));
}

void Bus::RunDelivery(Subscription& subscription, const std::shared_ptr<const Delivered>& message) {
    {
        std::lock_guard lock(mutex_);
        if (subscription.removed) {
            return;
        }
        ++subscription.running;
    }
    {
        RunningScope scope(&subscription);
        try {
            subscription.callback(subscription.context, &message->header, message->name.c_str(),
                                  message->sender.c_str(), message->payload.c_str());
        } catch (...) {
            Log(LogLevel::Error, "a message callback threw; ignored");
        }
    }
    std::lock_guard lock(mutex_);
    --subscription.running;
    NotifyFinishedLocked();
}

}  // namespace tidewire
