// One of a bus handle's links to a daemon: the root bus, the shared bus, or the listener (a
// second shared bus connection, core/Expectations.h). A link owns everything that is true of one
// connection, so no fact of it lives in two places:
// - the connection and its number, set once (at the start or when the join hands it over) and
//   read without a lock once Up() says so;
// - its reader: a WorkerPool whose leader reads the connection and runs the callbacks of what it
//   read (until the link is up the leader waits for it, or for a wake);
// - its join, the background connect: the connect runs on a thread of its own that may outlive
//   the handle (connect() can wait without bound while another user holds the shared daemon's
//   accepting), so the thread holds the join's state and not the link, and hands the connection
//   over only while the link is there (Abandon lets go of it under the join's lock). How long
//   its opener waits for it is the caller's patience; a join a wait ran out on is not waited for
//   again;
// - its backlog: what is sent for it before it joined, in order, bounded in bytes, sent first
//   thing as it joins;
// - its peer cache, the senders it brought already looked up (for the links that look senders
//   up);
// - its messages read and not yet done with, where it bounds them (the reader reads no more while
//   that many wait);
// - its lost state: once the daemon closed the connection (or would not take it), why. A handle
//   is lost when any of its links is.
#pragma once

#include <dbus/dbus.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/Connection.h"
#include "core/Stamp.h"
#include "core/WorkerPool.h"

namespace tidewire {

// The function a program that hosts bus handles exports (dynamic symbol, C linkage) to hear of a
// handle that lost a link: `void KeelbaseHostHandleLost(const char* reason)`. Each handle calls
// it once, with the loss's reason, where the process has it.
inline constexpr char kHandleLostHook[] = "KeelbaseHostHandleLost";
// Calls the hook, where the process exports it.
void ReportHandleLost(const std::string& reason);

class BusLink {
public:
    // what: the link, for the log ("root bus", "shared bus", "listener"). maxInFlight: how many
    // messages the reader leaves read and not done with (0: no bound).
    explicit BusLink(std::string what, size_t minThreads = 2, size_t maxThreads = 64,
                     size_t maxInFlight = 0);
    ~BusLink();
    BusLink(const BusLink&) = delete;
    BusLink& operator=(const BusLink&) = delete;

    const std::string& What() const { return what_; }

    // The connection: joined (the connection set; it stays set when lost).
    bool Up() const { return connection_.load() != nullptr; }
    // Up and not lost.
    bool Connected() const {
        const Connection* connection = connection_.load();
        return connection != nullptr && connection->Connected();
    }
    // The connection, once Up.
    Connection& Get() const { return *connection_.load(); }
    uint32_t Number() const { return number_.load(); }
    // Its unique name; empty until up.
    const std::string& UniqueName() const;
    // Installs a connection joined at once (before reading starts).
    void Set(std::unique_ptr<Connection> connection, uint32_t number);

    // The reader: the connection's dispatch to onMessage (from now on, or as it joins) and the
    // pool that reads it. onClosed runs on the reader once it sees the daemon closed the
    // connection (until the link is marked lost), not once stopping.
    bool StartReading(std::function<bool(DBusMessage*)> onMessage, std::function<void()> onClosed);
    WorkerPool& Workers() { return workers_; }
    bool OnReadingThread() const { return workers_.OnPoolThread(); }
    // Ends the reader: what is queued runs first, then its threads are joined.
    void StopReading();

    // The messages read and not yet done with (where the link bounds them).
    void MessageTaken();
    void MessageDone();

    // The join. connect runs on the join's thread; onEnded runs there too, under the join's lock
    // and only while the link is there (before Abandon), with the connection (null: refused) and
    // whether the opener had stopped waiting for it. Only one join runs at a time: false when
    // one runs (or the link is up), or when its thread cannot start (logged).
    using Connect = std::function<std::unique_ptr<Connection>(uint32_t& number)>;
    using Ended =
        std::function<void(std::unique_ptr<Connection> connection, uint32_t number, bool awaited)>;
    bool StartJoin(Connect connect, Ended onEnded);
    // Whether a join runs.
    bool Joining() const;
    // How a wait for the join ended: it ended (joined, or refused: the daemon's refusal then this
    // thread's LastDaemonRefusal), or the patience ran out (not waited for: a wait for the same
    // join ran out before).
    enum class Await { Joined, Refused, Waiting };
    Await AwaitJoin(std::chrono::milliseconds patience);
    // No join hands a connection over from now on (one under way finishes first), and none
    // starts.
    void Abandon();
    // Hands a joined connection over: starts its dispatch (false, logged, when it cannot: the
    // connection is let go), runs beforeBacklog on it, sends the backlog on it, and the link is
    // up. backlogged: how many messages waited.
    bool Attach(std::unique_ptr<Connection> connection, uint32_t number,
                const std::function<void(Connection&)>& beforeBacklog, size_t* backlogged);

    // The backlog: keeps a message for the link until it joined. make gives the message to keep
    // (a reference of its own; null when out of memory), and is called only when it is kept.
    enum class Kept { Kept, Dropped, NoMemory, Joined };
    Kept Keep(const std::function<DBusMessage*()>& make, size_t bytes, size_t maxBytes,
              size_t* waiting);
    // Drops what waits (closing): how many messages, and their bytes.
    std::pair<size_t, size_t> DropBacklog();

    // The peer cache: a sender looked up already (unique names are never reused while the daemon
    // runs, so a record stays true); at most kPeerCacheLimit kept.
    static constexpr size_t kPeerCacheLimit = 4096;
    std::optional<PeerIdentity> KnownPeer(const std::string& uniqueName) const;
    void RememberPeer(const std::string& uniqueName, const PeerIdentity& peer);

    // The lost state. MarkLost records the first reason: true the first time.
    bool MarkLost(const std::string& reason);
    bool Lost() const { return lost_.load() != kUp; }
    // Why, empty while it is not lost.
    std::string LostReason() const;

private:
    struct Join;
    // The reader's round while the link is not up: waits for the join or a wake.
    void IdlePoll();
    void IdleWake();
    void Poll();

    const std::string what_;
    const size_t maxInFlight_;
    // Set once (owned: deleted with the link), with its number before it; read without a lock.
    std::atomic<Connection*> connection_{nullptr};
    std::atomic<uint32_t> number_{0};

    // What the reader runs.
    std::function<bool(DBusMessage*)> onMessage_;
    std::function<void()> onClosed_;
    std::atomic<bool> stopping_{false};

    // The link's own state: the reader's wait until it joined, and the backlog.
    mutable std::mutex mutex_;
    std::condition_variable idleWake_;
    bool idleWakePending_ = false;
    struct Backlogged {
        DBusMessage* message = nullptr;  // a reference of its own
        size_t bytes = 0;
    };
    std::vector<Backlogged> backlog_;
    size_t backlogBytes_ = 0;

    // The join under way or last ended (null: none started); no join starts once abandoned.
    std::shared_ptr<Join> join_;  // under mutex_
    bool abandoned_ = false;      // under mutex_

    // Messages read and not done with, where maxInFlight_ bounds them.
    std::mutex flightMutex_;
    std::condition_variable flightDone_;
    size_t inFlight_ = 0;

    mutable std::mutex peersMutex_;
    std::unordered_map<std::string, PeerIdentity> peers_;

    // kUp, then kMarking while the reason is written, then kLost; the reason is read once kLost.
    static constexpr int kUp = 0, kMarking = 1, kLost = 2;
    std::atomic<int> lost_{kUp};
    std::string lostReason_;

    // The reader, and the callbacks it runs: last, so it ends before anything it uses.
    WorkerPool workers_;
};

}  // namespace tidewire
