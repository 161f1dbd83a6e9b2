// One open bus handle: the connection, its subscriptions and its pending requests, the worker
// threads that run callbacks and the timer that ends requests at their timeout. The guarantees
// it keeps are listed in Tidewire.h.
//
// A root process also joins the machine's root bus when there is one (start-bus starts it; only
// root may connect), so no other user can fill the daemon queues that carry root's messages to
// root. Such a handle has two connections behind one API:
// - What it publishes goes out on both, marked (kOptionAlsoOnRootBus, and the path
//   kAlsoOnRootBusPath); a handle with a root bus asks the shared bus for messages of kPath alone,
//   so the daemon sends it none of root's marked messages there (one that comes all the same,
//   of uid 0, is passed over), having them from the root bus. A root process that could not join
//   the root bus sends unmarked, and is heard. A message object is in one connection's queue at a
//   time (a large one goes to the shared bus once the root bus wrote it, a small one as a copy),
//   and a marked message never waits for the shared bus (which other users can hold up): past that
//   queue's bound it is dropped there, logged.
// - A request goes out on both as well: its serial is the same there, so a reply from either bus
//   settles the one pending entry. Message ids of the root bus's senders carry kRootBusIdBit in
//   their connection number, so a reply goes out on the bus its request came from; one sent as
//   its own non-reply copy there has that copy sent on the other bus as a message of its own.
// - The root bus has threads of its own, read as the shared bus's are (a leader reads and runs
//   the callbacks of what it read); its senders are all root, looked up at its daemon on the
//   reading thread. It takes the same locks as the shared bus's reader.
// - Such a handle joins the root bus first and is ready on it: the shared bus is joined on a
//   thread of its own (SharedJoin), since another user can keep that daemon from accepting
//   (connect() then waits without bound). Root's processes start, serve each other and exit on
//   the root bus without waiting for it (Open waits for the join kJoinPatience at most). What the
//   handle sends on the shared bus before it joined (root's broadcasts and requests, for other
//   users' receivers) waits, in order, in a backlog of at most kMaxQueuedBytes, and is queued there
//   first thing when the link is up, so a receiver of another user that is on the bus then has it
//   (a receiver that joins later has it no more than it would have any broadcast sent before it
//   joined); past that bound it is dropped there, logged, as root's broadcasts are past the shared
//   bus's queue bound. A request in it waits for its answer as ever (its timeout runs from the
//   call). Subscriptions made before the join get their rules on the shared bus as it joins, before
//   the backlog, so the answers to those requests find them. A handle closed before the join never
//   sends them (logged). Marked messages of root on the shared bus are passed over only while the
//   root bus is up: meanwhile they come from the root bus.
// - Each link (the root bus, the shared bus, the listener below) is one BusLink (core/BusLink.h):
//   its connection, number, reader, join, backlog, peer cache and lost state. Losing any link is
//   losing the bus (OnLinkLost): the daemon closing any of its connections, or the shared bus not
//   taking the handle at all, fails every pending request and refuses every later subscription,
//   publish and request, logged; nothing is dropped while the handle seems to go on. (A handle
//   cannot hear root's messages from one bus alone without missing those under way when the other
//   went.) A process that hosts handles hears of it (kHandleLostHook): the module host stops with
//   the reason, as it does when its own watch of either bus sees the bus go.
// A root handle that subscribes to one user's messages (SubscribeFromUser) keeps a door for that
// uid (core/ConsoleDoor.h). A process of that user that opens a handle while a door is there
// connects to it first, sends each message it publishes there as well (DoorCarries), and joins
// the shared bus in the background as a root handle does (Open waits kJoinPatience at most; what
// it sends for the shared bus meanwhile waits in the same backlog), so its state reaches root
// where only that user's connections queue, however long another user keeps the shared daemon
// from accepting.
// Lock order: a lock is taken only while holding locks above it in this list, never one below.
//   1. a link's join lock (BusLink::Join, shared_'s or listener_'s): its hand-over runs under it
//   2. expectMutex_ (held across the root bus's calls to the registry)
//   3. rulesMutex_ (held across the daemon calls that add and remove rules)
//   4. fromUserMutex_ (never across a daemon round trip)
//   5. the door server's lock (DoorServer::mutex_; its thread calls back with none held)
//   6. mutex_ (subscriptions, pending requests; never taken with 4 or 5 held, nor 4 under it)
//   7. a link's worker pool's lock (WorkerPool::mutex_; its leader wakes the link's reader under
//      it)
//   8. a link's own lock (BusLink::mutex_: the reader's idle wait, the backlog, which join is
//      current)
// Each alone, no other lock taken under it: a link's peer cache lock, its in-flight lock, a
// Received's mutex, the look-up queue's and the sender backlog's locks, and a connection's
// (libdbus's) own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Tidewire.h"
#include "core/BusLink.h"
#include "core/Connection.h"
#include "core/ConsoleDoor.h"
#include "core/Interests.h"
#include "core/CopyAllowance.h"
#include "core/ReportThrottle.h"
#include "core/PeerLookups.h"
#include "core/SenderBacklog.h"
#include "core/SenderStrands.h"
#include "core/SignalDecoder.h"
#include "core/Stamp.h"
#include "core/WorkerPool.h"

namespace tidewire {

class Bus {
public:
    // Connects to the machine's bus; null (logged) when there is none.
    static std::unique_ptr<Bus> Open();
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // Ends every pending request (TIDEWIRE_STATUS_UNSUCCESSFUL), runs the callbacks already
    // due, and disconnects. Refused on one of this handle's own callback threads.
    uint32_t Close();

    uint32_t Publish(const TidewireMessageHeader* header, const char16_t* name,
                     const char16_t* sender, const char16_t* payload, bool activeSession);
    uint32_t Request(uint64_t replyIndex, void* context, TidewireReplyCallback callback,
                     const TidewireMessageHeader* header, const char16_t* name,
                     const char16_t* sender, const char16_t* payload, uint64_t timeoutMs,
                     bool activeSession);
    // Returns the subscription id, 0 on failure. fromUid: only that uid's messages are
    // delivered (SubscribeFromUser where a handle has no listener).
    uint32_t Subscribe(void* context, TidewireMessageCallback callback, const char16_t* text,
                       bool filter, std::optional<uint32_t> fromUid = std::nullopt);
    // A subscription to the messages of name sent by connections of uid (TidewireSubscribeFromUser,
    // see Tidewire.h): on a root handle with a root bus they come through the handle's listener
    // (see core/Expectations.h), which nothing but those senders' messages reaches, and never by
    // name; a subscription made while the shared bus has not taken the listener waits for it.
    // Elsewhere it is an ordinary subscription that delivers that uid's messages alone. Returns
    // the subscription id, 0 on failure; Unsubscribe ends it.
    uint32_t SubscribeFromUser(void* context, TidewireMessageCallback callback,
                               const char16_t* name, uint32_t uid);
    // The listener's unique name on the shared bus, empty while it has none; the messages of the
    // bus's signal it has read, and those the handle's own shared connection has read, whoever
    // sent them (figures for tests).
    std::string ListenerName();
    uint64_t ListenerMessagesRead() const { return listenerRead_.load(); }
    uint64_t SharedMessagesRead() const { return sharedRead_.load(); }
    uint32_t Unsubscribe(uint32_t id);
    uint32_t ReleaseReplyCallback(TidewireReplyCallback callback);

    // Its name on the shared bus; on the root bus until it joined the shared one (empty while a
    // handle without a root bus has not joined).
    const std::string& UniqueName() const {
        return shared_.Up() ? shared_.UniqueName() : root_.UniqueName();
    }
    // Whether this handle joined the root bus too (figures for tests).
    bool OnRootBus() const { return root_.Up(); }
    // Whether it has joined the shared bus (a root handle joins it in the background).
    bool OnSharedBus() const { return shared_.Up(); }
    // Whether it lost any of its links (see the top), and why (empty while it has not): the
    // reason of the first link lost.
    bool Lost() const;
    std::string LostReason() const;
    // The bytes of message texts (sender and payload) this handle has copied out of what it read,
    // for the messages it delivered or settled a request with; and the bytes of other users'
    // messages admitted and not yet handled: figures for tests and benchmarks.
    uint64_t CopiedTextBytes() const { return copiedTextBytes_; }
    size_t StrangersBytes() const { return backlog_.Bytes(); }
    // Whether a delivered message's id names this handle as its sender, on either bus (its
    // unique name alone does not: a connection of the other bus can have the same name).
    bool SentByThisHandle(uint64_t messageId) const {
        const auto number = uint32_t(messageId >> 32);
        if (root_.Up() && number == (root_.Number() | kRootBusIdBit)) {
            return true;
        }
        return number != 0 && number == shared_.Number();
    }
    // Looks a shared bus sender up (a daemon call, never made on the reading thread): a handle on
    // the root bus asks the shared bus's registry there first, so no other user's messages queue
    // ahead of the answer.
    std::optional<PeerIdentity> LookupPeer(const std::string& uniqueName);

private:
    using Clock = std::chrono::steady_clock;
    // The connection a message came on or goes out on.
    enum class Link { Shared, Root };
    // Set in the connection number of a root bus sender's message ids (the daemon counts its
    // connections from 1 and never near 2^31), so a reply to it goes to the root bus.
    static constexpr uint32_t kRootBusIdBit = 0x80000000u;

    struct Subscription {
        uint32_t id = 0;
        void* context = nullptr;
        TidewireMessageCallback callback = nullptr;
        bool filter = false;
        std::string name;  // exact name (UTF-8)
        std::wregex pattern;
        std::string rule;  // the daemon match rule that brings its messages
        // Only this uid's messages reach it; onListener: through the listener, from the senders
        // the registry announced (SubscribeFromUser).
        std::optional<uint32_t> fromUid;
        bool onListener = false;
        bool door = false;  // it holds the handle's door for its uid open (DoorServer::Open)
        bool removed = false;
        int running = 0;
        // Its deliveries, one sender (a connection) at a time, in the order they were read.
        SenderStrands strands;
    };
    struct Pending {
        uint64_t replyIndex = 0;
        void* context = nullptr;
        TidewireReplyCallback callback = nullptr;
        std::multimap<Clock::time_point, uint64_t>::iterator deadline;
    };
    struct Delivered {
        TidewireMessageHeader header;
        std::u16string name;
        std::u16string sender;
        std::u16string payload;
    };
    // A message read and taken, kept as read (a reference of its own on it) until its texts are
    // copied out: on the reading thread for a trusted sender's, on the thread that runs the
    // delivery for another user's, so what that user sends costs the reading thread no copy.
    struct Received {
        Received(DBusMessage* read, IncomingSignal decoded, const PeerIdentity& sender,
                 uint32_t sessionId);
        ~Received();
        Received(const Received&) = delete;
        Received& operator=(const Received&) = delete;

        IncomingSignal signal;  // its pointers are into message
        PeerIdentity peer;
        uint32_t session = 0;
        uint64_t messageId = 0;
        size_t textBytes = 0;  // sender and payload, as read
        std::mutex mutex;
        DBusMessage* message = nullptr;  // a reference of its own; null once the texts are copied
        std::shared_ptr<const Delivered> texts;
        std::shared_ptr<const Delivered> copyTexts;  // as the non-reply copy
        // The link that counts it as read and not done with (the root bus's), until it is let go.
        BusLink* inFlight = nullptr;
    };
    // The message's texts, copied out once (as its non-reply copy: asCopy); the message read is
    // let go then.
    std::shared_ptr<const Delivered> Texts(Received& received, bool asCopy);
    struct ReplyRun {
        Pending request;
        uint32_t status = 0;
        std::shared_ptr<const Delivered> message;
        bool cancelled = false;
    };

    explicit Bus(std::unique_ptr<Connection> connection, uint32_t connectionNumber,
                 std::unique_ptr<Connection> rootConnection, uint32_t rootNumber);
    // A connection to the shared bus, registered and asking for this handle's replies; null
    // (logged) when it cannot be had. number: its connection number.
    static std::unique_ptr<Connection> OpenSharedBus(const std::string& address, uint32_t& number);
    // A root process's connection to the root bus; null when the machine has none (logged once
    // a process), or when its root bus refused (logged; lost set: the handle must not open).
    static std::unique_ptr<Connection> OpenRootBus(uint32_t& number, bool& lost);
    bool Start();
    // Joins the shared bus on a thread of its own (a root handle that is up on the root bus, or a
    // process heard through a door) and waits for it (kJoinPatience at most); false when the
    // shared bus refused the handle meanwhile (its refusal is then this thread's
    // LastDaemonRefusal, and Open fails as it does for a handle that joins at once).
    bool JoinShared(std::string address);
    // The joined connection takes over: its rules, then the backlog, then the handle's sends.
    void AttachShared(std::unique_ptr<Connection> connection, uint32_t number);
    // Whether the root bus is up: root's messages are marked on the shared bus and their marked
    // copies there passed over only then.
    bool RootLinkUp() const { return root_.Connected(); }

    // A message ready to go: checked and built, not sent yet.
    struct Outgoing {
        DBusMessage* message = nullptr;  // null: nobody to reach (a reply without a bus addressee)
        std::string name;                // UTF-8, for the log
        size_t bytes = 0;                // name and texts
        bool replyAndCopy = false;       // a reply that is also its own non-reply copy
        // For a message to or for another user (a reply to a connection of a uid this handle
        // does not trust, the copy of such a reply, or anything a callback sends while it
        // handles that user's message): that uid. It gets the share of the send queue kept for
        // other users, and never waits for it.
        std::optional<uint32_t> stranger;
        // Where it goes: the shared bus, or with a root bus also (or only) there.
        bool shared = true;
        bool root = false;
        // A broadcast whose root receivers have it from the root bus: on the shared bus it is
        // for other users alone, so it never waits for that bus (whose queue other users can
        // hold up); past the queue's bound it is dropped there instead.
        bool sharedForOthers = false;
        // A reply sent as its own copy on its request's bus has its copy sent on the other.
        std::unique_ptr<Outgoing> otherBusCopy;
        Outgoing() = default;
        Outgoing(const Outgoing&) = delete;
        Outgoing& operator=(const Outgoing&) = delete;
        ~Outgoing();
    };
    // Checks a message and builds it; anything but success is a refusal (logged), before
    // anything was sent.
    uint32_t Prepare(TidewireMessageHeader header, const char16_t* name, const char16_t* sender,
                     const char16_t* payload, bool activeSession, uint32_t serial,
                     Outgoing& outgoing);
    // Queues the message. One to another user is dropped (reported once a minute per uid) while
    // the send queue holds more than other users' share; any other waits until the queue is
    // back within its bound.
    uint32_t Transmit(Outgoing& outgoing);
    // Queues message (the outgoing one's, or a copy of it) on one connection (Queued), or drops
    // one sent for another user past that user's share (Dropped); Gone when that connection is
    // gone. Root's broadcast on the shared bus never waits there.
    enum class Queuing { Queued, Dropped, Gone };
    Queuing TransmitOn(Connection& connection, const Outgoing& outgoing, DBusMessage* message);
    // Keeps a message for the shared bus until it joined (a copy of its own: copy); Joined when
    // it joined meanwhile (send it there as ever).
    enum class Backlog { Kept, Dropped, NoMemory, Joined };
    Backlog BacklogShared(const Outgoing& outgoing, bool copy);
    // Whether root's broadcast is left out on the shared bus (logged): it is for other users
    // alone there, and that bus's queue holds more than its bound.
    bool SharedCopyDropped(const Outgoing& outgoing);
    // Prepare and Transmit. sent (optional) tells how a reply went out.
    struct Sent {
        bool servedAsCopy = false;         // as its non-reply copy as well
        std::optional<uint32_t> stranger;  // to another user (Outgoing::stranger)
    };
    uint32_t Send(TidewireMessageHeader header, const char16_t* name, const char16_t* sender,
                  const char16_t* payload, bool activeSession, uint32_t serial,
                  Sent* sent = nullptr, std::optional<uint32_t> stranger = std::nullopt);
    // The uid of a reply's addressee when this handle does not trust it; nullopt for a trusted
    // one, and for one it has not looked up (its replies are sent as ever).
    std::optional<uint32_t> Stranger(const std::string& uniqueName);
    uint32_t NextSerial();
    // Any message but the copy of this thread's last reply means that copy is not coming.
    void ForgetServedCopy();

    // I/O thread: one incoming message. A message whose sender is not looked up yet goes to the
    // look-up thread (lookups_), which hands it to Receive.
    bool OnMessage(DBusMessage* message, Link link);
    // Stamps and delivers a message of the bus's signal (or settles the request it answers).
    // onLookupThread: the sender may be looked up here (a daemon call); otherwise a message
    // whose sender is not known yet is queued for the look-up thread.
    void Receive(DBusMessage* message, bool onLookupThread, Link link = Link::Shared);
    // A root bus sender: root, looked up at the root bus's daemon (on its reading thread).
    PeerIdentity RootPeer(const std::string& uniqueName);
    // The record of a sender already looked up.
    std::optional<PeerIdentity> KnownPeer(const std::string& uniqueName);
    // Root and this process's own user: only they settle a request, and their deliveries are
    // never limited.
    bool Trusted(uint32_t uid) const;
    // The subscriptions a message of this name reaches (name8: as it came, UTF-8).
    std::vector<std::shared_ptr<Subscription>> Targets(const char* name8,
                                                       const std::u16string& name);
    // Queues the message for its subscriptions (Targets of its name); senderUid is its stamped
    // sender's uid. A reply that also serves as its non-reply copy reaches them as that copy.
    // Deliveries of a sender that is not trusted go to the pool's limited lane of its uid, as
    // many as the sender backlog admits (in deliveries and bytes); the rest are dropped here,
    // before anything is copied.
    void Deliver(const std::shared_ptr<Received>& received,
                 const std::vector<std::shared_ptr<Subscription>>& targets, uint32_t senderUid,
                 bool replyAsCopy = false);
    void RunDelivery(Subscription& subscription, const std::shared_ptr<const Delivered>& message);
    // A sender's deliveries to a subscription (its connection number: Received::messageId's
    // upper half) are parked in the subscription's strands, and one run at a time takes them up
    // in order (core/SenderStrands.h). RunStrand runs them to the last (on a trusted sender's
    // threads); RunLimitedStrand runs one, then queues the run's next turn in the sender's lane,
    // so the lanes keep taking turns. A run holds the subscription; its parked deliveries do
    // not. DropStrand lets go what is parked when no run could be started (closing).
    void RunStrand(const std::shared_ptr<Subscription>& subscription, uint32_t sender);
    void RunLimitedStrand(const std::shared_ptr<Subscription>& subscription, uint32_t sender,
                          uint32_t lane);
    static void DropStrand(Subscription& subscription, uint32_t sender);

    // Takes a pending request out (with the lock held) and queues its one callback (on the
    // threads of the bus its reply came on).
    void SettleLocked(std::unordered_map<uint64_t, Pending>::iterator it, uint32_t status,
                      std::shared_ptr<const Delivered> message, Link link = Link::Shared);
    // The link a message came on; the threads that run the callbacks of what came on it.
    BusLink& LinkOf(Link link) { return link == Link::Root ? root_ : shared_; }
    WorkerPool& Workers(Link link) { return LinkOf(link).Workers(); }
    void RunReply(const std::shared_ptr<ReplyRun>& run);
    void TimerLoop();
    // Once the daemon closed any of the handle's connections (or the shared bus did not take the
    // handle): the link is lost, every pending request fails at once (no reply can come any
    // more), and later subscriptions, publishes and requests are refused (see the top). The first
    // loss is logged, and reported to a process that hosts handles.
    void OnLinkLost(BusLink& link, const char* reason);
    // Waits (lock held) until no callback of key runs on another thread.
    void WaitUntilIdle(std::unique_lock<std::mutex>& lock, const void* key, const int& running);
    void NotifyFinishedLocked();

    // The rule as the shared bus has it.
    std::string SharedRule(const std::string& rule) const;
    // The rule's count goes up (its first use adds it at the daemon, and has the registry count
    // the interest: the name, "" for every name) or down.
    bool AcquireRule(const std::string& rule, const std::string& interest);
    void ReleaseRule(const std::string& rule, const std::string& interest);
    static std::string InterestOf(const Subscription& subscription);

    // Whether the handle lost the bus, so a subscription is refused (logged): no rule is added
    // to a connection that is gone, nor one that would bring half of root's messages.
    bool RefusedAsLost();
    // Gives a subscription its id and makes it visible to deliveries; 0 once closing.
    uint32_t AddSubscription(const std::shared_ptr<Subscription>& subscription);
    // Opens the listener (listener_, joined in the background as the shared bus is) unless it is
    // up or its join runs, and waits for that join kJoinPatience at most, not at all once a wait
    // for the same join ran out; whether the listener is up or being opened (false: closing, or
    // no thread could start, logged).
    bool Listen();
    // The listener join's hand-over (its join lock held, the handle open): installs the
    // connection as the listener (none: the opening failed, logged, and the next subscription
    // opens another) and has the registry expect the uids of every subscription waiting for it.
    void ListenerOpened(std::unique_ptr<Connection> connection);
    void CloseListener();
    // Brings the registry's expectation of uid for the listener in line with the subscriptions
    // (expected while one of uid is there and the listener is); false when the registry did not
    // expect a uid it should (logged).
    bool SyncExpectation(uint32_t uid);
    // Root bus: the registry announced a newcomer of a uid this handle expects (registry Joined).
    void OnJoined(DBusMessage* message);
    // The listener's reader: a message of an announced sender (one whose process came through
    // this handle's door is had from there, and passed over here).
    void ReceiveFromUser(DBusMessage* message);
    // The door's thread: a message of the door's user, stamped with its peer credentials; it
    // reaches that uid's subscriptions of its name, as the listener's would.
    void ReceiveFromDoor(DBusMessage* message, const PeerIdentity& peer);
    // Opens the door for a listener subscription's uid (fromUserMutex_ held); whether it did.
    bool OpenDoorLocked(uint32_t uid);
    // Ends a listener subscription's rules and, with its uid's last, the registry's expectation.
    void ReleaseFromUser(const std::shared_ptr<Subscription>& subscription);
    // The listener's rules (fromUserMutex_ held): counted, added and removed without waiting.
    void AddListenerRuleLocked(const std::string& rule);
    void RemoveListenerRuleLocked(const std::string& rule);
    // The handle's links (see the top): the root bus (up only where the handle has one), the
    // shared bus, and the listener (up once opened). One listener join at a time, so a shared
    // daemon that takes no connection costs the handle one waiting thread, however many
    // subscribe.
    BusLink root_;
    BusLink shared_;
    BusLink listener_;
    // The shared bus's address (for the background joins). Set before Start, then only read.
    std::string sharedAddress_;
    // See the lock order at the top.
    std::mutex fromUserMutex_;
    // Held across the root bus calls that expect and forget uids at the registry, so they reach
    // it in the order the handle decided them; expected_: the uids it expects for the listener.
    std::mutex expectMutex_;
    std::set<uint32_t> expected_;
    std::vector<std::shared_ptr<Subscription>> fromUser_;
    // The senders the registry announced, per uid, newest last (at most kMaxSendersPerUid).
    static constexpr size_t kMaxSendersPerUid = 16;
    std::unordered_map<uint32_t, std::vector<PeerIdentity>> userSenders_;
    std::unordered_map<uint32_t, int> expecting_;  // subscriptions per uid
    std::map<std::string, int> listenerRules_;
    // The doors of the users this handle subscribes to (core/ConsoleDoor.h), made with the first
    // one; under fromUserMutex_, and destroyed outside it (its thread may wait for the lock).
    std::unique_ptr<DoorServer> doors_;
    // A process that is not root: the doors root kept for its uid when it opened (null: none),
    // which its messages reach besides the shared bus. Set before Start, then only read.
    std::unique_ptr<DoorClient> doorClient_;
    std::atomic<uint64_t> listenerRead_{0};
    std::atomic<uint64_t> sharedRead_{0};

    const uint32_t ownUid_;  // the uid the daemon stamps on this process's messages
    std::atomic<uint32_t> nextSerial_{1};
    std::atomic<bool> closing_{false};
    std::atomic<uint64_t> copiedTextBytes_{0};

    std::mutex mutex_;
    std::condition_variable finished_;  // a callback finished (waited for by unsubscribe/release)
    int finishWaiters_ = 0;
    std::condition_variable timerWake_;  // an earlier deadline, or closing
    Clock::time_point timerSleepsUntil_ = Clock::time_point::max();
    std::unordered_map<uint32_t, std::shared_ptr<Subscription>> subscriptions_;
    std::unordered_map<std::string, std::vector<std::shared_ptr<Subscription>>> exact_;
    std::vector<std::shared_ptr<Subscription>> filters_;
    uint32_t nextSubscriptionId_ = 1;
    std::unordered_map<uint64_t, Pending> pending_;  // by the request's serial
    std::multimap<Clock::time_point, uint64_t> deadlines_;
    std::vector<std::shared_ptr<ReplyRun>> queuedReplies_;
    std::map<TidewireReplyCallback, int> runningReplies_;

    std::mutex rulesMutex_;  // held across the daemon calls that add and remove rules
    std::map<std::string, int> rules_;
    // A handle that declares its interests and has not joined the shared bus: the interests of
    // its rules, declared as it joins (under rulesMutex_).
    std::map<std::string, std::string> lateInterests_;

    PeerLookups lookups_;
    SenderBacklog backlog_;
    // The refusals of what other processes send, one line per cause and sender a minute.
    ReportThrottle refusals_;
    // The copies of replies to other users published per second.
    CopyAllowance strangerCopies_;

    std::thread timer_;

    // With a root bus: which names other users' handles subscribe to (core/Interests.h); a copy
    // for the shared bus of a name nobody there subscribes to is left out. Null: every copy
    // goes out.
    const std::unique_ptr<InterestTable> interests_;
    // Another user's handle has the registry count its subscriptions (root's needs no copies).
    const bool declaresInterest_;
    // Root bus messages read and not yet done with: its reader reads no more while kMaxRootInFlight
    // wait, so root's flood of root waits at the root daemon (which drops, and reports, what its
    // queue cannot hold), as the shared bus's reader waits while every callback thread is busy.
    static constexpr size_t kMaxRootInFlight = 64;
    // How long Open waits for the shared bus's join, and a subscription from a user for the
    // listener's: on a sound machine it takes milliseconds, and a handle that returns joined
    // receives other users' messages from the start, as a non-root one does. A process whose
    // shared join took longer has the next ones waited for not at all, until one is done in time
    // again, so a held-up shared daemon costs its start once.
    static constexpr std::chrono::milliseconds kJoinPatience{2000};
};

}  // namespace tidewire
