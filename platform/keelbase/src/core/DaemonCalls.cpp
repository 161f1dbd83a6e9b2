// A connection's calls to the daemon and to the credentials registry, and whose thread reads
// their answers (see Connection.h).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

#include "core/Connection.h"
#include "core/DBusOwners.h"
#include "core/Log.h"
#include "core/Registry.h"

namespace tidewire {

namespace {

constexpr const char* kDaemonName = "org.freedesktop.DBus";
constexpr const char* kDaemonPath = "/org/freedesktop/DBus";
// How long a caller waiting for an answer lets the poller go without a round before it reads
// the answer itself (every thread of the connection's owner may be busy in callbacks).
constexpr auto kPollerPatience = std::chrono::seconds(1);
// How long a call the registry is not there for is tried again (it ended, and its supervisor
// starts it again at once).
constexpr auto kRegistryRestartPatience = std::chrono::milliseconds(2000);
// What libdbus says of a call that got no answer in time; an answer the poller did not bring in
// time is told the same way.
constexpr const char* kNoReplyText =
    "Did not receive a reply. Possible causes include: the remote application did not send a "
    "reply, the message bus security policy blocked the reply, the reply timeout expired, or the "
    "network connection was broken.";

// A method call with one string argument or none; null when out of memory.
DBusMessage* NewCall(const char* destination, const char* path, const char* interface,
                     const char* method, const char* argument) {
    MessageRef call(dbus_message_new_method_call(destination, path, interface, method));
    if (call.message == nullptr ||
        (argument != nullptr &&
         !dbus_message_append_args(call.message, DBUS_TYPE_STRING, &argument, DBUS_TYPE_INVALID))) {
        return nullptr;
    }
    DBusMessage* built = call.message;
    call.message = nullptr;
    return built;
}

// The daemon's record of a connection from its answer to GetConnectionCredentials (null: the
// call failed, the reason in error).
std::optional<PeerIdentity> CredentialsFromReply(DBusMessage* reply, const Error& error,
                                                 const std::string& uniqueName) {
    if (reply == nullptr) {
        // A connection that left is no fault of this process's, and anyone may send and leave
        // at any rate: its callers report what it costs (a dropped message, a refused call),
        // once a minute.
        Log(dbus_error_has_name(&error.error, DBUS_ERROR_NAME_HAS_NO_OWNER) ? LogLevel::Debug
                                                                            : LogLevel::Warning,
            "the daemon has no credentials of %s: %s", uniqueName.c_str(), error.text());
        return std::nullopt;
    }
    PeerIdentity peer;
    peer.uniqueName = uniqueName;
    bool haveUid = false;
    bool havePid = false;
    DBusMessageIter args;
    DBusMessageIter dict;
    if (!dbus_message_iter_init(reply, &args) ||
        dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_ARRAY) {
        return std::nullopt;
    }
    dbus_message_iter_recurse(&args, &dict);
    while (dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY) {
        DBusMessageIter entry;
        DBusMessageIter variant;
        dbus_message_iter_recurse(&dict, &entry);
        const char* key = nullptr;
        dbus_message_iter_get_basic(&entry, &key);
        dbus_message_iter_next(&entry);
        dbus_message_iter_recurse(&entry, &variant);
        if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_UINT32) {
            dbus_uint32_t value = 0;
            dbus_message_iter_get_basic(&variant, &value);
            if (std::strcmp(key, "UnixUserID") == 0) {
                peer.uid = value;
                haveUid = true;
            } else if (std::strcmp(key, "ProcessID") == 0) {
                peer.pid = value;
                havePid = true;
            }
        }
        dbus_message_iter_next(&dict);
    }
    if (!haveUid || !havePid) {
        Log(LogLevel::Warning, "the daemon gave no uid or pid for %s", uniqueName.c_str());
        return std::nullopt;
    }
    return peer;
}

// Whether a call to the registry failed for want of one on the bus (none, or it ended).
bool RegistryAway(const DBusError& error) {
    return dbus_error_has_name(&error, DBUS_ERROR_SERVICE_UNKNOWN) ||
           dbus_error_has_name(&error, DBUS_ERROR_NAME_HAS_NO_OWNER);
}

// The pending call's state as its notice sees it (owned by the pending call).
struct Waiting {
    std::mutex* mutex;
    std::condition_variable* changed;
    bool answered = false;  // under *mutex
};

}  // namespace

DBusMessage* Connection::Call(const char* destination, const char* path, const char* interface,
                              const char* method, const char* argument, DBusError* error) {
    MessageRef call(NewCall(destination, path, interface, method, argument));
    return CallBuilt(call.message, error);
}

DBusMessage* Connection::CallBuilt(DBusMessage* call, DBusError* error) {
    if (call == nullptr) {
        dbus_set_error_const(error, DBUS_ERROR_NO_MEMORY, "out of memory");
        return nullptr;
    }
    if (!polled_.load() || OnPoller()) {
        // Nobody else reads (yet), or this thread is the one that does.
        return dbus_connection_send_with_reply_and_block(connection_, call, daemonCallTimeoutMs_,
                                                         error);
    }
    DBusPendingCall* pending = nullptr;
    if (!dbus_connection_send_with_reply(connection_, call, &pending, daemonCallTimeoutMs_)) {
        dbus_set_error_const(error, DBUS_ERROR_NO_MEMORY, "out of memory");
        return nullptr;
    }
    if (pending == nullptr) {
        dbus_set_error_const(error, DBUS_ERROR_DISCONNECTED, "the bus connection is gone");
        return nullptr;
    }
    DBusMessage* reply = AwaitReply(pending, error);
    dbus_pending_call_unref(pending);
    return reply;
}

DBusMessage* Connection::AwaitReply(DBusPendingCall* pending, DBusError* error) {
    auto* waiting = new Waiting{&callsMutex_, &callsChanged_};
    const auto notice = [](DBusPendingCall*, void* data) {
        auto* state = static_cast<Waiting*>(data);
        {
            std::lock_guard lock(*state->mutex);
            state->answered = true;
        }
        state->changed->notify_all();
    };
    if (!dbus_pending_call_set_notify(pending, notice, waiting,
                                      [](void* data) { delete static_cast<Waiting*>(data); })) {
        delete waiting;
        dbus_pending_call_cancel(pending);
        dbus_set_error_const(error, DBUS_ERROR_NO_MEMORY, "out of memory");
        return nullptr;
    }
    // An answer dispatched before the notice was set is seen here; any later one by the notice.
    bool answered = dbus_pending_call_get_completed(pending);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(daemonCallTimeoutMs_);
    bool readHere = false;
    {
        std::unique_lock lock(callsMutex_);
        uint64_t rounds = pollRounds_.load();
        while (!answered && !waiting->answered && connected_.load() && !callsAbandoned_.load()) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                break;
            }
            const auto until = std::min(deadline, now + kPollerPatience);
            if (callsChanged_.wait_until(lock, until, [&] {
                    return waiting->answered || !connected_.load() || callsAbandoned_.load();
                })) {
                break;
            }
            if (pollRounds_.load() == rounds && until < deadline) {
                readHere = true;  // the poller made no round meanwhile
                break;
            }
            rounds = pollRounds_.load();
        }
    }
    if (readHere) {
        // Reads for itself, as libdbus's blocking call does, until the answer or the call's
        // own timeout.
        dbus_pending_call_block(pending);
    }
    if (!dbus_pending_call_get_completed(pending)) {
        dbus_pending_call_cancel(pending);
        if (connected_.load()) {
            dbus_set_error_const(error, DBUS_ERROR_NO_REPLY, kNoReplyText);
        } else {
            dbus_set_error_const(error, DBUS_ERROR_DISCONNECTED, "the bus connection is gone");
        }
        return nullptr;
    }
    DBusMessage* reply = dbus_pending_call_steal_reply(pending);
    if (reply != nullptr && dbus_set_error_from_message(error, reply)) {
        dbus_message_unref(reply);
        return nullptr;
    }
    if (reply == nullptr) {
        dbus_set_error_const(error, DBUS_ERROR_NO_REPLY, kNoReplyText);
    }
    return reply;
}

void Connection::NoteCallsChanged() {
    { std::lock_guard lock(callsMutex_); }
    callsChanged_.notify_all();
}

void Connection::AbandonCalls() {
    callsAbandoned_.store(true);
    NoteCallsChanged();
}

bool Connection::AddMatch(const std::string& rule) {
    Error error;
    MessageRef reply(
        Call(kDaemonName, kDaemonPath, kDaemonName, "AddMatch", rule.c_str(), &error.error));
    if (reply.message == nullptr) {
        Log(LogLevel::Error, "the daemon refused the match rule %s: %s", rule.c_str(),
            error.text());
        return false;
    }
    return true;
}

bool Connection::AddMatchNoWait(const std::string& rule) {
    MessageRef call(NewCall(kDaemonName, kDaemonPath, kDaemonName, "AddMatch", rule.c_str()));
    if (call.message == nullptr) {
        return false;
    }
    // Its answer is told apart before the serial is known to the poller: the serial is taken
    // first and the message sent with it.
    std::lock_guard lock(unansweredMutex_);
    dbus_uint32_t serial = 0;
    if (!dbus_connection_send(connection_, call.message, &serial)) {
        return false;
    }
    unansweredMatches_.insert(serial);
    return true;
}

bool Connection::RemoveMatch(const std::string& rule) {
    // Sent without asking for an answer: nothing waits for it, so a removal costs no time however
    // full another user keeps this connection's queue at the daemon (an answer queued behind a
    // flood there was dropped, and the caller waited out the daemon-call limit). A rule the daemon
    // keeps by any chance brings messages the handle passes over, until the connection closes.
    MessageRef call(NewCall(kDaemonName, kDaemonPath, kDaemonName, "RemoveMatch", rule.c_str()));
    if (call.message == nullptr) {
        Log(LogLevel::Warning, "cannot remove the match rule %s: out of memory", rule.c_str());
        return false;
    }
    dbus_message_set_no_reply(call.message, TRUE);
    if (!dbus_connection_send(connection_, call.message, nullptr)) {
        Log(LogLevel::Warning, "cannot remove the match rule %s: the connection is gone",
            rule.c_str());
        return false;
    }
    return true;
}

std::optional<PeerIdentity> DaemonCredentials(DBusConnection* connection,
                                              const std::string& uniqueName, int timeoutMs) {
    Error error;
    MessageRef call(NewCredentialsCall(uniqueName));
    MessageRef reply(call.message == nullptr
                         ? nullptr
                         : dbus_connection_send_with_reply_and_block(connection, call.message,
                                                                     timeoutMs, &error.error));
    return CredentialsFromReply(reply.message, error, uniqueName);
}

DBusMessage* NewCredentialsCall(const std::string& uniqueName) {
    return NewCall(kDaemonName, kDaemonPath, kDaemonName, "GetConnectionCredentials",
                   uniqueName.c_str());
}

std::optional<PeerIdentity> CredentialsFromAnswer(DBusMessage* answer,
                                                  const std::string& uniqueName) {
    Error error;
    if (answer == nullptr) {
        dbus_set_error_const(&error.error, DBUS_ERROR_NO_REPLY, kNoReplyText);
        return CredentialsFromReply(nullptr, error, uniqueName);
    }
    if (dbus_set_error_from_message(&error.error, answer)) {
        return CredentialsFromReply(nullptr, error, uniqueName);
    }
    return CredentialsFromReply(answer, error, uniqueName);
}

std::optional<PeerIdentity> Connection::QueryPeer(const std::string& uniqueName) {
    const char* name = uniqueName.c_str();
    Error error;
    MessageRef reply(Call(kDaemonName, kDaemonPath, kDaemonName, "GetConnectionCredentials", name,
                          &error.error));
    return CredentialsFromReply(reply.message, error, uniqueName);
}

std::chrono::milliseconds RegistryRetrySetting() {
    const char* text = std::getenv(kRegistryRetryVariable);
    if (text == nullptr || text[0] == '\0') {
        return kDefaultRegistryRetry;
    }
    // The same allow-list as the daemon-call limit's: milliseconds from 1 to INT_MAX.
    if (auto ms = DaemonCallTimeoutFromText(text)) {
        return std::chrono::milliseconds(*ms);
    }
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
        Log(LogLevel::Warning, "%s=\"%s\" is not a number of milliseconds from 1 to %d; using %lld",
            kRegistryRetryVariable, text, std::numeric_limits<int>::max(),
            static_cast<long long>(kDefaultRegistryRetry.count()));
    }
    return kDefaultRegistryRetry;
}

std::string Connection::RegistryName(bool ownNameAway) {
    // Root's own name too: no other user fills the queue root's registrations wait in. (On the
    // root bus, whose registry has no such name, a connection finds it away and calls kName.)
    return ownNameAway ? std::string(registry::kName) : registry::UserName(::geteuid());
}

DBusMessage* Connection::CallRegistry(const char* method, const char* argument,
                                      std::chrono::milliseconds retryFor, DBusError* error) {
    const auto ask = [&] {
        if (dbus_error_is_set(error)) {
            dbus_error_free(error);
        }
        const std::string own = RegistryName(false);
        if (own != registry::kName) {
            MessageRef call(
                NewCall(own.c_str(), registry::kPath, registry::kInterface, method, argument));
            if (call.message != nullptr) {
                // Not started when nobody owns it: the daemon says so at once.
                dbus_message_set_auto_start(call.message, FALSE);
            }
            DBusMessage* reply = CallBuilt(call.message, error);
            // Only these answers mean the bus serves this user on the shared name alone (or its
            // euid is no longer the connection's); any other, the registry's own answer among
            // them, is the call's.
            const bool away =
                reply == nullptr &&
                (RegistryAway(*error) || dbus_error_has_name(error, DBUS_ERROR_ACCESS_DENIED));
            ownNameAway_.store(away);
            if (!away) {
                return reply;
            }
            Log(LogLevel::Debug, "the registry has no name %s here (%s); calling %s", own.c_str(),
                error->message != nullptr ? error->message : "(none)", registry::kName);
            dbus_error_free(error);
        }
        return Call(registry::kName, registry::kPath, registry::kInterface, method, argument,
                    error);
    };
    const auto queueFull = [&](DBusMessage* answer) {
        return answer == nullptr && dbus_error_has_name(error, DBUS_ERROR_LIMITS_EXCEEDED);
    };
    // Another user's messages to the registry's shared name can fill its queue at the daemon,
    // which then refuses every call there until the registry has read them: tried again for a
    // while.
    constexpr auto kFirstWait = std::chrono::milliseconds(50);
    const auto until = std::chrono::steady_clock::now() + retryFor;
    DBusMessage* answer = ask();
    for (auto wait = kFirstWait;
         queueFull(answer) && std::chrono::steady_clock::now() + wait < until;
         wait = std::min(wait * 2, std::chrono::milliseconds(1000))) {
        if (wait == kFirstWait) {
            Log(LogLevel::Warning,
                "the credentials registry's queue at the daemon is full (%s); calling %s again "
                "for %lld ms at most",
                error->message != nullptr ? error->message : "(none)", method,
                static_cast<long long>(retryFor.count()));
        }
        std::this_thread::sleep_for(wait);
        answer = ask();
    }
    if (queueFull(answer)) {
        Log(LogLevel::Error,
            "the credentials registry's queue at the daemon stayed full for %lld ms (%s): %s "
            "was not answered",
            static_cast<long long>(retryFor.count()),
            error->message != nullptr ? error->message : "(none)", method);
    }
    return answer;
}

bool Connection::Register() {
    // Tried again for a while (CallRegistry), so a handle opened while another user fills the
    // registry's shared queue is still recorded (and announced to a root handle expecting its
    // user) before it sends anything.
    Error error;
    DBusMessage* answer =
        CallRegistry(registry::kRegister, nullptr, RegistryRetrySetting(), &error.error);
    MessageRef reply(answer);
    // A bus without a registry has no table of subscriptions either (see DeclareInterest); one
    // whose registry was not there at this moment had it end, and the table is marked lost.
    noRegistry_.store(reply.message == nullptr && RegistryAway(error.error));
    if (reply.message == nullptr && dbus_error_has_name(&error.error, DBUS_ERROR_LIMITS_EXCEEDED)) {
        return false;  // logged: this connection is not recorded there
    }
    if (reply.message == nullptr) {
        // Without the registry, messages still carry true stamps; only a sender that leaves
        // the bus before a receiver first looked it up cannot be stamped any more. The registry
        // also reports the messages the daemon drops for a full queue: while it is away, those
        // reports wait (start-bus starts it again) or, when it is gone for good, are lost.
        static std::atomic<bool> warned{false};
        if (!warned.exchange(true)) {
            Log(LogLevel::Warning,
                "the bus has no credentials registry (%s); messages of senders that exit at once "
                "may be dropped, and messages the daemon drops for a full queue are not reported "
                "while it is away",
                error.text());
        }
        return false;
    }
    return true;
}

bool Connection::DeclareInterest(const std::string& name) {
    if (noRegistry_.load()) {
        return true;  // nothing leaves a copy out
    }
    // A registry that ended is started again at once; one that ended mid-call leaves it
    // unanswered. Either is asked again for a while.
    const auto until = std::chrono::steady_clock::now() + kRegistryRestartPatience;
    Error error;
    DBusMessage* answer =
        CallRegistry(registry::kInterest, name.c_str(), RegistryRetrySetting(), &error.error);
    while (answer == nullptr &&
           (RegistryAway(error.error) || dbus_error_has_name(&error.error, DBUS_ERROR_NO_REPLY)) &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        answer =
            CallRegistry(registry::kInterest, name.c_str(), RegistryRetrySetting(), &error.error);
    }
    MessageRef reply(answer);
    if (reply.message != nullptr) {
        return true;
    }
    if (RegistryAway(error.error)) {
        // Its supervisor marked the table as it ended: root's processes send every copy.
        Log(LogLevel::Warning,
            "the credentials registry is gone (%s): root's copies come to every subscriber",
            error.text());
        return true;
    }
    Log(LogLevel::Error,
        "the credentials registry did not count a subscription to \"%s\" (%s): refused, since "
        "root's processes could leave their copies of it out",
        name.c_str(), error.text());
    return false;
}

void Connection::WithdrawInterest(const std::string& name) {
    if (noRegistry_.load()) {
        return;
    }
    // To the name the last call to the registry found serving this user.
    const std::string registryName = RegistryName(ownNameAway_.load());
    MessageRef call(NewCall(registryName.c_str(), registry::kPath, registry::kInterface,
                            registry::kNoInterest, name.c_str()));
    if (call.message != nullptr) {
        dbus_message_set_no_reply(call.message, TRUE);
        Send(call.message);
    }
}

std::optional<PeerIdentity> Connection::RegistryRecord(const std::string& uniqueName,
                                                       const char* registryName, bool* answered) {
    const char* name = uniqueName.c_str();
    Error error;
    // A look-up is not tried again: the receiver asks the daemon instead (see Bus::LookupPeer).
    MessageRef reply(
        std::strcmp(registryName, registry::kName) == 0
            ? CallRegistry(registry::kLookup, name, std::chrono::milliseconds(0), &error.error)
            : Call(registryName, registry::kPath, registry::kInterface, registry::kLookup, name,
                   &error.error));
    if (answered != nullptr) {
        *answered =
            reply.message != nullptr || dbus_error_has_name(&error.error, registry::kUnknown);
    }
    if (reply.message == nullptr) {
        Log(LogLevel::Debug, "the registry has no record of %s: %s", name, error.text());
        return std::nullopt;
    }
    PeerIdentity peer;
    peer.uniqueName = uniqueName;
    if (!dbus_message_get_args(reply.message, &error.error, DBUS_TYPE_UINT32, &peer.uid,
                               DBUS_TYPE_UINT32, &peer.pid, DBUS_TYPE_UINT32, &peer.sessionId,
                               DBUS_TYPE_INVALID)) {
        Log(LogLevel::Warning, "the registry gave a malformed record of %s: %s", name,
            error.text());
        return std::nullopt;
    }
    return peer;
}

}  // namespace tidewire
