/*
 * Implements a bus link's life. A connection is installed once by Set or Attach, and a WorkerPool
 * reads it, its leader calling Poll each round. Until the link is up, Poll blocks in IdlePoll
 * until Attach publishes the connection or a wake arrives. StartJoin runs the connect on a
 * detached thread that shares a Join record with the link: AwaitJoin waits on that record, and
 * Abandon clears its link pointer. Keep fills a byte-bounded backlog, which Attach sends and
 * clears before publishing the connection. MarkLost records the first reason through a three-state
 * atomic.
 */
#include "core/BusLink.h"

#include <dlfcn.h>

#include <exception>
#include <thread>

#include "core/Log.h"

namespace tidewire {

// Looks the hook up in the global symbol scope on every call; when no loaded object exports it,
// dlsym returns null and nothing is called.
void ReportHandleLost(const std::string& reason) {
    using Hook = void (*)(const char*);
    if (const auto hook = reinterpret_cast<Hook>(::dlsym(RTLD_DEFAULT, kHandleLostHook))) {
        hook(reason.c_str());
    }
}

// A join under way, held by its thread (which may outlive the link) and by the link.
struct BusLink::Join {
    std::mutex mutex;
    std::condition_variable ended;  // done became true
    BusLink* link = nullptr;        // null once abandoned
    std::atomic<bool> done{false};  // it ended: joined, or refused (read under the link's lock)
    bool joined = false;
    bool awaited = false;   // a wait for it ended: later waits do not wait again
    DaemonRefusal refusal;  // the daemon's, when it refused
};

BusLink::BusLink(std::string what, size_t minThreads, size_t maxThreads, size_t maxInFlight)
    : what_(std::move(what)), maxInFlight_(maxInFlight), workers_(minThreads, maxThreads) {}

// Stops the pool first so no reader thread still touches the backlog or the connection, then
// unrefs the backlog and deletes the connection.
BusLink::~BusLink() {
    workers_.Stop();
    DropBacklog();
    delete connection_.exchange(nullptr);
}

const std::string& BusLink::UniqueName() const {
    // Lets the method return a reference while connection_ is still null.
    static const std::string none;
    const Connection* connection = connection_.load();
    return connection != nullptr ? connection->UniqueName() : none;
}

void BusLink::Set(std::unique_ptr<Connection> connection, uint32_t number) {
    // The number is stored before the connection, so a thread that sees Up() also sees the
    // matching number.
    number_.store(number);
    connection_.store(connection.release());
}

bool BusLink::StartReading(std::function<bool(DBusMessage*)> onMessage,
                           std::function<void()> onClosed) {
    onMessage_ = std::move(onMessage);
    onClosed_ = std::move(onClosed);
    // When the link is not yet up, dispatch starts later in Attach with this same onMessage_, so
    // it must be stored before the pool starts.
    if (Up() && !Get().Start(onMessage_)) {
        Log(LogLevel::Error, "cannot start reading the %s", what_.c_str());
        return false;
    }
    if (!workers_.Start([this] { Poll(); },
                        [this] {
                            // The pool's wake: it interrupts the connection's poll once up, and
                            // otherwise sets the pending flag IdlePoll waits on.
                            if (Up()) {
                                Get().Wake();
                            } else {
                                IdleWake();
                            }
                        })) {
        Log(LogLevel::Error, "cannot start the %s's threads", what_.c_str());
        return false;
    }
    return true;
}

void BusLink::Poll() {
    if (maxInFlight_ != 0) {
        std::unique_lock lock(flightMutex_);
        // Blocks the reader while maxInFlight_ messages are unfinished; MessageDone and
        // StopReading notify.
        flightDone_.wait(lock, [this] { return inFlight_ < maxInFlight_ || stopping_.load(); });
    }
    if (stopping_.load()) {
        return;
    }
    if (!Up()) {
        IdlePoll();
        return;
    }
    Get().PollOnce();
    // Runs on every round that finds the connection closed, until something marks the link lost.
    if (!Get().Connected() && !stopping_.load() && !Lost() && onClosed_) {
        onClosed_();
    }
}

void BusLink::StopReading() {
    {
        // Setting stopping_ under flightMutex_ keeps a Poll that is between its predicate check
        // and its wait from missing the notify.
        std::lock_guard lock(flightMutex_);
        stopping_.store(true);
    }
    flightDone_.notify_all();
    workers_.Stop();
}

void BusLink::MessageTaken() {
    std::lock_guard lock(flightMutex_);
    ++inFlight_;
}

void BusLink::MessageDone() {
    {
        std::lock_guard lock(flightMutex_);
        --inFlight_;
    }
    flightDone_.notify_all();
}

void BusLink::IdlePoll() {
    // A wake given before the wait counts (as an eventfd keeps it): the pool wakes the poll before
    // it calls it when tasks wait.
    std::unique_lock lock(mutex_);
    // Up() in the predicate lets Attach's notify end the wait; the pending flag is consumed either
    // way.
    idleWake_.wait(lock, [&] { return idleWakePending_ || Up(); });
    idleWakePending_ = false;
}

void BusLink::IdleWake() {
    {
        std::lock_guard lock(mutex_);
        idleWakePending_ = true;
    }
    idleWake_.notify_all();
}

bool BusLink::StartJoin(Connect connect, Ended onEnded) {
    auto join = std::make_shared<Join>();
    join->link = this;
    {
        std::lock_guard lock(mutex_);
        // A finished join is replaced; one still running, an up link, or an abandoned link refuses
        // the new join.
        if (abandoned_ || Up() || (join_ && !join_->done.load())) {
            return false;
        }
        join_ = join;
    }
    try {
        // Captures what_ by value because the thread may outlive the link.
        std::thread([join, connect = std::move(connect), onEnded = std::move(onEnded),
                     what = what_] {
            std::unique_ptr<Connection> connection;
            uint32_t number = 0;
            try {
                connection = connect(number);
            } catch (const std::exception& e) {
                Log(LogLevel::Error, "joining the %s failed: %s", what.c_str(), e.what());
                connection.reset();
            }
            // Held across onEnded, so Abandon blocks until a handover in progress returns, and
            // awaited is read consistently.
            std::lock_guard lock(join->mutex);
            join->joined = connection != nullptr;
            // Taken on the join's thread so AwaitJoin can copy it onto the waiting thread with
            // KeepDaemonRefusal.
            join->refusal = LastDaemonRefusal();
            if (join->link != nullptr) {
                try {
                    onEnded(std::move(connection), number, join->awaited);
                } catch (const std::exception& e) {
                    Log(LogLevel::Error, "taking the %s's connection failed: %s", what.c_str(),
                        e.what());
                }
            }
            // Closed meanwhile: the connection closes here.
            join->done.store(true);
            join->ended.notify_all();
        }).detach();
    } catch (const std::exception& e) {
        // Clearing join_ lets a later StartJoin try again.
        Log(LogLevel::Error, "cannot start joining the %s: %s", what_.c_str(), e.what());
        std::lock_guard lock(mutex_);
        join_.reset();
        return false;
    }
    return true;
}

bool BusLink::Joining() const {
    std::lock_guard lock(mutex_);
    return join_ && !join_->done.load();
}

BusLink::Await BusLink::AwaitJoin(std::chrono::milliseconds patience) {
    std::shared_ptr<Join> join;
    {
        std::lock_guard lock(mutex_);
        join = join_;
    }
    if (!join) {
        // With no join started, the answer depends only on whether a connection was set.
        return Up() ? Await::Joined : Await::Refused;
    }
    std::unique_lock lock(join->mutex);
    // Example: a first call with 500 ms that runs out returns Waiting and sets awaited; a second
    // call with 500 ms only checks done and returns at once.
    const bool done =
        join->ended.wait_for(lock, join->awaited ? std::chrono::milliseconds(0) : patience,
                             [&] { return join->done.load(); });
    join->awaited = true;
    if (!done) {
        return Await::Waiting;
    }
    if (!join->joined) {
        KeepDaemonRefusal(join->refusal);
        return Await::Refused;
    }
    return Await::Joined;
}

void BusLink::Abandon() {
    std::shared_ptr<Join> join;
    {
        std::lock_guard lock(mutex_);
        abandoned_ = true;
        join = join_;
    }
    if (join) {
        std::lock_guard lock(join->mutex);
        // Cleared under the join's lock, so the thread either has finished onEnded or will skip
        // it.
        join->link = nullptr;
    }
}

bool BusLink::Attach(std::unique_ptr<Connection> connection, uint32_t number,
                     const std::function<void(Connection&)>& beforeBacklog, size_t* backlogged) {
    // A connection whose dispatch cannot start is destroyed here when the unique_ptr goes out of
    // scope.
    if (!connection->Start(onMessage_)) {
        Log(LogLevel::Error, "cannot start reading the %s", what_.c_str());
        return false;
    }
    if (beforeBacklog) {
        beforeBacklog(*connection);
    }
    {
        // Flushing and publishing in one critical section pairs with Keep's Up() check under the
        // same lock. So each message is either in the backlog before the flush or returns Joined,
        // never stranded.
        std::lock_guard lock(mutex_);
        for (Backlogged& entry : backlog_) {
            // A failed send is only logged; the loop still unrefs every entry.
            if (!connection->Send(entry.message)) {
                Log(LogLevel::Error, "the %s connection is gone as it joined", what_.c_str());
            }
            dbus_message_unref(entry.message);
        }
        if (backlogged != nullptr) {
            *backlogged = backlog_.size();
        }
        backlog_.clear();
        backlogBytes_ = 0;
        number_.store(number);
        connection_.store(connection.release());
    }
    // Wakes an IdlePoll, whose predicate now sees Up().
    idleWake_.notify_all();
    return true;
}

BusLink::Kept BusLink::Keep(const std::function<DBusMessage*()>& make, size_t bytes,
                            size_t maxBytes, size_t* waiting) {
    std::lock_guard lock(mutex_);
    if (Up()) {
        return Kept::Joined;
    }
    if (waiting != nullptr) {
        *waiting = backlogBytes_;
    }
    // Example: 900 bytes waiting, 200 offered, maxBytes 1000 gives Dropped with *waiting 900, and
    // make is never called.
    if (backlogBytes_ + bytes > maxBytes) {
        return Kept::Dropped;
    }
    DBusMessage* message = make();
    if (message == nullptr) {
        return Kept::NoMemory;
    }
    try {
        backlog_.push_back({message, bytes});
    } catch (...) {
        // The message would otherwise leak, since the backlog did not take its reference.
        dbus_message_unref(message);
        return Kept::NoMemory;
    }
    backlogBytes_ += bytes;
    return Kept::Kept;
}

std::pair<size_t, size_t> BusLink::DropBacklog() {
    std::lock_guard lock(mutex_);
    // The counts are taken before the entries are released and cleared.
    const std::pair<size_t, size_t> dropped{backlog_.size(), backlogBytes_};
    for (Backlogged& entry : backlog_) {
        dbus_message_unref(entry.message);
    }
    backlog_.clear();
    backlogBytes_ = 0;
    return dropped;
}

std::optional<PeerIdentity> BusLink::KnownPeer(const std::string& uniqueName) const {
    std::lock_guard lock(peersMutex_);
    auto it = peers_.find(uniqueName);
    if (it == peers_.end()) {
        return std::nullopt;
    }
    return it->second;
}

void BusLink::RememberPeer(const std::string& uniqueName, const PeerIdentity& peer) {
    std::lock_guard lock(peersMutex_);
    // A full cache is emptied wholesale: the 4097th name clears all 4096 entries and is then the
    // only one kept.
    if (peers_.size() >= kPeerCacheLimit) {
        peers_.clear();
    }
    peers_[uniqueName] = peer;
}

bool BusLink::MarkLost(const std::string& reason) {
    int expected = kUp;
    // Only the caller that moves kUp to kMarking writes the reason. Lost() is already true during
    // kMarking, and LostReason stays empty until kLost is stored, so no reader sees a half-written
    // string.
    if (!lost_.compare_exchange_strong(expected, kMarking)) {
        return false;
    }
    lostReason_ = reason;
    lost_.store(kLost);
    return true;
}

std::string BusLink::LostReason() const {
    return lost_.load() == kLost ? lostReason_ : std::string();
}

}  // namespace tidewire
