/*
 * Implements one bus handle over a D-Bus connection. Every message travels as one signal that
 * carries a UTF-8 name, the raw header bytes, UTF-16 sender and payload byte arrays, and an
 * options word. An incoming message is parsed, stamped with its sender's looked-up identity, and
 * then either queued to matching subscriptions or used to settle a pending request. mutex_ guards
 * subscriptions, pending requests and reply bookkeeping, and a timer thread expires requests by
 * deadline. Callbacks run on the worker pool and are tracked per thread, so Unsubscribe and
 * ReleaseReplyCallback wait for other threads' runs but never for their own.
 */
#include "core/Bus.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/Log.h"
#include "core/Sessions.h"
#include "core/Text.h"

namespace tidewire {

namespace {

// The path, interface and member of the one signal all traffic uses. OnMessage returns false for
// any other signal.
constexpr const char* kPath = "/org/zel/Tidewire";
constexpr const char* kInterface = "org.zel.Tidewire";
constexpr const char* kMember = "Message";
// A bit in the trailing options argument that asks receivers to stamp the active console session.
// Receivers honour it only from uid 0.
constexpr dbus_uint32_t kOptionActiveSession = 1;
// D-Bus arrays are limited to 64 MiB.
constexpr size_t kMaxStringBytes = size_t(64) << 20;
// A bound on the name plus both texts. Send keeps name and texts 4096 bytes below it.
constexpr size_t kMaxMessageBytes = size_t(128) << 20;
// A per-name rule longer than this is replaced by the catch-all rule, and the name is then matched
// only in Deliver.
constexpr size_t kMaxMatchRuleLength = 1024;
// When LookupPeer's cache holds this many entries, it empties the whole cache instead of evicting
// one.
constexpr size_t kPeerCacheLimit = 4096;
// Timeouts beyond this are treated as "practically never".
constexpr uint64_t kMaxTimeoutMs = uint64_t(100) * 365 * 24 * 3600 * 1000;

// The subscriptions and reply callbacks that run on this thread right now, so that an
// unsubscribe or release made from inside a callback does not wait for itself.
thread_local std::vector<const void*> tlsRunning;

// Counts how many of this thread's running callbacks carry key. WaitUntilIdle waits for the shared
// running count to fall to this number, so runs on the waiting thread itself are never waited for.
int RunningHere(const void* key) {
    return int(std::count(tlsRunning.begin(), tlsRunning.end(), key));
}

// Reply callbacks are keyed by their function address, so all requests with the same callback
// share one key and one running count.
const void* Key(TidewireReplyCallback callback) {
    return reinterpret_cast<const void*>(callback);
}

// Pops on destruction, even when the callback throws. Because scopes nest, the stack stays
// matched.
struct RunningScope {
    explicit RunningScope(const void* key) { tlsRunning.push_back(key); }
    ~RunningScope() { tlsRunning.pop_back(); }
};

// Matches every signal of the interface. Filter subscriptions and over-long names use it, so the
// daemon sends everything and Deliver does the matching.
std::string CatchAllRule() {
    return std::string("type='signal',interface='") + kInterface + "',member='" + kMember + "'";
}

// A match rule value in single quotes; an apostrophe is written as '\'' (close, escaped, open).
std::string QuoteRuleValue(const std::string& value) {
    // For the value it's, the result is 'it'\''s'.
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

// An odd byte count cannot hold whole UTF-16 units, so it is refused. A zero count yields an empty
// string without reading bytes.
std::optional<std::u16string> StringFromBytes(const uint8_t* bytes, int length) {
    if (length < 0 || length % 2 != 0) {
        return std::nullopt;
    }
    std::u16string text(size_t(length) / 2, u'\0');
    if (length > 0) {
        std::memcpy(text.data(), bytes, size_t(length));
    }
    return text;
}

}  // namespace

// Returns null when there is no bus address, when the connection fails, when its unique name gives
// no connection number, or when Start fails. The number is kept to build the message ids of this
// handle's requests.
std::unique_ptr<Bus> Bus::Open() {
    auto address = MachineBusAddress();
    if (!address) {
        return nullptr;
    }
    auto connection = Connection::Open(*address);
    if (!connection) {
        return nullptr;
    }
    auto number = ConnectionNumber(connection->UniqueName());
    if (!number) {
        Log(LogLevel::Error, "the daemon gave an unexpected unique name \"%s\"",
            connection->UniqueName().c_str());
        return nullptr;
    }
    // Recorded before anything is sent, so receivers can stamp every message of this handle
    // even after it has left the bus.
    connection->Register();
    std::unique_ptr<Bus> bus(new Bus(std::move(connection), *number));
    if (!bus->Start()) {
        return nullptr;
    }
    return bus;
}

// ownUid_ is read once from the effective uid, and TrustedReplier compares reply senders with it.
Bus::Bus(std::unique_ptr<Connection> connection, uint32_t connectionNumber)
    : connection_(std::move(connection)),
      connectionNumber_(connectionNumber),
      ownUid_(uint32_t(::geteuid())) {}

bool Bus::TrustedReplier(const PeerIdentity& peer) const {
    return peer.uid == 0 || peer.uid == ownUid_;
}

// The timer thread starts first, so it watches the deadlines of every request. OnMessage is then
// installed as the connection's handler, and the pool gets functions to poll and wake the
// connection. On false, Open drops the handle and its destructor runs Close.
bool Bus::Start() {
    try {
        timer_ = std::thread([this] { TimerLoop(); });
    } catch (const std::exception& e) {
        Log(LogLevel::Error, "cannot start the request timer: %s", e.what());
        return false;
    }
    return connection_->Start([this](DBusMessage* message) { return OnMessage(message); }) &&
           workers_.Start([this] { connection_->PollOnce(); }, [this] { connection_->Wake(); });
}

Bus::~Bus() {
    Close();
}

uint32_t Bus::Close() {
    if (workers_.OnPoolThread()) {
        Log(LogLevel::Error, "a bus handle cannot be closed from one of its own callbacks");
        return TIDEWIRE_STATUS_UNSUCCESSFUL;
    }
    if (closing_.exchange(true)) {
        return TIDEWIRE_STATUS_SUCCESS;
    }
    {
        std::lock_guard lock(mutex_);
        while (!pending_.empty()) {
            SettleLocked(pending_.begin(), TIDEWIRE_STATUS_UNSUCCESSFUL, nullptr);
        }
    }
    timerWake_.notify_all();
    if (timer_.joinable()) {
        timer_.join();
    }
    workers_.Stop();  // runs what is queued (no more deliveries: closing_ drops them), then joins
    return TIDEWIRE_STATUS_SUCCESS;
}

// Serial 0 is skipped, also after the counter wraps, because D-Bus serials must be nonzero.
// fetch_add gives each concurrent caller its own value.
uint32_t Bus::NextSerial() {
    uint32_t serial = nextSerial_.fetch_add(1);
    while (serial == 0) {
        serial = nextSerial_.fetch_add(1);
    }
    return serial;
}

uint32_t Bus::Publish(const TidewireMessageHeader* header, const char16_t* name,
                      const char16_t* sender, const char16_t* payload, bool activeSession) {
    // The flag is cleared on a copy of the caller's header, and nothing is entered in pending_ for
    // a publish.
    TidewireMessageHeader copy = ReadHeader(header);
    SetFlag(copy, TIDEWIRE_FLAG_REPLY_REQUESTED, false);
    return Send(copy, name, sender, payload, activeSession, NextSerial());
}

uint32_t Bus::Request(uint64_t replyIndex, void* context, TidewireReplyCallback callback,
                      const TidewireMessageHeader* header, const char16_t* name,
                      const char16_t* sender, const char16_t* payload, uint64_t timeoutMs,
                      bool activeSession) {
    // Refused because every settlement, timeouts included, invokes the callback.
    if (callback == nullptr) {
        Log(LogLevel::Warning, "a request without a reply callback was refused");
        return TIDEWIRE_STATUS_INVALID_PARAMETER;
    }
    TidewireMessageHeader copy = ReadHeader(header);
    SetFlag(copy, TIDEWIRE_FLAG_REPLY_REQUESTED, true);
    SetFlag(copy, TIDEWIRE_FLAG_REPLY, false);
    // The serial, and so the message id, is chosen before sending, so the pending entry is in
    // place before any reply can arrive.
    const uint32_t serial = NextSerial();
    // The same pairing of connection number and serial that OnMessage uses for incoming ids, so a
    // reply's inReplyToId finds this entry.
    const uint64_t messageId = MakeMessageId(connectionNumber_, serial);
    {
        std::lock_guard lock(mutex_);
        if (closing_) {
            return TIDEWIRE_STATUS_INVALID_HANDLE;
        }
        const auto deadline =
            Clock::now() + std::chrono::milliseconds(std::min<uint64_t>(timeoutMs, kMaxTimeoutMs));
        // The entry keeps its own deadline iterator, so settling or removal erases exactly that
        // deadline even when several requests share the same time.
        Pending entry{replyIndex, context, callback, deadlines_.emplace(deadline, messageId)};
        pending_[messageId] = entry;
        // The timer wakes at the time it chose anyway; only an earlier deadline needs it now.
        if (deadline < timerSleepsUntil_) {
            timerSleepsUntil_ = deadline;
            timerWake_.notify_one();
        }
    }
    const uint32_t status = Send(copy, name, sender, payload, activeSession, serial);
    // A failed send removes its entry if it is still there, so no callback runs for it. If the
    // timer or Close settled it first, its callback is already queued.
    if (status != TIDEWIRE_STATUS_SUCCESS) {
        std::lock_guard lock(mutex_);
        auto it = pending_.find(messageId);
        if (it != pending_.end()) {
            deadlines_.erase(it->second.deadline);
            pending_.erase(it);
        }
    }
    return status;
}

// Checks run in this order: closing, null strings, the active-session option (effective uid 0
// only), a nonempty valid UTF-8 name, then sizes. Text sizes count two bytes per UTF-16 unit.
uint32_t Bus::Send(TidewireMessageHeader header, const char16_t* name, const char16_t* sender,
                   const char16_t* payload, bool activeSession, uint32_t serial) {
    if (closing_) {
        return TIDEWIRE_STATUS_INVALID_HANDLE;
    }
    if (name == nullptr || sender == nullptr || payload == nullptr) {
        Log(LogLevel::Warning, "a message with a null string was refused");
        return TIDEWIRE_STATUS_INVALID_PARAMETER;
    }
    if (activeSession && ::geteuid() != 0) {
        Log(LogLevel::Warning, "only root may send as the active session");
        return TIDEWIRE_STATUS_UNAUTHORIZED;
    }
    auto name8 = Utf16ToUtf8(View(name));
    if (!name8 || name8->empty()) {
        Log(LogLevel::Warning, "a message with an empty or malformed name was refused");
        return TIDEWIRE_STATUS_INVALID_PARAMETER;
    }
    const auto senderText = View(sender);
    const auto payloadText = View(payload);
    const size_t senderBytes = senderText.size() * 2;
    const size_t payloadBytes = payloadText.size() * 2;
    // Example: a payload of 40,000,000 units is 80,000,000 bytes, which is above kMaxStringBytes
    // (67,108,864), so it is refused.
    if (senderBytes > kMaxStringBytes || payloadBytes > kMaxStringBytes ||
        name8->size() + senderBytes + payloadBytes > kMaxMessageBytes - 4096) {
        Log(LogLevel::Warning, "message \"%s\" is too large for the bus", name8->c_str());
        return TIDEWIRE_STATUS_INVALID_PARAMETER;
    }
    // The counts passed are UTF-16 unit counts, the name's included, not the UTF-8 length checked
    // above.
    header.totalSize = TotalSize(View(name).size(), senderText.size(), payloadText.size());

    std::optional<std::string> destination;
    if (TestFlag(header, TIDEWIRE_FLAG_REPLY)) {
        // A reply goes to the connection that asked; one without a valid addressee (an
        // answer to a message that did not come over the bus) has nobody to reach.
        destination = DecodeAddress(header.addresseeAddress);
        if (!destination) {
            Log(LogLevel::Debug, "reply \"%s\" has no bus addressee; not sent", name8->c_str());
            return TIDEWIRE_STATUS_SUCCESS;
        }
    }

    // Replies are signals as well. A reply differs only in having a destination set.
    DBusMessage* message = dbus_message_new_signal(kPath, kInterface, kMember);
    if (message == nullptr) {
        return TIDEWIRE_STATUS_NO_MEMORY;
    }
    const char* nameArg = name8->c_str();
    // The header struct is sent as raw bytes, so both sides must share its layout. OnMessage
    // checks only its length.
    const auto* headerBytes = reinterpret_cast<const uint8_t*>(&header);
    const auto* senderArg = reinterpret_cast<const uint8_t*>(senderText.data());
    const auto* payloadArg = reinterpret_cast<const uint8_t*>(payloadText.data());
    const dbus_uint32_t options = activeSession ? kOptionActiveSession : 0;
    bool ok = dbus_message_append_args(
        message, DBUS_TYPE_STRING, &nameArg, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &headerBytes,
        int(sizeof(header)), DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &senderArg, int(senderBytes),
        DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &payloadArg, int(payloadBytes), DBUS_TYPE_UINT32, &options,
        DBUS_TYPE_INVALID);
    if (ok && destination) {
        ok = dbus_message_set_destination(message, destination->c_str());
    }
    dbus_message_set_no_reply(message, TRUE);
    // Set explicitly so a request's serial matches the id already entered in pending_, since
    // receivers build the message id from this serial.
    dbus_message_set_serial(message, serial);
    if (ok) {
        ok = connection_->Send(message);
        if (!ok) {
            Log(LogLevel::Error, "cannot send \"%s\": the bus connection is gone", name8->c_str());
        }
    }
    // The message is released on every path after it was created. A failure to append arguments or
    // set the destination returns unsuccessful without sending.
    dbus_message_unref(message);
    return ok ? TIDEWIRE_STATUS_SUCCESS : TIDEWIRE_STATUS_UNSUCCESSFUL;
}

// Returns 0 for every refusal. A filter compiles the text as an ECMAScript regex over wide
// characters and takes the catch-all rule. An exact subscription narrows the rule by arg0.
uint32_t Bus::Subscribe(void* context, TidewireMessageCallback callback, const char16_t* text,
                        bool filter) {
    if (closing_ || callback == nullptr || text == nullptr || text[0] == u'\0') {
        Log(LogLevel::Warning, "a subscription without a callback or %s was refused",
            filter ? "pattern" : "name");
        return 0;
    }
    auto subscription = std::make_shared<Subscription>();
    subscription->context = context;
    subscription->callback = callback;
    subscription->filter = filter;
    if (filter) {
        try {
            subscription->pattern =
                std::wregex(Utf16ToWide(View(text)),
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
        // For the name a'b, the rule ends with arg0='a'\''b'.
        subscription->rule = CatchAllRule() + ",arg0=" + QuoteRuleValue(*name8);
        if (subscription->rule.size() > kMaxMatchRuleLength) {
            subscription->rule = CatchAllRule();  // a long name is matched here only
        }
    }
    // The rule is in place before the subscription is visible to the caller, so a message
    // published after subscribe returns reaches it.
    if (!AcquireRule(subscription->rule)) {
        return 0;
    }
    std::lock_guard lock(mutex_);
    // Checked again under mutex_, because Close may have begun while the rule was being added.
    if (closing_) {
        return 0;
    }
    // Ids wrap around; 0 is reserved as the failure value, and ids still in use are skipped.
    while (nextSubscriptionId_ == 0 || subscriptions_.count(nextSubscriptionId_) != 0) {
        ++nextSubscriptionId_;
    }
    subscription->id = nextSubscriptionId_++;
    subscriptions_[subscription->id] = subscription;
    if (filter) {
        filters_.push_back(subscription);
    } else {
        exact_[subscription->name].push_back(subscription);
    }
    return subscription->id;
}

// Under mutex_, the subscription is removed from every lookup and marked removed, so deliveries
// not yet started return early. It then waits until no other thread runs its callback. The rule is
// released only after the lock is dropped, since rulesMutex_ ranks above mutex_.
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
        auto& list = subscription->filter ? filters_ : exact_[subscription->name];
        list.erase(std::remove(list.begin(), list.end(), subscription), list.end());
        // A name with no subscriptions left leaves exact_, so Deliver's empty check skips the
        // lookup once none remain.
        if (!subscription->filter && list.empty()) {
            exact_.erase(subscription->name);
        }
        subscription->removed = true;
        // Called from inside this subscription's own callback, RunningHere counts that run, so the
        // wait ends instead of waiting on itself.
        WaitUntilIdle(lock, subscription.get(), subscription->running);
    }
    ReleaseRule(subscription->rule);
    return TIDEWIRE_STATUS_SUCCESS;
}

// Stops replies at three stages: pending requests are dropped with their deadlines, queued runs
// are marked cancelled so RunReply skips them, and runs under way on other threads are waited for.
// After it returns, the callback is not invoked for requests made before the call.
uint32_t Bus::ReleaseReplyCallback(TidewireReplyCallback callback) {
    std::unique_lock lock(mutex_);
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->second.callback == callback) {
            deadlines_.erase(it->second.deadline);
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& run : queuedReplies_) {
        if (run->request.callback == callback) {
            run->cancelled = true;
        }
    }
    // operator[] creates a zero count when none runs, so the reference is valid throughout the
    // wait.
    const int& running = runningReplies_[callback];  // map nodes stay put
    WaitUntilIdle(lock, Key(callback), running);
    // The entry stays while another waiter may still read its count through a reference. RunReply
    // erases it later, once no waiter remains.
    if (running == 0 && finishWaiters_ == 0) {
        runningReplies_.erase(callback);
    }
    return TIDEWIRE_STATUS_SUCCESS;
}

// finishWaiters_ lets finishing callbacks skip notify_all when nobody waits, and keeps
// runningReplies_ entries alive while a waiter holds a reference.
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

// Rules are counted per text, so subscriptions to the same name share one daemon rule. Only the
// first acquire calls the daemon, and a failed add leaves no zero entry.
bool Bus::AcquireRule(const std::string& rule) {
    std::lock_guard lock(rulesMutex_);
    int& count = rules_[rule];
    if (count == 0 && !connection_->AddMatch(rule)) {
        rules_.erase(rule);
        return false;
    }
    ++count;
    return true;
}

// The daemon rule goes with the last release, but it is not removed at the daemon while the handle
// closes.
void Bus::ReleaseRule(const std::string& rule) {
    std::lock_guard lock(rulesMutex_);
    auto it = rules_.find(rule);
    if (it != rules_.end() && --it->second == 0) {
        rules_.erase(it);
        if (!closing_) {
            connection_->RemoveMatch(rule);
        }
    }
}

// Runs for each incoming message. An empty result makes OnMessage drop the message.
std::optional<PeerIdentity> Bus::LookupPeer(const std::string& uniqueName) {
    // Unique names are never reused while the daemon runs, so a cached record stays true.
    auto it = peers_.find(uniqueName);
    if (it != peers_.end()) {
        return it->second;
    }
    // The registry's record first: it holds senders that have left the bus already, and a
    // session read while the sender's process certainly ran. A connection that did not register
    // (no registry, or not a bus handle) is looked up at the daemon.
    auto peer = connection_->RegistryRecord(uniqueName);
    if (!peer) {
        peer = connection_->QueryPeer(uniqueName);
        if (!peer) {
            return std::nullopt;
        }
        // A peer queried at the daemon carries no session, so the session is read from its process
        // id.
        peer->sessionId = SessionOfProcess(pid_t(peer->pid));
    }
    // Example: with 4096 names cached, the next new sender empties the cache, which then holds
    // only that sender.
    if (peers_.size() >= kPeerCacheLimit) {
        peers_.clear();
    }
    peers_[uniqueName] = *peer;
    return peer;
}

// Returns false only for other signals. Every message of the bus's signal returns true, whether
// handled or dropped, and while closing such messages are consumed unread.
bool Bus::OnMessage(DBusMessage* message) {
    if (!dbus_message_is_signal(message, kInterface, kMember)) {
        return false;
    }
    if (closing_) {
        return true;
    }
    try {
        const char* sender = dbus_message_get_sender(message);
        const char* name = nullptr;
        const uint8_t* headerBytes = nullptr;
        const uint8_t* senderBytes = nullptr;
        const uint8_t* payloadBytes = nullptr;
        int headerLength = 0;
        int senderLength = 0;
        int payloadLength = 0;
        dbus_uint32_t options = 0;
        DBusError error;
        dbus_error_init(&error);
        const bool parsed = dbus_message_get_args(
            message, &error, DBUS_TYPE_STRING, &name, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &headerBytes,
            &headerLength, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &senderBytes, &senderLength,
            DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &payloadBytes, &payloadLength, DBUS_TYPE_UINT32,
            &options, DBUS_TYPE_INVALID);
        dbus_error_free(&error);
        // A parse failure makes every text nullopt, so the one check below covers both bad
        // arguments and odd-length text arrays.
        auto name16 = parsed ? Utf8ToUtf16(name) : std::nullopt;
        auto sender16 = parsed ? StringFromBytes(senderBytes, senderLength) : std::nullopt;
        auto payload16 = parsed ? StringFromBytes(payloadBytes, payloadLength) : std::nullopt;
        // The sender's unique name must give a connection number, which with the message serial
        // forms the delivered message id.
        auto connection = sender != nullptr ? ConnectionNumber(sender) : std::nullopt;
        if (!name16 || !sender16 || !payload16 || !connection ||
            headerLength != int(sizeof(TidewireMessageHeader))) {
            Log(LogLevel::Warning, "dropped a malformed message from %s",
                sender != nullptr ? sender : "(unknown)");
            return true;
        }
        auto peer = LookupPeer(sender);
        if (!peer) {
            Log(LogLevel::Warning, "dropped \"%s\": its sender %s is no longer on the bus", name,
                sender);
            return true;
        }
        // The session comes from the sender's record, unless uid 0 asked for the active console
        // session. The option from any other uid drops the message.
        uint32_t session = peer->sessionId;
        if (options & kOptionActiveSession) {
            if (peer->uid != 0) {
                Log(LogLevel::Warning, "dropped \"%s\": uid %u may not send as the active session",
                    name, peer->uid);
                return true;
            }
            session = ActiveConsoleSession();
        }
        // memcpy copies the header because the byte array need not be aligned. StampHeader then
        // combines it with the peer, the message id, the session and the three text lengths.
        TidewireMessageHeader claimed;
        std::memcpy(&claimed, headerBytes, sizeof(claimed));
        auto delivered = std::make_shared<Delivered>();
        delivered->header = StampHeader(
            claimed, *peer, MakeMessageId(*connection, dbus_message_get_serial(message)), session,
            name16->size(), sender16->size(), payload16->size());
        delivered->name = std::move(*name16);
        delivered->sender = std::move(*sender16);
        delivered->payload = std::move(*payload16);

        if (TestFlag(delivered->header, TIDEWIRE_FLAG_REPLY)) {
            // A reply settles the request it names, when it is addressed to this connection.
            auto addressee = DecodeAddress(delivered->header.addresseeAddress);
            if (addressee == connection_->UniqueName() && !TrustedReplier(*peer)) {
                // Requests are broadcast and message ids are predictable, so anyone on the bus
                // could answer; only root and this process's own user may settle a request.
                Log(LogLevel::Warning,
                    "dropped reply \"%s\" from uid %u (pid %u): only root and uid %u may answer "
                    "this process's requests",
                    name, peer->uid, peer->pid, ownUid_);
                return true;
            }
            // A reply settles a request only when it is addressed to this connection and its
            // inReplyToId is pending. Otherwise it is just logged, and a reply never reaches
            // subscriptions.
            std::lock_guard lock(mutex_);
            const uint64_t inReplyTo = delivered->header.inReplyToId;  // packed: copy first
            auto it = pending_.find(inReplyTo);
            if (addressee == connection_->UniqueName() && it != pending_.end()) {
                SettleLocked(it, TIDEWIRE_STATUS_SUCCESS, delivered);
            } else {
                Log(LogLevel::Debug, "reply \"%s\" matches no pending request", name);
            }
            return true;
        }
        Deliver(delivered, name);
    } catch (const std::exception& e) {
        Log(LogLevel::Error, "dropped a message: %s", e.what());
    }
    return true;
}

// The target lists are copied under mutex_, and regex matching runs outside the lock. A
// subscription removed after the copy is skipped in RunDelivery. Each target gets its own pool
// task, and all of them share one Delivered.
void Bus::Deliver(const std::shared_ptr<const Delivered>& message, const char* name8) {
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
        const std::wstring wide = Utf16ToWide(message->name);
        for (auto& subscription : filters) {
            if (std::regex_match(wide, subscription->pattern)) {
                targets.push_back(subscription);
            }
        }
    }
    for (auto& subscription : targets) {
        workers_.Post([this, subscription, message] { RunDelivery(subscription, message); });
    }
}

// running is raised under the same lock that Unsubscribe uses to set removed. So Unsubscribe
// either sees this run and waits for it, or the run sees removed and returns. Callback exceptions
// are swallowed so the pool thread continues.
void Bus::RunDelivery(const std::shared_ptr<Subscription>& subscription,
                      const std::shared_ptr<const Delivered>& message) {
    {
        std::lock_guard lock(mutex_);
        if (subscription->removed) {
            return;
        }
        ++subscription->running;
    }
    {
        RunningScope scope(subscription.get());
        try {
            subscription->callback(subscription->context, &message->header, message->name.c_str(),
                                   message->sender.c_str(), message->payload.c_str());
        } catch (...) {
            Log(LogLevel::Error, "a message callback threw; ignored");
        }
    }
    std::lock_guard lock(mutex_);
    --subscription->running;
    NotifyFinishedLocked();
}

// The request and its deadline leave before the run is queued, so neither the timer nor a second
// reply can settle it again. queuedReplies_ lets ReleaseReplyCallback cancel a run not yet
// started. If the pool refuses the task, the run is taken back out and no callback happens.
void Bus::SettleLocked(std::unordered_map<uint64_t, Pending>::iterator it, uint32_t status,
                       std::shared_ptr<const Delivered> message) {
    auto run = std::make_shared<ReplyRun>();
    run->request = it->second;
    run->status = status;
    run->message = std::move(message);
    deadlines_.erase(it->second.deadline);
    pending_.erase(it);
    queuedReplies_.push_back(run);
    if (!workers_.Post([this, run] { RunReply(run); })) {
        queuedReplies_.pop_back();
        Log(LogLevel::Warning, "a reply callback was dropped: the handle is closing");
    }
}

// Runs without a message, such as timeouts and failures, get a static empty Delivered built from
// the header template, so the callback always receives valid pointers.
void Bus::RunReply(const std::shared_ptr<ReplyRun>& run) {
    const TidewireReplyCallback callback = run->request.callback;
    {
        std::lock_guard lock(mutex_);
        queuedReplies_.erase(std::remove(queuedReplies_.begin(), queuedReplies_.end(), run),
                             queuedReplies_.end());
        if (run->cancelled) {
            return;
        }
        ++runningReplies_[callback];
    }
    {
        RunningScope scope(Key(callback));
        static const Delivered kEmpty{HeaderTemplate(), {}, {}, {}};
        const Delivered& message = run->message ? *run->message : kEmpty;
        try {
            callback(run->request.context, run->request.replyIndex, &message.header,
                     message.name.c_str(), message.sender.c_str(), message.payload.c_str(),
                     run->status);
        } catch (...) {
            Log(LogLevel::Error, "a reply callback threw; ignored");
        }
    }
    std::lock_guard lock(mutex_);
    // The count entry is erased at zero unless a ReleaseReplyCallback may still be reading it.
    if (--runningReplies_[callback] == 0 && finishWaiters_ == 0) {
        runningReplies_.erase(callback);
    }
    NotifyFinishedLocked();
}

// Holds mutex_ except while waiting. It records timerSleepsUntil_ so that Request notifies only
// for an earlier deadline. Due deadlines are settled with the timeout status one per loop turn,
// and a deadline whose request is already gone is simply erased.
void Bus::TimerLoop() {
    std::unique_lock lock(mutex_);
    while (!closing_) {
        if (deadlines_.empty()) {
            timerSleepsUntil_ = Clock::time_point::max();
            timerWake_.wait(lock);
            continue;
        }
        const auto next = deadlines_.begin()->first;
        if (Clock::now() < next) {
            timerSleepsUntil_ = next;
            timerWake_.wait_until(lock, next);
            continue;
        }
        auto it = pending_.find(deadlines_.begin()->second);
        if (it != pending_.end()) {
            SettleLocked(it, TIDEWIRE_STATUS_TIMEOUT, nullptr);
        } else {
            deadlines_.erase(deadlines_.begin());
        }
    }
}

}  // namespace tidewire
