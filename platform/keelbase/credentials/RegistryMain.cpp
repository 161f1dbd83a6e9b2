// tidewire-registry: the bus's credentials registry (see core/Registry.h), which start-bus runs
// beside the machine's dbus-daemon.
//
//   tidewire-registry --address ADDRESS --pid-file PATH [--keep-seconds N] [--daemon-log PATH]
//                     [--root-address ADDRESS]
//
// It takes the registry's bus name, then writes its pid to PATH (start-bus waits for that file),
// and serves until the daemon goes away. With --root-address (the machine's root bus, which only
// root may join) it also answers Lookup there, under its own name (registry::kSharedName), on a
// thread of its own: root's processes look up the shared bus's senders there, where no other
// user's messages queue ahead of the answer. There it also records which uid a root handle's
// listener expects (core/Expectations.h): a registration of that uid is then announced to the
// handle over the root bus and answered once its listener has acknowledged the newcomer on the
// shared bus, or 2 s passed; a new expectation is also told of the uid's connections already
// there. With --daemon-log it also reads the daemon's log from
// that pipe: lines about messages the daemon dropped are counted and reported (core/DropReport.h),
// every other line is copied to this program's standard error, each kind of line at most once a
// minute with a count of those held back (core/DaemonLogLines.h).
#include <dbus/dbus.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/Connection.h"
#include "core/DBusOwners.h"
#include "core/DaemonLogLines.h"
#include "core/DropReport.h"
#include "core/Expectations.h"
#include "core/Interests.h"
#include "core/Log.h"
#include "core/Registry.h"
#include "core/Sessions.h"
#include "zeltool/Conventions.h"
#include "zeltool/ProgramFiles.h"

namespace {

using tidewire::Log;
using tidewire::LogLevel;
using tidewire::registry::PeerRecords;

struct Options {
    std::string address;
    std::string pidFile;
    long keepSeconds = tidewire::registry::kDefaultKeep.count();
    std::string daemonLog;
    std::string rootAddress;
    std::string interests;
};

constexpr char kUsage[] =
    "usage: tidewire-registry --address ADDRESS --pid-file PATH [--keep-seconds N]\n"
    "                         [--daemon-log PATH] [--root-address ADDRESS] [--interests PATH]\n"
    "  The bus's credentials registry, which start-bus runs beside the machine's dbus-daemon:\n"
    "  it takes the registry's bus name, writes its pid to PATH and serves until the daemon\n"
    "  goes away, keeping the records of connections that left for N seconds. --daemon-log\n"
    "  reads the daemon's log from that pipe and reports the messages it dropped.\n"
    "  --root-address also answers look-ups on the machine's root bus, for root's processes.\n"
    "  --interests keeps the table of other users' subscriptions there (made anew, mode 0600,\n"
    "  or taken over from the registry before), which root's processes read before they send\n"
    "  a copy to the shared bus.\n"
    "  --help this text; --version the program's version record\n"
    "Exit code: 0 the daemon went away, 1 failed (the reason on standard error), 2 usage.\n";

constexpr zeltool::OptionSpec kOptionSpecs[] = {
    {.name = "--address", .takesValue = true},      {.name = "--pid-file", .takesValue = true},
    {.name = "--keep-seconds", .takesValue = true}, {.name = "--daemon-log", .takesValue = true},
    {.name = "--root-address", .takesValue = true}, {.name = "--interests", .takesValue = true},
};

constexpr zeltool::ToolSpec kTool{
    .name = "tidewire-registry", .usage = kUsage, .options = kOptionSpecs};

// The options (the conventions have refused unknown ones and options without a value); what is
// wrong in `error` otherwise.
bool ParseOptions(int argc, char** argv, Options& options, std::string& error) {
    for (int i = 1; i < argc; i += 2) {
        const std::string key = argv[i];
        if (!key.starts_with("--")) {
            error = "options only, not " + zeltool::Shortened(key);
            return false;
        }
        const char* value = argv[i + 1];
        if (key == "--address") {
            options.address = value;
        } else if (key == "--pid-file") {
            options.pidFile = value;
        } else if (key == "--daemon-log") {
            options.daemonLog = value;
        } else if (key == "--root-address") {
            options.rootAddress = value;
        } else if (key == "--interests") {
            options.interests = value;
        } else if (key == "--keep-seconds") {
            // Digits only, at most about 68 years (what a steady clock's seconds hold).
            const std::optional<long long> seconds = zeltool::WholeNumber(value, 0, 0x7fffffff);
            if (!seconds) {
                error = "not a number of seconds: " + zeltool::Shortened(value);
                return false;
            }
            options.keepSeconds = long(*seconds);
        }
    }
    if (options.address.empty() || options.pidFile.empty()) {
        error = "--address and --pid-file are required";
        return false;
    }
    return true;
}

void Send(DBusConnection* connection, DBusMessage* message) {
    if (message != nullptr) {
        dbus_connection_send(connection, message, nullptr);
        dbus_message_unref(message);
    }
}

void SendError(DBusConnection* connection, DBusMessage* call, const char* name, const char* text) {
    Send(connection, dbus_message_new_error(call, name, text));
}

// The registrations the registry serves: it asks the daemon for each caller's credentials
// without waiting for the answer, so it reads on meanwhile and a registration (root's among
// them) waits only for its own answer, never behind the daemon calls of others. Past
// kMaxAsking calls unanswered (a client sending Register again and again), a registration waits
// for its answer as it arrives instead: it is slower, never refused.
struct Registrations {
    static constexpr size_t kMaxAsking = 1024;
    explicit Registrations(PeerRecords kept) : records(std::move(kept)) {}
    PeerRecords records;
    size_t asking = 0;
    std::mutex recordsMutex;  // over records: the root bus's thread reads them too
    // Root's expectations of a user's new connections (core/Expectations.h): set on the root
    // bus's thread, read as a registration completes.
    tidewire::registry::Expectations expectations;
    std::mutex expectationsMutex;
    // The root bus (null without one), where the expecting handles are told of a newcomer.
    DBusConnection* root = nullptr;
    // Registrations held for the listeners' acknowledgements (this thread only): their calls by
    // id, each a reference of its own.
    tidewire::registry::HeldRegistrations held;
    std::unordered_map<uint64_t, DBusMessage*> heldCalls;
    uint64_t nextHeld = 1;
    // Other users' subscriptions, for root's copies (core/Interests.h; this thread only). Null
    // without --interests.
    std::unique_ptr<tidewire::InterestTable> interestTable;
    std::unique_ptr<tidewire::InterestRecords> interests;
};

// Answers held registrations (their listeners acknowledged, left, or the time is up).
void Release(DBusConnection* connection, Registrations& registrations,
             const std::vector<uint64_t>& ids) {
    for (uint64_t id : ids) {
        auto it = registrations.heldCalls.find(id);
        if (it == registrations.heldCalls.end()) {
            continue;
        }
        Send(connection, dbus_message_new_method_return(it->second));
        dbus_message_unref(it->second);
        registrations.heldCalls.erase(it);
    }
}

// Tells a root handle, over the root bus, of a connection of the uid it expects; false (logged)
// when it could not.
bool TellJoined(DBusConnection* root, const tidewire::registry::Expectation& expectation,
                const tidewire::PeerIdentity& peer) {
    DBusMessage* joined = dbus_message_new_signal(
        tidewire::registry::kPath, tidewire::registry::kInterface, tidewire::registry::kJoined);
    const char* listener = expectation.listener.c_str();
    const char* name = peer.uniqueName.c_str();
    const bool sent =
        joined != nullptr && dbus_message_set_destination(joined, expectation.handle.c_str()) &&
        dbus_message_append_args(joined, DBUS_TYPE_STRING, &listener, DBUS_TYPE_STRING, &name,
                                 DBUS_TYPE_UINT32, &peer.uid, DBUS_TYPE_UINT32, &peer.pid,
                                 DBUS_TYPE_UINT32, &peer.sessionId, DBUS_TYPE_INVALID) &&
        dbus_connection_send(root, joined, nullptr);
    if (!sent) {
        Log(LogLevel::Error, "registry: cannot tell %s of %s: out of memory",
            expectation.handle.c_str(), name);
    }
    if (joined != nullptr) {
        dbus_message_unref(joined);
    }
    return sent;
}

// Tells each root handle that expects the newcomer's uid, over the root bus; the listeners told.
std::vector<std::string> TellExpecting(Registrations& registrations,
                                       const tidewire::PeerIdentity& peer) {
    std::vector<tidewire::registry::Expectation> expecting;
    {
        std::lock_guard lock(registrations.expectationsMutex);
        expecting = registrations.expectations.Of(peer.uid);
    }
    std::vector<std::string> told;
    for (const auto& expectation : expecting) {
        if (TellJoined(registrations.root, expectation, peer)) {
            told.push_back(expectation.listener);
        }
    }
    return told;
}

// Records the caller once the daemon has told who it is, and answers its call.
void FinishRegister(DBusConnection* connection, DBusMessage* call,
                    std::optional<tidewire::PeerIdentity> peer, Registrations& registrations) {
    if (!peer) {
        SendError(connection, call, DBUS_ERROR_FAILED,
                  "the daemon has no credentials of the caller");
        return;
    }
    // The caller waits for the reply, so its process still runs: its session is its own.
    peer->sessionId = tidewire::SessionOfProcess(pid_t(peer->pid));
    {
        std::lock_guard lock(registrations.recordsMutex);
        registrations.records.Add(*peer);
    }
    // A newcomer of a uid root expects is answered once the expecting handles have their rule for
    // it (or kAckPatience passed), so it cannot publish before they hear it.
    if (registrations.root != nullptr) {
        std::vector<std::string> told = TellExpecting(registrations, *peer);
        const uint64_t id = registrations.nextHeld++;
        if (!told.empty() &&
            registrations.held.Hold(id, peer->uniqueName, std::move(told),
                                    tidewire::registry::HeldRegistrations::Clock::now())) {
            registrations.heldCalls[id] = dbus_message_ref(call);
            return;
        }
    }
    Send(connection, dbus_message_new_method_return(call));
}

// A registration waiting for the daemon's answer (owned by its pending call).
struct Asking {
    DBusConnection* connection;
    DBusMessage* call;  // a reference of its own
    std::string caller;
    Registrations* registrations;
};

void OnCredentials(DBusPendingCall* pending, void* data) {
    auto* asking = static_cast<Asking*>(data);
    DBusMessage* answer = dbus_pending_call_steal_reply(pending);
    FinishRegister(asking->connection, asking->call,
                   tidewire::CredentialsFromAnswer(answer, asking->caller), *asking->registrations);
    if (answer != nullptr) {
        dbus_message_unref(answer);
    }
}

void ForgetAsking(void* data) {
    auto* asking = static_cast<Asking*>(data);
    --asking->registrations->asking;
    dbus_message_unref(asking->call);
    delete asking;
}

// Sends the daemon call for the caller's credentials; false when it could not be sent.
bool AskForCredentials(DBusConnection* connection, DBusMessage* call, const char* caller,
                       Registrations& registrations) {
    if (registrations.asking >= Registrations::kMaxAsking) {
        return false;
    }
    // The daemon answers each call itself (or the connection ends, which ends every call), so
    // no call waits for ever although this loop runs no timers.
    tidewire::MessageRef ask(tidewire::NewCredentialsCall(caller));
    DBusPendingCall* pending = nullptr;
    if (ask.message == nullptr ||
        !dbus_connection_send_with_reply(connection, ask.message, &pending,
                                         tidewire::kDefaultDaemonCallTimeoutMs) ||
        pending == nullptr) {
        return false;
    }
    auto* asking = new Asking{connection, dbus_message_ref(call), caller, &registrations};
    ++registrations.asking;
    // Nothing is read before the notice is set (this thread does the reading), so the answer
    // cannot have come already.
    const bool set = dbus_pending_call_set_notify(pending, &OnCredentials, asking, &ForgetAsking);
    if (!set) {
        dbus_pending_call_cancel(pending);
        ForgetAsking(asking);
    }
    dbus_pending_call_unref(pending);
    return set;
}

void OnRegister(DBusConnection* connection, DBusMessage* call, Registrations& registrations) {
    const char* caller = dbus_message_get_sender(call);
    if (caller == nullptr) {
        SendError(connection, call, DBUS_ERROR_FAILED, "the call has no sender");
        return;
    }
    if (!AskForCredentials(connection, call, caller, registrations)) {
        FinishRegister(connection, call, tidewire::DaemonCredentials(connection, caller),
                       registrations);
    }
}

void OnLookup(DBusConnection* connection, DBusMessage* call, Registrations& registrations) {
    const char* name = nullptr;
    if (!dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
        SendError(connection, call, DBUS_ERROR_INVALID_ARGS, "Lookup takes one unique name");
        return;
    }
    std::optional<tidewire::PeerIdentity> peer;
    {
        std::lock_guard lock(registrations.recordsMutex);
        peer = registrations.records.Find(name, PeerRecords::Clock::now());
    }
    if (!peer) {
        SendError(connection, call, tidewire::registry::kUnknown, "no record of that connection");
        return;
    }
    DBusMessage* reply = dbus_message_new_method_return(call);
    if (reply != nullptr &&
        !dbus_message_append_args(reply, DBUS_TYPE_UINT32, &peer->uid, DBUS_TYPE_UINT32, &peer->pid,
                                  DBUS_TYPE_UINT32, &peer->sessionId, DBUS_TYPE_INVALID)) {
        dbus_message_unref(reply);
        reply = nullptr;
    }
    Send(connection, reply);
}

// A subscription of the caller began or ended (see core/Interests.h). Answered once the table
// counts it, so the subscriber's subscribe returns only then; counted or not, the answer is the
// same (a bus without a table has no copies to leave out).
void OnInterest(DBusConnection* connection, DBusMessage* call, Registrations& registrations,
                bool interested) {
    const char* caller = dbus_message_get_sender(call);
    const char* name = nullptr;
    if (caller == nullptr ||
        !dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
        SendError(connection, call, DBUS_ERROR_INVALID_ARGS,
                  "Interest and NoInterest take one name (empty for every name)");
        return;
    }
    if (registrations.interests) {
        if (interested) {
            registrations.interests->Add(caller, name);
        } else {
            registrations.interests->Remove(caller, name);
        }
    }
    if (!dbus_message_get_no_reply(call)) {
        Send(connection, dbus_message_new_method_return(call));
    }
}

// A listener has its rule for a newcomer (see core/Expectations.h).
void OnAck(DBusConnection* connection, DBusMessage* call, Registrations& registrations) {
    const char* listener = dbus_message_get_sender(call);
    const char* name = nullptr;
    if (listener == nullptr ||
        !dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
        return;  // sent without a reply: nothing to answer
    }
    if (auto complete = registrations.held.Acknowledged(listener, name)) {
        Release(connection, registrations, {*complete});
    }
}

DBusHandlerResult OnMessage(DBusConnection* connection, DBusMessage* message, void* data) {
    auto& registrations = *static_cast<Registrations*>(data);
    if (dbus_message_is_signal(message, DBUS_INTERFACE_DBUS, "NameOwnerChanged")) {
        // Only the daemon's own notice counts: anyone could send a signal of that name here.
        const char* sender = dbus_message_get_sender(message);
        const char* name = nullptr;
        const char* oldOwner = nullptr;
        const char* newOwner = nullptr;
        if (sender != nullptr && std::strcmp(sender, DBUS_SERVICE_DBUS) == 0 &&
            dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING,
                                  &oldOwner, DBUS_TYPE_STRING, &newOwner, DBUS_TYPE_INVALID) &&
            name[0] == ':' && newOwner[0] == '\0') {
            {
                std::lock_guard lock(registrations.recordsMutex);
                registrations.records.Departed(name, PeerRecords::Clock::now());
            }
            {
                std::lock_guard lock(registrations.expectationsMutex);
                registrations.expectations.Departed(name);
            }
            Release(connection, registrations, registrations.held.ListenerGone(name));
            if (registrations.interests) {
                registrations.interests->Departed(name);
            }
        }
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    for (const bool interested : {true, false}) {
        if (dbus_message_is_method_call(
                message, tidewire::registry::kInterface,
                interested ? tidewire::registry::kInterest : tidewire::registry::kNoInterest)) {
            OnInterest(connection, message, registrations, interested);
            return DBUS_HANDLER_RESULT_HANDLED;
        }
    }
    if (dbus_message_is_method_call(message, tidewire::registry::kInterface,
                                    tidewire::registry::kAck)) {
        OnAck(connection, message, registrations);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (dbus_message_is_method_call(message, tidewire::registry::kInterface,
                                    tidewire::registry::kRegister)) {
        OnRegister(connection, message, registrations);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (dbus_message_is_method_call(message, tidewire::registry::kInterface,
                                    tidewire::registry::kLookup)) {
        OnLookup(connection, message, registrations);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

// Expect or Forget (every caller on the root bus is root).
void OnExpectation(DBusConnection* connection, DBusMessage* call, Registrations& registrations,
                   bool expect) {
    const char* handle = dbus_message_get_sender(call);
    const char* listener = nullptr;
    dbus_uint32_t uid = 0;
    if (handle == nullptr ||
        !dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &listener, DBUS_TYPE_UINT32, &uid,
                               DBUS_TYPE_INVALID) ||
        listener[0] != ':') {
        SendError(connection, call, DBUS_ERROR_INVALID_ARGS,
                  "Expect and Forget take a listener's unique name and a uid");
        return;
    }
    const tidewire::registry::Expectation expectation{handle, listener, uid};
    using Added = tidewire::registry::Expectations::Added;
    Added added = Added::Repeated;
    {
        std::lock_guard lock(registrations.expectationsMutex);
        if (expect) {
            added = registrations.expectations.Add(expectation);
        } else {
            registrations.expectations.Remove(expectation);
        }
    }
    const bool tooMany = added == Added::TooMany;
    if (tooMany) {
        Log(LogLevel::Warning, "registry: %s expects too many users' connections; refused uid %u",
            handle, uid);
        SendError(connection, call, tidewire::registry::kTooMany,
                  "this handle expects as many users' connections as it may");
        return;
    }
    Send(connection, dbus_message_new_method_return(call));
    if (added == Added::Added) {
        // The uid's connections already on the bus (recorded before the expectation was, so a
        // registration under way is told of by one side or the other, at worst by both).
        std::vector<tidewire::PeerIdentity> live;
        {
            std::lock_guard lock(registrations.recordsMutex);
            live = registrations.records.Live(uid, tidewire::registry::kMaxAnnouncedAtExpect);
        }
        for (const tidewire::PeerIdentity& peer : live) {
            TellJoined(connection, expectation, peer);
        }
    }
}

// On the root bus the registry answers look-ups and records expectations (every caller there is
// root).
DBusHandlerResult OnRootBusMessage(DBusConnection* connection, DBusMessage* message, void* data) {
    auto& registrations = *static_cast<Registrations*>(data);
    if (dbus_message_is_method_call(message, tidewire::registry::kInterface,
                                    tidewire::registry::kLookup)) {
        OnLookup(connection, message, registrations);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    for (const bool expect : {true, false}) {
        if (dbus_message_is_method_call(
                message, tidewire::registry::kInterface,
                expect ? tidewire::registry::kExpect : tidewire::registry::kForget)) {
            OnExpectation(connection, message, registrations, expect);
            return DBUS_HANDLER_RESULT_HANDLED;
        }
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

// Joins a bus and takes a name there with nobody queued behind; null (logged) when either fails.
DBusConnection* JoinAs(const std::string& address, const char* name) {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = dbus_connection_open_private(address.c_str(), &error);
    if (connection == nullptr || !dbus_bus_register(connection, &error)) {
        Log(LogLevel::Error, "registry: cannot connect to %s: %s", address.c_str(),
            error.message != nullptr ? error.message : "(none)");
        dbus_error_free(&error);
        if (connection != nullptr) {
            dbus_connection_close(connection);
            dbus_connection_unref(connection);
        }
        return nullptr;
    }
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    const int owned = dbus_bus_request_name(connection, name, DBUS_NAME_FLAG_DO_NOT_QUEUE, &error);
    if (owned != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        Log(LogLevel::Error, "registry: cannot own %s: %s", name,
            error.message != nullptr ? error.message : "another process owns it");
        dbus_error_free(&error);
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
        return nullptr;
    }
    return connection;
}

constexpr int kRootRoundMs = 20;

// Serves look-ups on the root bus until that daemon goes away (see the top), on a thread that
// ends with the process (registrations outlive it: main never returns while it serves).
bool StartRootBusLookups(DBusConnection* connection, Registrations& registrations) {
    if (!dbus_connection_add_filter(connection, &OnRootBusMessage, &registrations, nullptr)) {
        return false;
    }
    try {
        // Rounds of at most kRootRoundMs: the main thread sends the Joined signals on this
        // connection, and libdbus leaves what it could not write at once to this thread.
        std::thread([connection] {
            while (dbus_connection_read_write_dispatch(connection, kRootRoundMs)) {
            }
            Log(LogLevel::Warning,
                "registry: the root bus is gone; root's processes look up senders on the shared "
                "bus");
        }).detach();
    } catch (const std::system_error& error) {
        Log(LogLevel::Error, "registry: cannot serve the root bus: %s", error.what());
        return false;
    }
    return true;
}

// Reads the daemon's log until it ends, or until stop is set and nothing more is waiting.
class DaemonLogReader {
public:
    explicit DaemonLogReader(int fd) : fd_(fd), stopFd_(::eventfd(0, EFD_CLOEXEC)) {}
    ~DaemonLogReader() {
        Stop();
        ::close(fd_);
        if (stopFd_ >= 0) {
            ::close(stopFd_);
        }
    }
    DaemonLogReader(const DaemonLogReader&) = delete;
    DaemonLogReader& operator=(const DaemonLogReader&) = delete;

    void Start() {
        // A large pipe, so the daemon (which waits while its log is full) rarely waits for us.
        ::fcntl(fd_, F_SETPIPE_SZ, kPipeBytes);
        thread_ = std::thread([this] { Run(); });
    }
    // Reads what is waiting, reports every count and ends the thread.
    void Stop() {
        const uint64_t one = 1;
        if (stopFd_ < 0 || ::write(stopFd_, &one, sizeof(one)) != ssize_t(sizeof(one))) {
            stop_ = true;  // looked at on the next quiet poll
        }
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    static constexpr int kPipeBytes = 1 << 20;
    static constexpr size_t kMaxLine = 16384;
    // How often the stop flag is looked at while the log is quiet, when there is no stop event.
    static constexpr int kStopCheckMs = 200;

    void Run() {
        char chunk[65536];
        for (;;) {
            const auto now = tidewire::DropCounter::Clock::now();
            const auto due = std::min(counter_.Due(), lines_.Due());
            int timeout = stopFd_ >= 0 ? -1 : kStopCheckMs;
            if (due <= now) {
                timeout = 0;
            } else if (due != tidewire::DropCounter::Clock::time_point::max()) {
                const auto wait =
                    std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1;
                timeout = timeout < 0 ? int(std::min<long long>(wait, INT32_MAX))
                                      : int(std::min<long long>(wait, kStopCheckMs));
            }
            pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
            const int ready = ::poll(fds, stopFd_ >= 0 ? 2 : 1, timeout);
            if (ready < 0 && errno != EINTR) {
                Log(LogLevel::Error, "registry: cannot read the daemon's log: %s",
                    std::strerror(errno));
                break;
            }
            if (ready > 0 && fds[0].revents == 0) {
                break;  // asked to stop, and nothing more is waiting
            }
            if (ready > 0) {
                const ssize_t got = ::read(fd_, chunk, sizeof(chunk));
                if (got == 0) {
                    break;  // the daemon has ended
                }
                if (got > 0) {
                    Take(chunk, size_t(got));
                }
            } else if (stop_) {
                break;
            }
            Flush(false);
        }
        if (!line_.empty()) {
            Line(line_);
        }
        Flush(true);
    }

    void Take(const char* data, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            if (data[i] == '\n') {
                Line(line_);
                line_.clear();
                skipping_ = false;
            } else if (!skipping_) {
                line_.push_back(data[i]);
                if (line_.size() >= kMaxLine) {
                    Line(line_);  // the rest of an overlong line is left out
                    line_.clear();
                    skipping_ = true;
                }
            }
        }
    }

    void Line(const std::string& line) {
        if (counter_.Take(line)) {
            return;
        }
        // Another user can make the daemon write a line per connection: each kind of line is
        // written at most once a minute, with a count of those held back.
        if (auto text = lines_.Take(line, tidewire::DaemonLineThrottle::Clock::now())) {
            std::fprintf(stderr, "%s\n", text->c_str());
        }
    }

    void Flush(bool all) {
        const auto now = tidewire::DropCounter::Clock::now();
        for (const auto& text : counter_.Report(now, all)) {
            Log(LogLevel::Warning, "registry: %s", text.c_str());
        }
        for (const auto& text : lines_.Report(now, all)) {
            std::fprintf(stderr, "%s\n", text.c_str());
        }
    }

    const int fd_;
    const int stopFd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    tidewire::DropCounter counter_;
    tidewire::DaemonLineThrottle lines_;
    std::string line_;
    bool skipping_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    zeltool::SetProgramFileMask();
    if (auto exit = zeltool::HandleConventions(kTool, argc, argv)) {
        return *exit;
    }
    Options options;
    if (std::string error; !ParseOptions(argc, argv, options, error)) {
        return zeltool::UsageError(kTool, error);
    }
    std::unique_ptr<DaemonLogReader> daemonLog;
    if (!options.daemonLog.empty()) {
        const int fd = ::open(options.daemonLog.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            Log(LogLevel::Error, "registry: cannot open the daemon's log %s: %s",
                options.daemonLog.c_str(), std::strerror(errno));
            return 1;
        }
        daemonLog = std::make_unique<DaemonLogReader>(fd);
        daemonLog->Start();
    }
    DBusConnection* connection = JoinAs(options.address, tidewire::registry::kName);
    if (connection == nullptr) {
        return 1;
    }
    DBusError error;
    dbus_error_init(&error);
    dbus_bus_add_match(connection,
                       "type='signal',sender='" DBUS_SERVICE_DBUS
                       "',interface='" DBUS_INTERFACE_DBUS "',member='NameOwnerChanged'",
                       &error);
    if (dbus_error_is_set(&error)) {
        Log(LogLevel::Error, "registry: cannot watch connections: %s", error.message);
        return 1;
    }
    // Kept to the process's end: the root bus's thread may read it until then.
    auto* registrations = new Registrations(PeerRecords(std::chrono::seconds(options.keepSeconds),
                                                        tidewire::registry::kDefaultMaxDeparted));
    if (!dbus_connection_add_filter(connection, &OnMessage, registrations, nullptr)) {
        return 1;
    }
    // Without the root bus root's processes look senders up on the shared bus, as a machine
    // without one does: logged, and the registry serves on.
    if (!options.rootAddress.empty()) {
        DBusConnection* root = JoinAs(options.rootAddress, tidewire::registry::kSharedName);
        if (root == nullptr || !StartRootBusLookups(root, *registrations)) {
            Log(LogLevel::Error,
                "registry: root's processes look up the shared bus's senders on the shared bus");
        } else {
            registrations->root = root;
        }
    }
    // Without its table root's processes send every copy, as on a bus without one.
    if (!options.interests.empty()) {
        registrations->interestTable = tidewire::InterestTable::OpenForWriting(options.interests);
        if (registrations->interestTable) {
            registrations->interests =
                std::make_unique<tidewire::InterestRecords>(*registrations->interestTable);
        }
    }
    if (!zeltool::WritePidFile(options.pidFile)) {
        Log(LogLevel::Error, "registry: cannot write %s", options.pidFile.c_str());
        return 1;
    }
    // Rounds end in time for the next held registration's deadline.
    using HeldClock = tidewire::registry::HeldRegistrations::Clock;
    for (;;) {
        const HeldClock::time_point due = registrations->held.NextDeadline();
        int timeout = -1;
        if (due != HeldClock::time_point::max()) {
            const auto wait =
                std::chrono::duration_cast<std::chrono::milliseconds>(due - HeldClock::now());
            timeout = int(std::clamp<long long>(wait.count() + 1, 0, 60000));
        }
        if (!dbus_connection_read_write_dispatch(connection, timeout)) {
            break;
        }
        Release(connection, *registrations, registrations->held.Expired(HeldClock::now()));
    }
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
    return 0;
}
