// One private connection to the machine's bus daemon.
//
// libdbus is used from several threads: callers send from their own threads (a send writes
// at once when the socket takes it), and one thread at a time (the owner's leader) runs
// PollOnce: it polls the socket, reads, finishes queued writes and dispatches every incoming
// message to the owner. The poll happens outside libdbus, so no caller waits for it; libdbus
// tells the poller through an eventfd when another thread queued output or read messages ahead
// of it.
//
// Once a poller runs, only it reads: a daemon call made on another thread sends its request and
// waits for the poller to dispatch the answer. libdbus's own blocking call would read for itself,
// holding libdbus's I/O path while it waits: the poller could then read nothing, and the socket
// would be read 4 KiB at a time by the waiting thread alone. While another user floods the
// connection the answer queues behind the flood at the daemon, so the waiting thread had to read
// through up to the daemon's whole queue that way: the connection was read far slower than the
// daemon filled it (seconds of stalled reading, the daemon dropping what its queue could not
// hold). A call made on the poller itself, or before any poller ran, reads for itself as before;
// so does one that sees no poller round for a while (every thread of the owner busy).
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
#include <unordered_set>

#include "core/Registry.h"
#include "core/ReportThrottle.h"
#include "core/Stamp.h"

namespace tidewire {

// How long a daemon call (to the daemon or to the credentials registry) may wait for its answer:
// 10 s unless TIDEWIRE_DAEMON_CALL_TIMEOUT_MS says otherwise.
inline constexpr int kDefaultDaemonCallTimeoutMs = 10000;
inline constexpr const char* kDaemonCallTimeoutVariable = "TIDEWIRE_DAEMON_CALL_TIMEOUT_MS";

// What libdbus lets a connection hold of messages read and not yet released: a connection
// holding that much reads nothing more until some are released, and the daemon then drops what
// it sends this connection, root's messages among them. A bus handle keeps what it holds of
// other users' messages (waiting for their senders' look-ups, or for the callbacks) well below
// it (see BusConnection.cpp).
inline constexpr long kMaxReceivedBytes = long(136) << 20;

// The limit a setting's text gives: a decimal number of milliseconds from 1 to 2147483647; the
// default for no text; nullopt for anything else.
std::optional<int> DaemonCallTimeoutFromText(const char* text);

// The limit of this process's bus handles: TIDEWIRE_DAEMON_CALL_TIMEOUT_MS, or the default
// (with a logged warning when the setting is not a valid limit).
int DaemonCallTimeoutSetting();

// How long a call to the credentials registry that the daemon refuses for the registry's full
// queue is tried again: 5 s unless TIDEWIRE_REGISTRY_RETRY_MS says otherwise (a decimal number
// of milliseconds from 1 to 2147483647; anything else is warned of once and the default used).
inline constexpr std::chrono::milliseconds kDefaultRegistryRetry{5000};
inline constexpr const char* kRegistryRetryVariable = "TIDEWIRE_REGISTRY_RETRY_MS";
std::chrono::milliseconds RegistryRetrySetting();

// The current machine's root folder: $ZEL_MACHINE_ROOT when it is an absolute path, else empty.
std::string MachineRoot();

// The bus address of the current machine: "$ZEL_MACHINE_ROOT/bus/address", written by
// start-bus. nullopt (with a logged reason) when there is no machine root or no bus.
std::optional<std::string> MachineBusAddress();

// Where the shared bus's registry keeps the table of other users' subscriptions
// (core/Interests.h): "$ZEL_MACHINE_ROOT/bus/root/interests"; empty without a machine root.
std::string MachineInterestsPath();

// The address of the machine's root bus: "$ZEL_MACHINE_ROOT/bus/root/address" (a folder only
// root may read, written by start-bus when root runs it). nullopt when there is none (not
// logged: a machine whose bus another user runs has none).
std::optional<std::string> MachineRootBusAddress();

// The daemon's record of a connection: uid and pid from its socket's peer credentials (the
// session is left 0). A blocking call of at most timeoutMs; nullopt (logged) when the name is
// not on the bus or the daemon did not answer in time.
std::optional<PeerIdentity> DaemonCredentials(DBusConnection* connection,
                                              const std::string& uniqueName,
                                              int timeoutMs = kDefaultDaemonCallTimeoutMs);

// The same record in two steps, for a caller that does not wait for the answer: the call to
// send (null when out of memory), and the record its answer gives (nullopt, logged, for an
// error answer, none, or a malformed one).
DBusMessage* NewCredentialsCall(const std::string& uniqueName);
std::optional<PeerIdentity> CredentialsFromAnswer(DBusMessage* answer,
                                                  const std::string& uniqueName);

// Why the last Connection::Open on this thread failed, when the daemon itself refused the
// connection: its error name and text ("The maximum number of active connections has been
// reached"). Empty after an Open that succeeded, or that failed without the daemon's word (no
// socket, no answer in time).
struct DaemonRefusal {
    std::string name;
    std::string text;
};
const DaemonRefusal& LastDaemonRefusal();
void ForgetDaemonRefusal();
// Makes a refusal met on another thread (a background join) this thread's last one.
void KeepDaemonRefusal(const DaemonRefusal& refusal);

class Connection {
public:
    // Connects and registers on the bus; null (logged) on failure. Its daemon calls below wait
    // at most daemonCallTimeoutMs for their answers.
    static std::unique_ptr<Connection> Open(const std::string& address,
                                            int daemonCallTimeoutMs = kDefaultDaemonCallTimeoutMs);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const std::string& UniqueName() const { return uniqueName_; }

    // Installs the handler that PollOnce calls for every incoming message; it says whether it
    // took the message.
    bool Start(std::function<bool(DBusMessage*)> onMessage);
    // Waits for input (or Wake) once, then reads, writes and dispatches what is there.
    void PollOnce();
    // Makes a waiting PollOnce return.
    void Wake();

    bool Connected() const;
    // Queues a message; false when the connection is gone or out of memory. It is written by
    // the thread that reads (or at once, when the socket takes it and nobody else writes).
    bool Send(DBusMessage* message);
    // The bytes queued that the daemon has not taken yet.
    size_t QueuedBytes() const;
    // Waits until no more than maxQueued bytes wait to be written (or the connection is gone),
    // so a sender faster than the daemon reads holds a bounded queue. The thread that reads does
    // the writing meanwhile: the waiting thread holds nothing the reading needs. (Should no
    // thread read for a while, it writes what the socket takes itself, without waiting.)
    void WaitUntilQueuedAtMost(size_t maxQueued);
    // The same, for at most `patience`; whether the queue got there (or nothing was queued).
    bool WaitUntilQueuedAtMost(size_t maxQueued, std::chrono::milliseconds patience);

    // Daemon calls (blocking; they may be made from any thread, the I/O thread included). See
    // the top for who reads their answers.
    bool AddMatch(const std::string& rule);
    // Queues the removal without waiting for (or asking) the daemon's answer; false when it
    // could not be queued.
    bool RemoveMatch(const std::string& rule);
    // Sends the rule without waiting for the daemon's answer: the daemon takes a connection's
    // messages in order, so the rule holds for whatever this connection sends after it. False
    // when it could not be queued; a refusal by the daemon is logged when its answer arrives.
    bool AddMatchNoWait(const std::string& rule);
    // The daemon's record of a connection: uid and pid from its socket's peer credentials.
    std::optional<PeerIdentity> QueryPeer(const std::string& uniqueName);
    // Has the machine's credentials registry record this connection (see core/Registry.h);
    // false (logged) when there is no registry.
    bool Register();
    // Tells the registry that a subscription of this connection to the name ("" for every
    // name) began, so root's processes send their copies of it to the shared bus
    // (core/Interests.h); returns once it is counted. True as well when there is nothing to
    // count it (the bus has no registry, or it ended: root's processes then send every copy);
    // false (logged) when the registry is there and did not count it.
    bool DeclareInterest(const std::string& name);
    // The subscription ended; sent without waiting (a count left standing costs only copies).
    void WithdrawInterest(const std::string& name);
    // A call of this connection's user to the registry, with one string argument or none: the
    // one place that picks the registry's name for it. A process calls its own
    // uid's name (registry::UserName) first, whose queue no other user can fill, and kName when
    // the bus has no such name for it. While the daemon refuses the call for the registry's full
    // queue it is tried again for retryFor at most (none: zero). The reply, or null with the
    // reason in error.
    DBusMessage* CallRegistry(const char* method, const char* argument,
                              std::chrono::milliseconds retryFor, DBusError* error);
    // The record of a connection, live or departed, session included, at the registry of that
    // bus name; nullopt when the registry does not know it or there is no such registry.
    // *answered (when given) says whether the registry answered (a record or that it has none).
    std::optional<PeerIdentity> RegistryRecord(const std::string& uniqueName,
                                               const char* registryName = registry::kName,
                                               bool* answered = nullptr);
    // A root handle's listener (see core/Expectations.h). On the root bus: has the shared bus's
    // registry expect (or forget) the uid's new connections for the listener; false (logged)
    // when it refused or did not answer.
    bool ExpectUser(const std::string& listener, uint32_t uid, bool expect);
    // On the listener: takes a well-known name (only root may own the listeners' names); false
    // (logged) when the daemon refused it.
    bool OwnName(const std::string& name);
    // On the listener: tells the registry that its rule for the newcomer is in place (sent
    // after the rule, so the daemon has applied it when the registry reads this); no answer.
    bool Acknowledge(const std::string& newcomer);
    // Ends the daemon calls waiting for an answer from the poller, and those made later, at once
    // (as unanswered): the owner is closing, and an answer another user's flood keeps from this
    // connection would hold its close for the daemon-call limit.
    void AbandonCalls();

private:
    Connection(DBusConnection* connection, int daemonCallTimeoutMs);
    // Calls a method, with one string argument or none, and waits at most the connection's
    // daemon-call limit for its reply; null (the reason in error) when it fails.
    DBusMessage* Call(const char* destination, const char* path, const char* interface,
                      const char* method, const char* argument, DBusError* error);
    // The registry's name for this connection's calls (see CallRegistry): the process's own uid's
    // unless it is root or the bus was found without that name (ownNameAway), else the shared
    // one. The one place that picks it.
    static std::string RegistryName(bool ownNameAway);
    // The same for a call already built (null: out of memory); the caller keeps its reference.
    DBusMessage* CallBuilt(DBusMessage* call, DBusError* error);
    // Waits for the answer of a call sent on this connection, read and dispatched by the poller.
    DBusMessage* AwaitReply(DBusPendingCall* pending, DBusError* error);
    // True on the thread that runs PollOnce now.
    static bool OnPoller();
    // Wakes the callers waiting for answers (an answer came, or the connection is gone).
    void NoteCallsChanged();
    void Dispatch();
    // Poller only: remembers to write what libdbus still holds (its own calls may leave output).
    void NoteQueuedOutput();
    // Poller only: reads what the socket holds (a bounded amount) and writes what is queued.
    void ReadAndWrite();
    // Tells the senders waiting for the queue that the poller has written.
    void NoteWritten();
    static DBusHandlerResult Filter(DBusConnection*, DBusMessage* message, void* self);
    // Whether serial is a rule added without waiting (no longer, once its answer came).
    bool TakeUnansweredMatch(dbus_uint32_t serial);

    DBusConnection* connection_;
    int daemonCallTimeoutMs_;
    std::string uniqueName_;
    int wakeFd_ = -1;
    std::function<bool(DBusMessage*)> onMessage_;
    int fd_ = -1;
    std::atomic<bool> connected_{true};         // as the poller last saw it
    std::atomic<bool> outputPending_{false};    // libdbus left output for the poller
    std::atomic<bool> dispatchPending_{false};  // another thread read messages
    bool filterAdded_ = false;
    std::atomic<bool> noRegistry_{false};   // the registry was not on the bus at Register
    std::atomic<bool> ownNameAway_{false};  // the last registry call found no name of this uid
    // The serials of the rules added without waiting whose answers have not come yet.
    std::mutex unansweredMutex_;
    std::unordered_set<dbus_uint32_t> unansweredMatches_;
    // Senders waiting for the queue to shrink, and the poller's count of its writing rounds.
    std::atomic<int> queueWaiters_{0};
    std::mutex writtenMutex_;
    std::condition_variable written_;
    uint64_t writeRounds_ = 0;
    // Whether a poller has run, and its rounds so far: a caller waiting for an answer sees the
    // poller go on reading, or reads itself.
    std::atomic<bool> polled_{false};
    std::atomic<uint64_t> pollRounds_{0};
    // Callers waiting for answers the poller dispatches.
    std::mutex callsMutex_;
    std::condition_variable callsChanged_;
    std::atomic<bool> callsAbandoned_{false};
    // The messages carrying descriptors that were dropped, one line a minute.
    ReportThrottle descriptorDrops_;
};

}  // namespace tidewire
