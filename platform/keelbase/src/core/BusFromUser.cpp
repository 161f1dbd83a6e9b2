// Subscriptions limited to one user's processes (TidewireSubscribeFromUser): on a root handle
// with a root bus, the listener, a shared bus connection with sender-keyed rules alone, and the
// credentials registry's announcements of the expected user's new connections (see
// core/Expectations.h). Another user's broadcasts of the same name never reach the listener (no
// rule of it matches them), nor can that user address it (the shared bus's policy refuses
// unicast to the owner of a listener's name), so they cannot fill the queue that carries the
// expected sender's messages to root.
//
// Beside the listener, a root handle keeps a door for each uid it subscribes to (core/
// ConsoleDoor.h): that user's processes that open a handle while it is there send their
// messages through it as well, so they reach root even while the shared daemon takes no
// connection (another user holding its accepting); the listener's copies of them are passed over.
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>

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

// The refusal lines of what comes through a door, a minute per uid (a cause apart from those of
// the bus's own messages).
constexpr uint32_t kDoorRefusal = 0x100;

// Whether a door carries the message as its sender judged it (DoorCarries on its flags and
// texts), so that the listener passes over exactly what the door brought.
bool DoorCarriesSignal(const IncomingSignal& signal) {
    return DoorCarries(
        TestFlag(signal.claimed, TIDEWIRE_FLAG_REPLY),
        TestFlag(signal.claimed, TIDEWIRE_FLAG_REPLY_REQUESTED),
        std::strlen(signal.name) + size_t(signal.senderLength) + size_t(signal.payloadLength));
}

}  // namespace

std::string Bus::ListenerName() {
    return listener_.UniqueName();
}

bool Bus::Listen() {
    if (closing_) {
        return false;
    }
    static std::atomic<uint32_t> counter{0};
    const std::string name = std::string(registry::kListenerPrefix) + ".p" +
                             std::to_string(::getpid()) + "n" + std::to_string(++counter);
    // One join at a time: a subscription made while one runs waits for the same.
    const bool started = listener_.StartJoin(
        [address = sharedAddress_, name](uint32_t&) {
            std::unique_ptr<Connection> connection =
                Connection::Open(address, DaemonCallTimeoutSetting());
            if (connection && !connection->OwnName(name)) {
                connection.reset();
            }
            return connection;
        },
        [this](std::unique_ptr<Connection> connection, uint32_t, bool) {
            ListenerOpened(std::move(connection));
        });
    if (!started && !listener_.Up() && !listener_.Joining()) {
        return false;  // closing, or no thread could start (logged)
    }
    return listener_.Up() || listener_.AwaitJoin(kJoinPatience) != BusLink::Await::Waiting;
}

void Bus::ListenerOpened(std::unique_ptr<Connection> connection) {
    try {
        if (!connection) {
            Log(LogLevel::Error,
                "the shared bus did not take this handle's listener: its subscriptions from "
                "users wait, and the next one opens another");
            return;
        }
        if (closing_) {
            return;
        }
        // A listener the shared bus closed is the bus lost: the subscriptions on it hear nothing
        // more, and no later one is given a rule there. So is one that cannot be read.
        if (!listener_.StartReading(
                [this](DBusMessage* message) {
                    if (!dbus_message_is_signal(message, kInterface, kMember)) {
                        return false;
                    }
                    ReceiveFromUser(message);
                    return true;
                },
                [this] {
                    OnLinkLost(listener_, "the shared bus closed this handle's listener");
                }) ||
            !listener_.Attach(std::move(connection), 0, nullptr, nullptr)) {
            OnLinkLost(listener_, "this handle's listener could not be read");
            return;
        }
        std::vector<uint32_t> uids;
        {
            std::lock_guard lock(fromUserMutex_);
            for (const auto& [uid, count] : expecting_) {
                uids.push_back(uid);
            }
        }
        for (uint32_t uid : uids) {
            if (!closing_ && !SyncExpectation(uid)) {
                Log(LogLevel::Error,
                    "the subscriptions from uid %u that waited for the listener hear "
                    "nothing: the registry does not expect that user's connections",
                    uid);
            }
        }
    } catch (const std::exception& e) {
        Log(LogLevel::Error, "installing a listener failed: %s", e.what());
    }
}

void Bus::CloseListener() {
    std::unique_ptr<DoorServer> doors;
    {
        std::lock_guard lock(fromUserMutex_);
        doors = std::move(doors_);
    }
    // Its thread may wait for fromUserMutex_ with a message: joined outside it.
    doors.reset();
    // Never waits for the listener's connect: at most for a hand-over under way (which installs
    // nothing once closing_ is set).
    listener_.Abandon();
    listener_.StopReading();
}

uint32_t Bus::SubscribeFromUser(void* context, TidewireMessageCallback callback,
                                const char16_t* name, uint32_t uid) {
    if (closing_ || callback == nullptr || name == nullptr || name[0] == u'\0') {
        Log(LogLevel::Warning, "a subscription without a callback or name was refused");
        return 0;
    }
    if (RefusedAsLost()) {
        return 0;
    }
    const std::optional<std::string> name8 = Utf16ToUtf8(View(name));
    if (!name8 || name8->find('\'') != std::string::npos || name8->size() > kMaxListenedName) {
        Log(LogLevel::Warning, "a subscription to a malformed or overlong name was refused");
        return 0;
    }
    // A process that is not root, or a handle without the root link, has no registry to tell it
    // of the user's connections: an ordinary subscription that takes that uid's messages alone
    // (other users' still reach the handle, within their bounds).
    if (!RootLinkUp()) {
        Log(LogLevel::Warning,
            "\"%s\" from uid %u is subscribed as any name is: other users' messages of that "
            "name reach this handle and are passed over",
            name8->c_str(), uid);
        return Subscribe(context, callback, name, false, uid);
    }
    // A root handle never subscribes by name here: another user's broadcasts of the name would
    // then fill the queue the expected sender's messages wait in.
    auto subscription = std::make_shared<Subscription>();
    subscription->context = context;
    subscription->callback = callback;
    subscription->name = *name8;
    subscription->fromUid = uid;
    subscription->onListener = true;
    bool listening = false;
    {
        // In place before the registry expects the uid, so an announcement finds it.
        std::lock_guard lock(fromUserMutex_);
        fromUser_.push_back(subscription);
        ++expecting_[uid];
        subscription->door = OpenDoorLocked(uid);
        listening = listener_.Up();
        if (listening) {
            for (const PeerIdentity& sender : userSenders_[uid]) {
                AddListenerRuleLocked(SenderRule(sender.uniqueName, *name8));
            }
        }
    }
    // The listener's hand-over expects every waiting subscription's uid once it is in. Its
    // user's processes that open from now on are heard through the door meanwhile.
    if (!listening && !Listen() && !closing_) {
        if (listener_.Joining()) {
            Log(LogLevel::Warning,
                "\"%s\" from uid %u waits for this handle's listener, which the shared bus has "
                "not taken within %lld ms: that user's messages come once it has",
                name8->c_str(), uid, static_cast<long long>(kJoinPatience.count()));
        } else if (!listener_.Up()) {
            Log(LogLevel::Warning, "\"%s\" from uid %u waits for a listener to be opened",
                name8->c_str(), uid);
        }
    }
    if (!SyncExpectation(uid)) {
        ReleaseFromUser(subscription);
        Log(LogLevel::Warning, "a subscription to \"%s\" from uid %u was refused", name8->c_str(),
            uid);
        return 0;
    }
    const uint32_t id = AddSubscription(subscription);
    if (id == 0) {
        ReleaseFromUser(subscription);
    }
    return id;
}

void Bus::ReleaseFromUser(const std::shared_ptr<Subscription>& subscription) {
    const uint32_t uid = *subscription->fromUid;
    {
        std::lock_guard lock(fromUserMutex_);
        if (std::erase(fromUser_, subscription) == 0) {
            return;
        }
        if (subscription->door && doors_) {
            doors_->Close(uid);
        }
        for (const PeerIdentity& sender : userSenders_[uid]) {
            RemoveListenerRuleLocked(SenderRule(sender.uniqueName, subscription->name));
        }
        // Its uid's senders stay known until the registry forgets the uid (SyncExpectation), so
        // a subscription of that uid made meanwhile hears them still.
        if (--expecting_[uid] <= 0) {
            expecting_.erase(uid);
        }
    }
    if (!closing_) {
        SyncExpectation(uid);
    }
}

bool Bus::SyncExpectation(uint32_t uid) {
    std::lock_guard expectLock(expectMutex_);
    std::string listenerName;
    bool wanted = false;
    {
        std::lock_guard lock(fromUserMutex_);
        listenerName = listener_.UniqueName();
        wanted = expecting_.count(uid) != 0;
    }
    if (listenerName.empty()) {
        return true;  // the opening expects the uids waiting once the listener is in
    }
    const bool expected = expected_.count(uid) != 0;
    if (wanted && !expected) {
        if (closing_ || !RootLinkUp() || !root_.Get().ExpectUser(listenerName, uid, true)) {
            return false;
        }
        expected_.insert(uid);
    } else if (!wanted && expected) {
        expected_.erase(uid);
        {
            std::lock_guard lock(fromUserMutex_);
            if (expecting_.count(uid) == 0) {
                userSenders_.erase(uid);
            }
        }
        if (!closing_ && RootLinkUp()) {
            root_.Get().ExpectUser(listenerName, uid, false);
        }
    }
    return true;
}

void Bus::AddListenerRuleLocked(const std::string& rule) {
    if (listenerRules_[rule]++ == 0 && !listener_.Get().AddMatchNoWait(rule)) {
        Log(LogLevel::Error, "cannot ask the shared bus for an expected sender's messages");
    }
}

void Bus::RemoveListenerRuleLocked(const std::string& rule) {
    auto it = listenerRules_.find(rule);
    if (it == listenerRules_.end() || --it->second > 0) {
        return;
    }
    listenerRules_.erase(it);
    if (listener_.Up()) {
        listener_.Get().RemoveMatch(rule);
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
    if (!listener_.Up() || listener_.UniqueName() != listener) {
        return;
    }
    // A connection can be announced twice (it registered while the registry took the
    // expectation, which announces the connections already there as well).
    std::vector<PeerIdentity>* known = nullptr;
    if (expecting_.count(peer.uid) != 0) {
        known = &userSenders_[peer.uid];
        if (std::any_of(known->begin(), known->end(), [&](const PeerIdentity& sender) {
                return sender.uniqueName == peer.uniqueName;
            })) {
            known = nullptr;
        }
    }
    if (known != nullptr) {
        std::vector<PeerIdentity>& senders = *known;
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
    if (!listener_.Get().Acknowledge(peer.uniqueName)) {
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
            // Had from the door already: its sender's process came through it.
            if (doors_ && DoorCarriesSignal(*signal) &&
                doors_->CameThroughDoor(peer->uid, peer->pid)) {
                return;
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

bool Bus::OpenDoorLocked(uint32_t uid) {
    if (closing_) {
        return false;
    }
    if (!doors_) {
        const std::string root = MachineRoot();
        if (root.empty()) {
            return false;
        }
        try {
            doors_ = std::make_unique<DoorServer>(
                root, [this](DBusMessage* message, const PeerIdentity& peer) {
                    ReceiveFromDoor(message, peer);
                });
        } catch (const std::exception& e) {
            Log(LogLevel::Error, "cannot keep doors for users: %s", e.what());
            return false;
        }
    }
    return doors_->Open(uid);
}

void Bus::ReceiveFromDoor(DBusMessage* message, const PeerIdentity& peer) {
    if (closing_) {
        return;
    }
    try {
        std::optional<IncomingSignal> signal = DecodeSignal(message);
        if (!signal || !DoorCarriesSignal(*signal) ||
            ((signal->options & kOptionActiveSession) != 0 && peer.uid != 0)) {
            if (const uint64_t taken =
                    refusals_.Take(ReportThrottle::Key(kDoorRefusal, peer.uid), Clock::now())) {
                Log(LogLevel::Warning,
                    "passed over a message from a door (uid %u, pid %u): not a message a door "
                    "carries%s",
                    peer.uid, peer.pid, ReportThrottle::Repeats(taken).c_str());
            }
            return;
        }
        std::vector<std::shared_ptr<Subscription>> targets;
        {
            std::lock_guard lock(fromUserMutex_);
            for (const auto& subscription : fromUser_) {
                if (subscription->fromUid == peer.uid && subscription->name == signal->name) {
                    targets.push_back(subscription);
                }
            }
        }
        if (targets.empty()) {
            return;
        }
        auto received =
            std::make_shared<Received>(message, std::move(*signal), peer, peer.sessionId);
        Deliver(received, targets, peer.uid);
    } catch (const std::exception& e) {
        Log(LogLevel::Error, "dropped a message from a door: %s", e.what());
    }
}

}  // namespace tidewire
