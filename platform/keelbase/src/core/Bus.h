// One open bus handle: the connection, its subscriptions and its pending requests, the worker
// threads that run callbacks and the timer that ends requests at their timeout. The guarantees
// it keeps are listed in Tidewire.h.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Tidewire.h"
#include "core/Connection.h"
#include "core/CopyAllowance.h"
#include "core/ReportThrottle.h"
#include "core/PeerLookups.h"
#include "core/SenderBacklog.h"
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
    // Returns the subscription id, 0 on failure.
    uint32_t Subscribe(void* context, TidewireMessageCallback callback, const char16_t* text,
                       bool filter);
    uint32_t Unsubscribe(uint32_t id);
    uint32_t ReleaseReplyCallback(TidewireReplyCallback callback);

    const std::string& UniqueName() const { return connection_->UniqueName(); }
    // The bytes of message texts (sender and payload) this handle has copied out of what it read,
    // for the messages it delivered or settled a request with; and the bytes of other users'
    // messages admitted and not yet handled: figures for tests and benchmarks.
    uint64_t CopiedTextBytes() const { return copiedTextBytes_; }
    size_t StrangersBytes() const { return backlog_.Bytes(); }

private:
    using Clock = std::chrono::steady_clock;

    struct Subscription {
        uint32_t id = 0;
        void* context = nullptr;
        TidewireMessageCallback callback = nullptr;
        bool filter = false;
        std::string name;  // exact name (UTF-8)
        std::wregex pattern;
        std::string rule;  // the daemon match rule that brings its messages
        bool removed = false;
        int running = 0;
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

    explicit Bus(std::unique_ptr<Connection> connection, uint32_t connectionNumber);
    bool Start();

    // A message ready to go: checked and built, not sent yet.
    struct Outgoing {
        DBusMessage* message = nullptr;  // null: nobody to reach (a reply without a bus addressee)
        std::string name;                // UTF-8, for the log
        bool replyAndCopy = false;       // a reply that is also its own non-reply copy
        // For a message to or for another user (a reply to a connection of a uid this handle
        // does not trust, the copy of such a reply, or anything a callback sends while it
        // handles that user's message): that uid. It gets the share of the send queue kept for
        // other users, and never waits for it.
        std::optional<uint32_t> stranger;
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
    bool OnMessage(DBusMessage* message);
    // Stamps and delivers a message of the bus's signal (or settles the request it answers).
    // onLookupThread: the sender may be looked up here (a daemon call); otherwise a message
    // whose sender is not known yet is queued for the look-up thread.
    void Receive(DBusMessage* message, bool onLookupThread);
    // The record of a sender already looked up.
    std::optional<PeerIdentity> KnownPeer(const std::string& uniqueName);
    // Looks a sender up (a daemon call, never made on the reading thread).
    std::optional<PeerIdentity> LookupPeer(const std::string& uniqueName);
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
    void RunDelivery(const std::shared_ptr<Subscription>& subscription,
                     const std::shared_ptr<const Delivered>& message);

    // Takes a pending request out (with the lock held) and queues its one callback.
    void SettleLocked(std::unordered_map<uint64_t, Pending>::iterator it, uint32_t status,
                      std::shared_ptr<const Delivered> message);
    void RunReply(const std::shared_ptr<ReplyRun>& run);
    void TimerLoop();
    // I/O thread, once the daemon closed the connection: every pending request fails at once
    // (no reply can come any more), and later requests are refused.
    void OnConnectionLost();
    // Waits (lock held) until no callback of key runs on another thread.
    void WaitUntilIdle(std::unique_lock<std::mutex>& lock, const void* key, const int& running);
    void NotifyFinishedLocked();

    bool AcquireRule(const std::string& rule);
    void ReleaseRule(const std::string& rule);

    std::unique_ptr<Connection> connection_;
    const uint32_t connectionNumber_;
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
    std::unordered_map<uint64_t, Pending> pending_;  // by the request's message id
    bool lost_ = false;                              // the daemon closed the connection
    std::multimap<Clock::time_point, uint64_t> deadlines_;
    std::vector<std::shared_ptr<ReplyRun>> queuedReplies_;
    std::map<TidewireReplyCallback, int> runningReplies_;

    std::mutex rulesMutex_;  // held across the daemon calls that add and remove rules
    std::map<std::string, int> rules_;

    std::mutex peersMutex_;
    std::unordered_map<std::string, PeerIdentity> peers_;
    PeerLookups lookups_;
    SenderBacklog backlog_;
    // The refusals of what other processes send, one line per cause and sender a minute.
    ReportThrottle refusals_;
    // The copies of replies to other users published per second.
    CopyAllowance strangerCopies_;

    std::thread timer_;
    WorkerPool workers_;
};

}  // namespace tidewire
