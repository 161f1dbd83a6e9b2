// Subscriptions limited to one user's processes (TidewireSubscribeFromUser): on a root handle
// with a root bus, the listener, a shared bus connection with sender-keyed rules alone, and the
// credentials registry's announcements of the expected user's new connections (see
// core/Expectations.h). Another user's broadcasts of the same name never reach the listener (no
// rule of it matches them), nor can that user address it (the shared bus's policy refuses
// unicast to the owner of a listener's name), so they cannot fill the queue that carries the
// expected sender's messages to root.
#include <unistd.h>

#include <algorithm>
#include <condition_variable>

#include "core/Bus.h"
#include "core/BusWire.h"
#include "core/Log.h"
#include "core/Registry.h"
#include "core/Text.h"

namespace tidewire {

namespace {

// A match rule value in single quotes (unique names and the names subscribed to here hold no
// apostrophe: a name with one is refused).
std::string SenderRule(const std::string& sender, const std::string& name) {
    return std::string("type='signal',sender='") + sender + "',interface='" + kInterface +
           "',member='" + kMember + "',arg0='" + name + "'";
}

// The longest name a listener subscription takes (its rule stays within the daemon's bound).
constexpr size_t kMaxListenedName = 768;

}  // namespace

// A listener being opened; the opening thread may outlive the wait (connect() can wait without
// bound while a user holds the daemon's accepting), so it holds this and not the handle. A later
// subscription waits for the same opening and takes its connection once it is made.
struct Bus::ListenerOpening {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::unique_ptr<Connection> connection;
};

std::string Bus::ListenerName() {
    std::lock_guard lock(fromUserMutex_);
    return listener_ ? listener_->connection->UniqueName() : std::string();
}

bool Bus::EnsureListener() {
    std::shared_ptr<ListenerOpening> opening;
    bool start = false;
    {
        std::lock_guard lock(fromUserMutex_);
        if (listener_) {
            return true;
        }
        if (!opening_) {
            opening_ = std::make_shared<ListenerOpening>();
            start = true;
        }
        opening = opening_;
    }
    if (start) {
        static std::atomic<uint32_t> counter{0};
        const std::string name = std::string(registry::kListenerPrefix) + ".p" +
                                 std::to_string(::getpid()) + "n" + std::to_string(++counter);
        try {
            std::thread([opening, address = sharedAddress_, name] {
                std::unique_ptr<Connection> connection =
                    Connection::Open(address, DaemonCallTimeoutSetting());
                if (connection && !connection->OwnName(name)) {
                    connection.reset();
                }
                std::lock_guard lock(opening->mutex);
                opening->finished = true;
                opening->connection = std::move(connection);
                opening->done.notify_all();
            }).detach();
        } catch (const std::exception& e) {
            Log(LogLevel::Error, "cannot start opening a listener: %s", e.what());
            std::lock_guard lock(fromUserMutex_);
            opening_.reset();
            return false;
        }
    }
    std::unique_ptr<Connection> connection;
    {
        std::unique_lock lock(opening->mutex);
        if (!opening->done.wait_for(lock, kJoinPatience, [&] { return opening->finished; })) {
            Log(LogLevel::Warning, "the shared bus has not taken a listener within %lld ms",
                static_cast<long long>(kJoinPatience.count()));
            return false;
        }
        connection = std::move(opening->connection);
    }
    {
        std::lock_guard lock(fromUserMutex_);
        if (opening_ == opening) {
            opening_.reset();
        }
    }
    if (!connection) {
        // Failed, or taken by another subscription waiting for the same opening.
        std::lock_guard lock(fromUserMutex_);
        return listener_ != nullptr;
    }
    auto listener = std::make_unique<Listener>();
    listener->connection = std::move(connection);
    if (!listener->connection->Start([this](DBusMessage* message) {
            if (!dbus_message_is_signal(message, kInterface, kMember)) {
                return false;
            }
            ReceiveFromUser(message);
            return true;
        })) {
        return false;
    }
    std::lock_guard lock(fromUserMutex_);
    if (listener_ || closing_) {
        return listener_ != nullptr;  // another subscription opened one meanwhile: ours closes
    }
    Listener* reading = listener.get();
    try {
        listener->reader = std::thread([reading] {
            while (!reading->stop.load()) {
                reading->connection->PollOnce();
                if (!reading->connection->Connected()) {
                    Log(LogLevel::Error, "the shared bus closed this handle's listener");
                    break;
                }
            }
        });
    } catch (const std::exception& e) {
        Log(LogLevel::Error, "cannot start reading a listener: %s", e.what());
        return false;
    }
    listener_ = std::move(listener);
    return true;
}

void Bus::CloseListener() {
    std::unique_ptr<Listener> listener;
    {
        std::lock_guard lock(fromUserMutex_);
        listener = std::move(listener_);
    }
    if (!listener) {
        return;
    }
    listener->stop.store(true);
    listener->connection->Wake();
    if (listener->reader.joinable()) {
        listener->reader.join();
    }
}

uint32_t Bus::SubscribeFromUser(void* context, TidewireMessageCallback callback,
                                const char16_t* name, uint32_t uid) {
    if (closing_ || callback == nullptr || name == nullptr || name[0] == u'\0') {
        Log(LogLevel::Warning, "a subscription without a callback or name was refused");
        return 0;
    }
    const std::optional<std::string> name8 = Utf16ToUtf8(View(name));
    if (!name8 || name8->find('\'') != std::string::npos || name8->size() > kMaxListenedName) {
        Log(LogLevel::Warning, "a subscription to a malformed or overlong name was refused");
        return 0;
    }
    // A process that is not root, or a handle without the root link, has no registry to tell it
    // of the user's new connections: an ordinary subscription that takes that uid's messages
    // alone (other users' still reach the handle, within their bounds).
    if (!RootLinkUp() || !EnsureListener()) {
        Log(LogLevel::Warning,
            "\"%s\" from uid %u is subscribed as any name is%s: other users' messages of that "
            "name reach this handle and are passed over",
            name8->c_str(), uid, RootLinkUp() ? " (no listener on the shared bus)" : "");
        return Subscribe(context, callback, name, false, uid);
    }
    auto subscription = std::make_shared<Subscription>();
    subscription->context = context;
    subscription->callback = callback;
    subscription->name = *name8;
    subscription->fromUid = uid;
    subscription->onListener = true;
    std::string listenerName;
    {
        // In place before the registry expects the uid, so an announcement finds it.
        std::lock_guard lock(fromUserMutex_);
        if (!listener_) {
            return 0;  // closed meanwhile
        }
        listenerName = listener_->connection->UniqueName();
        fromUser_.push_back(subscription);
        ++expecting_[uid];
        for (const PeerIdentity& sender : userSenders_[uid]) {
            AddListenerRuleLocked(SenderRule(sender.uniqueName, *name8));
        }
    }
    if (!rootConnection_->ExpectUser(listenerName, uid, true)) {
        ReleaseFromUser(subscription);
        Log(LogLevel::Warning, "\"%s\" from uid %u is subscribed as any name is", name8->c_str(),
            uid);
        return Subscribe(context, callback, name, false, uid);
    }
    return AddSubscription(subscription);
}

void Bus::ReleaseFromUser(const std::shared_ptr<Subscription>& subscription) {
    const uint32_t uid = *subscription->fromUid;
    std::string listenerName;
    bool last = false;
    {
        std::lock_guard lock(fromUserMutex_);
        std::erase(fromUser_, subscription);
        for (const PeerIdentity& sender : userSenders_[uid]) {
            RemoveListenerRuleLocked(SenderRule(sender.uniqueName, subscription->name));
        }
        if (--expecting_[uid] <= 0) {
            expecting_.erase(uid);
            userSenders_.erase(uid);
            last = true;
        }
        listenerName = listener_ ? listener_->connection->UniqueName() : std::string();
    }
    if (last && !listenerName.empty() && !closing_ && RootLinkUp()) {
        rootConnection_->ExpectUser(listenerName, uid, false);
        // A subscription of that uid made meanwhile is expected again.
        bool again = false;
        {
            std::lock_guard lock(fromUserMutex_);
            again = expecting_.count(uid) != 0;
        }
        if (again) {
            rootConnection_->ExpectUser(listenerName, uid, true);
        }
    }
}

void Bus::AddListenerRuleLocked(const std::string& rule) {
    if (listenerRules_[rule]++ == 0 && !listener_->connection->AddMatchNoWait(rule)) {
        Log(LogLevel::Error, "cannot ask the shared bus for an expected sender's messages");
    }
}

void Bus::RemoveListenerRuleLocked(const std::string& rule) {
    auto it = listenerRules_.find(rule);
    if (it == listenerRules_.end() || --it->second > 0) {
        return;
    }
    listenerRules_.erase(it);
    if (listener_) {
        listener_->connection->RemoveMatch(rule);
    }
}

void Bus::OnJoined(DBusMessage* message) {
    const char* listener = nullptr;
    const char* newcomer = nullptr;
    PeerIdentity peer;
    if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &listener, DBUS_TYPE_STRING,
                               &newcomer, DBUS_TYPE_UINT32, &peer.uid, DBUS_TYPE_UINT32, &peer.pid,
                               DBUS_TYPE_UINT32, &peer.sessionId, DBUS_TYPE_INVALID) ||
        newcomer[0] != ':' || std::string_view(newcomer).find('\'') != std::string_view::npos) {
        Log(LogLevel::Warning, "a malformed announcement of a new connection was passed over");
        return;
    }
    peer.uniqueName = newcomer;
    std::lock_guard lock(fromUserMutex_);
    if (!listener_ || listener_->connection->UniqueName() != listener) {
        return;
    }
    if (expecting_.count(peer.uid) != 0) {
        std::vector<PeerIdentity>& senders = userSenders_[peer.uid];
        if (senders.size() >= kMaxSendersPerUid) {
            // The oldest sender's messages no longer come: the expected one joins last.
            for (const auto& subscription : fromUser_) {
                if (subscription->fromUid == peer.uid) {
                    RemoveListenerRuleLocked(
                        SenderRule(senders.front().uniqueName, subscription->name));
                }
            }
            senders.erase(senders.begin());
        }
        senders.push_back(peer);
        for (const auto& subscription : fromUser_) {
            if (subscription->fromUid == peer.uid) {
                AddListenerRuleLocked(SenderRule(peer.uniqueName, subscription->name));
            }
        }
    }
    // After the rules, on the same connection: the daemon has applied them when the registry
    // reads this and lets the newcomer go on.
    if (!listener_->connection->Acknowledge(peer.uniqueName)) {
        Log(LogLevel::Warning, "cannot acknowledge %s to the registry", newcomer);
    }
}

void Bus::ReceiveFromUser(DBusMessage* message) {
    ++listenerRead_;
    if (closing_) {
        return;
    }
    try {
        std::optional<IncomingSignal> signal = DecodeSignal(message);
        const char* sender = dbus_message_get_sender(message);
        if (!signal || sender == nullptr || TestFlag(signal->claimed, TIDEWIRE_FLAG_REPLY)) {
            return;
        }
        std::optional<PeerIdentity> peer;
        std::vector<std::shared_ptr<Subscription>> targets;
        {
            std::lock_guard lock(fromUserMutex_);
            for (const auto& [uid, senders] : userSenders_) {
                for (const PeerIdentity& known : senders) {
                    if (known.uniqueName == sender) {
                        peer = known;
                    }
                }
            }
            if (!peer) {
                return;  // a rule removed while its message was on the way
            }
            for (const auto& subscription : fromUser_) {
                if (subscription->fromUid == peer->uid && subscription->name == signal->name) {
                    targets.push_back(subscription);
                }
            }
        }
        if (targets.empty() || ((signal->options & kOptionActiveSession) != 0 && peer->uid != 0)) {
            return;
        }
        const uint32_t session = peer->sessionId;
        const uint32_t uid = peer->uid;
        auto received = std::make_shared<Received>(message, std::move(*signal), *peer, session);
        Deliver(received, targets, uid);
    } catch (const std::exception& e) {
        Log(LogLevel::Error, "dropped a message: %s", e.what());
    }
}

}  // namespace tidewire
