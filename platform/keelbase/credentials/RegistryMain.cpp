// tidewire-registry: the bus's credentials registry (see core/Registry.h), which start-bus runs
// beside the machine's dbus-daemon.
//
//   tidewire-registry --address ADDRESS --pid-file PATH [--keep-seconds N] [--daemon-log PATH]
//                     [--root-address ADDRESS] [--user-uids UID,...]
//
// It takes the registry's bus name, then writes its pid to PATH (start-bus waits for that file),
// and serves until the daemon goes away. The daemon's departure notices come on a connection of
// their own, under a name only root may own and nobody else may address, so no user's messages
// fill the queue they wait in. With --user-uids it also serves each of those users on a name of
// its own (registry::UserName), on a connection of its own whose queue no other user can fill,
// and only that uid's calls there. The main thread serves all of these connections. With
// --root-address (the machine's root bus, which only root may join) it also answers Lookup there,
// under its own name (registry::kSharedName), on a thread of its own: root's processes look up the
// shared bus's senders there, where no other user's messages queue ahead of the answer. There it
// also records which uid a root handle's listener expects (core/Expectations.h): a registration of
// that uid is then announced to the handle over the root bus and answered once its listener has
// acknowledged the newcomer on the shared bus, or 2 s passed; a new expectation is also told of the
// uid's connections already there. With --daemon-log it also reads the daemon's log from that pipe:
// lines about messages the daemon dropped are counted and reported (core/DropReport.h), every other
// line is copied to this program's standard error, each kind of line at most once a minute with a
// count of those held back (core/DaemonLogLines.h).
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
#include <string_view>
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
#include "core/ReportThrottle.h"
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
    std::vector<uint32_t> userUids;
};

constexpr char kUsage[] =
    "usage: tidewire-registry --address ADDRESS --pid-file PATH [--keep-seconds N]\n"
    "                         [--daemon-log PATH] [--root-address ADDRESS] [--interests PATH]\n"
    "                         [--user-uids LIST]\n"
    "  The bus's credentials registry, which start-bus runs beside the machine's dbus-daemon:\n"
    "  it takes the registry's bus name, writes its pid to PATH and serves until the daemon\n"
    "  goes away, keeping the records of connections that left for N seconds. --daemon-log\n"
    "  reads the daemon's log from that pipe and reports the messages it dropped.\n"
    "  --root-address also answers look-ups on the machine's root bus, for root's processes.\n"
    "  --interests keeps the table of other users' subscriptions there (made anew, mode 0600,\n"
    "  or taken over from the registry before), which root's processes read before they send\n"
    "  a copy to the shared bus.\n"
    "  --user-uids (uids in decimal, comma-separated, at most 32) serves each of those users on\n"
    "  a name of its own as well, org.zel.Tidewire.Registry.User<uid>.\n"
    "  --help this text; --version the program's version record\n"
    "Exit code: 0 the daemon went away, 1 failed (the reason on standard error), 2 usage.\n";

constexpr zeltool::OptionSpec kOptionSpecs[] = {
    {.name = "--address", .takesValue = true},      {.name = "--pid-file", .takesValue = true},
    {.name = "--keep-seconds", .takesValue = true}, {.name = "--daemon-log", .takesValue = true},
    {.name = "--root-address", .takesValue = true}, {.name = "--interests", .takesValue = true},
    {.name = "--user-uids", .takesValue = true},
};

constexpr zeltool::ToolSpec kTool{
    .name = "tidewire-registry", .usage = kUsage, .options = kOptionSpecs};

// The uids of --user-uids: decimal uids (not the invalid -1) separated by commas, each once, at
// most registry::kMaxUserNames of them; false (what is wrong in error) for anything else.
bool ParseUids(std::string_view text, std::vector<uint32_t>& uids, std::string& error) {
    for (;;) {
        const size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        const std::optional<long long> uid = zeltool::WholeNumber(item, 0, 0xfffffffe);
        if (!uid) {
            error = "not a uid: " + zeltool::Shortened(item);
            return false;
        }
        if (std::find(uids.begin(), uids.end(), uint32_t(*uid)) != uids.end()) {
            error = "uid " + std::to_string(*uid) + " given twice";
            return false;
        }
        if (uids.size() == tidewire::registry::kMaxUserNames) {
            error = "more than " + std::to_string(tidewire::registry::kMaxUserNames) + " uids";
            return false;
        }
        uids.push_back(uint32_t(*uid));
        if (comma == std::string_view::npos) {
            return true;
        }
        text.remove_prefix(comma + 1);
    }
}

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
        } else if (key == "--user-uids") {
            if (!ParseUids(value, options.userUids, error)) {
                return false;
            }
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
// them) waits only for its own answer, never behind the daemon calls of others.
struct Registrations {
    explicit Registrations(PeerRecords kept) : records(std::move(kept)) {}
    PeerRecords records;
    std::mutex recordsMutex;  // over records: the root bus's thread reads them too
    // Root's expectations of a user's new connections (core/Expectations.h): set on the root
    // bus's thread, read as a registration completes.
    tidewire::registry::Expectations expectations;
    std::mutex expectationsMutex;
    // The root bus (null without one), where the expecting handles are told of a newcomer.
    DBusConnection* root = nullptr;
    // Registrations held for the listeners' acknowledgements (the main thread only): their calls
    // by id, each a reference of its own, with the connection each came on.
    struct HeldCall {
        DBusConnection* connection;
        DBusMessage* call;
    };
    tidewire::registry::HeldRegistrations held;
    std::unordered_map<uint64_t, HeldCall> heldCalls;
    uint64_t nextHeld = 1;
    // Other users' subscriptions, for root's copies (core/Interests.h; this thread only). Null
    // without --interests.
    std::unique_ptr<tidewire::InterestTable> interestTable;
    std::unique_ptr<tidewire::InterestRecords> interests;
    // Refusals of calls on a user's name, logged once a minute per cause and uid.
    tidewire::ReportThrottle refusals;
};

// One of the registry's connections to the shared bus (all served by the main thread), and whom
// it serves.
struct Served {
    enum class Role {
        Shared,   // kName: every user, each call as it comes
        User,     // a user's own name: that uid's calls alone, each once the daemon said whose
        Notices,  // kNoticesName: the daemon's departure notices alone
    };
    static constexpr size_t kMaxAsking = 1024;
    DBusConnection* connection = nullptr;
    Role role = Role::Shared;
    uint32_t uid = 0;  // Role::User: the uid served
    Registrations* registrations = nullptr;
    // The daemon calls for callers' credentials unanswered. Past kMaxAsking (a client calling
    // again and again) the shared name asks and waits for the answer as it arrives: slower,
    // never refused, as other users' calls share it; a user's own name refuses the call for now
    // (the daemon's LimitsExceeded, which the library tries again), so one user never holds the
    // main thread up for the others.
    size_t asking = 0;
};

// Answers held registrations (their listeners acknowledged, left, or the time is up).
void Release(Registrations& registrations, const std::vector<uint64_t>& ids) {
    for (uint64_t id : ids) {
        auto it = registrations.heldCalls.find(id);
        if (it == registrations.heldCalls.end()) {
            continue;
        }
        Send(it->second.connection, dbus_message_new_method_return(it->second.call));
        dbus_message_unref(it->second.call);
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
void FinishRegister(Served& served, DBusMessage* call, std::optional<tidewire::PeerIdentity> peer) {
    Registrations& registrations = *served.registrations;
    DBusConnection* connection = served.connection;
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
            registrations.heldCalls[id] = {connection, dbus_message_ref(call)};
            return;
        }
    }
    Send(connection, dbus_message_new_method_return(call));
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
void OnAck(DBusMessage* call, Registrations& registrations) {
    const char* listener = dbus_message_get_sender(call);
    const char* name = nullptr;
    if (listener == nullptr ||
        !dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
        return;  // sent without a reply: nothing to answer
    }
    if (auto complete = registrations.held.Acknowledged(listener, name)) {
        Release(registrations, {*complete});
    }
}

// The methods the registry serves users, on its shared name and on each user's own.
enum class Method { Register, Lookup, Ack, Interest, NoInterest };

constexpr struct {
    const char* member;
    Method method;
} kUsersMethods[] = {
    {tidewire::registry::kRegister, Method::Register},
    {tidewire::registry::kLookup, Method::Lookup},
    {tidewire::registry::kAck, Method::Ack},
    {tidewire::registry::kInterest, Method::Interest},
    {tidewire::registry::kNoInterest, Method::NoInterest},
};

// Why a call on a user's name was refused (a key of the refusals' log lines).
enum RefusalCause : uint32_t { kNotTheUser = 1, kTooManyAsking = 2 };

// Refuses a call on a user's name (answered when it asks for an answer), logged once a minute
// per cause and uid.
void Refuse(Served& served, DBusMessage* call, const char* errorName, const char* text,
            uint32_t cause, uint32_t callerUid) {
    const uint64_t taken = served.registrations->refusals.Take(
        tidewire::ReportThrottle::Key(cause, callerUid), tidewire::ReportThrottle::Clock::now());
    if (taken != 0) {
        Log(LogLevel::Warning, "registry: refused %s of uid %u on the name of uid %u: %s%s",
            dbus_message_get_member(call), callerUid, served.uid, text,
            tidewire::ReportThrottle::Repeats(taken).c_str());
    }
    if (!dbus_message_get_no_reply(call)) {
        SendError(served.connection, call, errorName, text);
    }
}

// Serves a call once the caller's credentials are known (peer: nullopt when the daemon had none).
// On a user's own name only that uid's calls are served; anything else is refused and changes
// nothing.
void Serve(Served& served, DBusMessage* call, Method method,
           std::optional<tidewire::PeerIdentity> peer) {
    if (served.role == Served::Role::User && (!peer || peer->uid != served.uid)) {
        Refuse(served, call, DBUS_ERROR_ACCESS_DENIED, "this name serves another user's calls",
               kNotTheUser, peer ? peer->uid : 0xffffffff);
        return;
    }
    switch (method) {
        case Method::Register:
            FinishRegister(served, call, std::move(peer));
            break;
        case Method::Lookup:
            OnLookup(served.connection, call, *served.registrations);
            break;
        case Method::Ack:
            OnAck(call, *served.registrations);
            break;
        case Method::Interest:
        case Method::NoInterest:
            OnInterest(served.connection, call, *served.registrations, method == Method::Interest);
            break;
    }
}

// A call waiting for the daemon's answer about its caller (owned by its pending call).
struct Asking {
    Served* served;
    DBusMessage* call;  // a reference of its own
    std::string caller;
    Method method;
};

void OnCredentials(DBusPendingCall* pending, void* data) {
    auto* asking = static_cast<Asking*>(data);
    DBusMessage* answer = dbus_pending_call_steal_reply(pending);
    Serve(*asking->served, asking->call, asking->method,
          tidewire::CredentialsFromAnswer(answer, asking->caller));
    if (answer != nullptr) {
        dbus_message_unref(answer);
    }
}

void ForgetAsking(void* data) {
    auto* asking = static_cast<Asking*>(data);
    --asking->served->asking;
    dbus_message_unref(asking->call);
    delete asking;
}

// Sends the daemon call for the caller's credentials; false when it could not be sent.
bool AskForCredentials(Served& served, DBusMessage* call, const char* caller, Method method) {
    // The daemon answers each call itself (or the connection ends, which ends every call), so
    // no call waits for ever although this loop runs no timers.
    tidewire::MessageRef ask(tidewire::NewCredentialsCall(caller));
    DBusPendingCall* pending = nullptr;
    if (ask.message == nullptr ||
        !dbus_connection_send_with_reply(served.connection, ask.message, &pending,
                                         tidewire::kDefaultDaemonCallTimeoutMs) ||
        pending == nullptr) {
        return false;
    }
    auto* asking = new Asking{&served, dbus_message_ref(call), caller, method};
    ++served.asking;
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

// A call of a user's: served at once where whose it is does not matter (a look-up or an
// acknowledgement on the shared name), else once the daemon has said who the caller is.
void OnUsersCall(Served& served, DBusMessage* call, Method method) {
    if (served.role == Served::Role::Shared && method != Method::Register) {
        Serve(served, call, method, std::nullopt);
        return;
    }
    const char* caller = dbus_message_get_sender(call);
    if (caller == nullptr) {
        SendError(served.connection, call, DBUS_ERROR_FAILED, "the call has no sender");
        return;
    }
    if (served.asking < Served::kMaxAsking && AskForCredentials(served, call, caller, method)) {
        return;
    }
    if (served.role == Served::Role::User) {
        Refuse(served, call, DBUS_ERROR_LIMITS_EXCEEDED,
               "too many calls of this user wait for the daemon; call again", kTooManyAsking,
               served.uid);
        return;
    }
    Serve(served, call, method, tidewire::DaemonCredentials(served.connection, caller));
}

// The daemon's notice that a connection left the bus.
void OnDeparture(DBusMessage* message, Registrations& registrations) {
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
        Release(registrations, registrations.held.ListenerGone(name));
        if (registrations.interests) {
            registrations.interests->Departed(name);
        }
    }
}

// Every connection of the registry's to the shared bus: the departure notices where it watches
// them, and the users' methods on the shared name and on each user's own.
DBusHandlerResult OnMessage(DBusConnection*, DBusMessage* message, void* data) {
    auto& served = *static_cast<Served*>(data);
    if (dbus_message_is_signal(message, DBUS_INTERFACE_DBUS, "NameOwnerChanged")) {
        OnDeparture(message, *served.registrations);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (served.role == Served::Role::Notices) {
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    for (const auto& method : kUsersMethods) {
        if (dbus_message_is_method_call(message, tidewire::registry::kInterface, method.member)) {
            OnUsersCall(served, message, method.method);
            return DBUS_HANDLER_RESULT_HANDLED;
        }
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

// Joins a bus and takes a name there with nobody queued behind; null (logged at `level`) when
// either fails.
DBusConnection* JoinAs(const std::string& address, const char* name,
                       LogLevel level = LogLevel::Error) {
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
        Log(level, "registry: cannot own %s: %s", name,
            error.message != nullptr ? error.message : "another process owns it");
        dbus_error_free(&error);
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
        return nullptr;
    }
    return connection;
}

// Has the daemon send the connection its notices of connections that leave; false (logged) when
// it refused.
bool WatchDepartures(DBusConnection* connection) {
    DBusError error;
    dbus_error_init(&error);
    dbus_bus_add_match(connection,
                       "type='signal',sender='" DBUS_SERVICE_DBUS
                       "',interface='" DBUS_INTERFACE_DBUS "',member='NameOwnerChanged'",
                       &error);
    if (dbus_error_is_set(&error)) {
        Log(LogLevel::Error, "registry: cannot watch connections: %s", error.message);
        dbus_error_free(&error);
        return false;
    }
    return true;
}

// Joins the shared bus as one of the registry's connections (see Served); null (logged) when
// it could not.
std::unique_ptr<Served> JoinShared(const std::string& address, Served::Role role, uint32_t uid,
                                   Registrations& registrations) {
    std::string name = tidewire::registry::kName;
    if (role == Served::Role::User) {
        name = tidewire::registry::UserName(uid);
    } else if (role == Served::Role::Notices) {
        name = tidewire::registry::kNoticesName;
    }
    // Only root may own the notices' name: a bus another user runs has its registry hear them
    // on the shared name, as an older bus did.
    DBusConnection* connection = JoinAs(
        address, name.c_str(), role == Served::Role::Notices ? LogLevel::Warning : LogLevel::Error);
    if (connection == nullptr) {
        return nullptr;
    }
    auto served = std::make_unique<Served>();
    served->connection = connection;
    served->role = role;
    served->uid = uid;
    served->registrations = &registrations;
    if ((role == Served::Role::Notices && !WatchDepartures(connection)) ||
        !dbus_connection_add_filter(connection, &OnMessage, served.get(), nullptr)) {
        Log(LogLevel::Error, "registry: cannot serve %s", name.c_str());
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
        return nullptr;
    }
    return served;
}

// Serves the registry's connections to the shared bus on this thread until the shared name's
// (the first) is gone. A round dispatches at most kDispatchPerRound messages already read on
// each connection (so no connection's backlog holds up the others), polls them all, reads and
// writes what each is ready for, and answers the held registrations whose time is up (rounds end
// in time for the next deadline).
void ServeSharedBus(const std::vector<std::unique_ptr<Served>>& served,
                    Registrations& registrations) {
    constexpr int kDispatchPerRound = 64;
    using HeldClock = tidewire::registry::HeldRegistrations::Clock;
    std::vector<pollfd> fds(served.size());
    std::vector<bool> lost(served.size(), false);
    for (;;) {
        bool more = false;
        for (const auto& one : served) {
            for (int i = 0;
                 i < kDispatchPerRound &&
                 dbus_connection_get_dispatch_status(one->connection) == DBUS_DISPATCH_DATA_REMAINS;
                 ++i) {
                dbus_connection_dispatch(one->connection);
            }
            more = more || dbus_connection_get_dispatch_status(one->connection) ==
                               DBUS_DISPATCH_DATA_REMAINS;
        }
        for (size_t i = 0; i < served.size(); ++i) {
            DBusConnection* connection = served[i]->connection;
            int fd = -1;
            if (!dbus_connection_get_is_connected(connection) ||
                !dbus_connection_get_unix_fd(connection, &fd)) {
                if (i == 0) {
                    return;  // the daemon is gone
                }
                if (!lost[i]) {
                    lost[i] = true;
                    Log(LogLevel::Error,
                        "registry: lost a connection (uid %u's name): its calls "
                        "go to the shared name",
                        served[i]->uid);
                }
                fd = -1;  // poll passes over it
            }
            const short out = dbus_connection_has_messages_to_send(connection) ? POLLOUT : 0;
            fds[i] = {fd, short(POLLIN | out), 0};
        }
        int timeout = -1;
        const HeldClock::time_point due = registrations.held.NextDeadline();
        if (more) {
            timeout = 0;
        } else if (due != HeldClock::time_point::max()) {
            const auto wait =
                std::chrono::duration_cast<std::chrono::milliseconds>(due - HeldClock::now());
            timeout = int(std::clamp<long long>(wait.count() + 1, 0, 60000));
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            Log(LogLevel::Error, "registry: cannot wait for the bus: %s", std::strerror(errno));
            return;
        }
        for (size_t i = 0; i < served.size(); ++i) {
            if (fds[i].fd >= 0 && fds[i].revents != 0) {
                dbus_connection_read_write(served[i]->connection, 0);
            }
        }
        Release(registrations, registrations.held.Expired(HeldClock::now()));
    }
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
            if (auto note = tidewire::DaemonLineNote(line)) {
                std::fprintf(stderr, "%s\n", note->c_str());
            }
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
    // Kept to the process's end: the root bus's thread may read it until then.
    auto* registrations = new Registrations(PeerRecords(std::chrono::seconds(options.keepSeconds),
                                                        tidewire::registry::kDefaultMaxDeparted));
    // The shared name first; then the departure notices on a connection of their own, which no
    // user can address (on the shared name without it); then each user's own name. A user whose
    // name could not be taken calls the shared name (logged).
    std::vector<std::unique_ptr<Served>> served;
    served.push_back(JoinShared(options.address, Served::Role::Shared, 0, *registrations));
    if (served.back() == nullptr) {
        return 1;
    }
    if (auto notices = JoinShared(options.address, Served::Role::Notices, 0, *registrations)) {
        served.push_back(std::move(notices));
    } else {
        Log(LogLevel::Warning,
            "registry: the departure notices come on the shared name, whose "
            "queue other users' messages can fill");
        if (!WatchDepartures(served[0]->connection)) {
            return 1;
        }
    }
    for (const uint32_t uid : options.userUids) {
        if (auto user = JoinShared(options.address, Served::Role::User, uid, *registrations)) {
            served.push_back(std::move(user));
        }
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
    ServeSharedBus(served, *registrations);
    for (const auto& one : served) {
        dbus_connection_close(one->connection);
        dbus_connection_unref(one->connection);
    }
    return 0;
}
