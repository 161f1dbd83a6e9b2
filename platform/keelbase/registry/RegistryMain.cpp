// tidewire-registry: the bus's credentials registry (see core/Registry.h), which start-bus runs
// beside the machine's dbus-daemon.
//
//   tidewire-registry --address ADDRESS --pid-file PATH [--keep-seconds N]
//
// It takes the registry's bus name, then writes its pid to PATH (start-bus waits for that file),
// and serves until the daemon goes away.
#include <dbus/dbus.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/Connection.h"
#include "core/Log.h"
#include "core/Registry.h"
#include "core/Sessions.h"

namespace {

using tidewire::Log;
using tidewire::LogLevel;
using tidewire::registry::PeerRecords;

// Filled by ParseOptions; keepSeconds starts at the registry's default keep period and later
// becomes the std::chrono::seconds given to PeerRecords.
struct Options {
    std::string address;
    std::string pidFile;
    long keepSeconds = tidewire::registry::kDefaultKeep.count();
};

bool ParseOptions(int argc, char** argv, Options& options) {
    // Arguments are read as key/value pairs, so i steps by two and stops before a key that has no
    // value. Example: "prog --address A --pid-file P" has argc 5, and keys are read at 1 and 3.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const char* value = argv[i + 1];
        if (key == "--address") {
            options.address = value;
        } else if (key == "--pid-file") {
            options.pidFile = value;
        } else if (key == "--keep-seconds") {
            char* end = nullptr;
            options.keepSeconds = std::strtol(value, &end, 10);
            // Rejects an empty number, trailing characters such as "10s", and negative values;
            // zero is accepted.
            if (end == value || *end != '\0' || options.keepSeconds < 0) {
                return false;
            }
        } else {
            return false;
        }
    }
    // An odd argc means every key had its value, so a trailing lone key fails here; address and
    // pid file are required, keep seconds is optional.
    return argc % 2 == 1 && !options.address.empty() && !options.pidFile.empty();
}

// Takes over the caller's reference: the message is queued and then unreferenced. A null message,
// such as one from a failed allocation, sends nothing.
void Send(DBusConnection* connection, DBusMessage* message) {
    if (message != nullptr) {
        dbus_connection_send(connection, message, nullptr);
        dbus_message_unref(message);
    }
}

void SendError(DBusConnection* connection, DBusMessage* call, const char* name, const char* text) {
    Send(connection, dbus_message_new_error(call, name, text));
}

void OnRegister(DBusConnection* connection, DBusMessage* call, PeerRecords& records) {
    const char* sender = dbus_message_get_sender(call);
    // The record is built from what the daemon reports for the sender's name; Register reads no
    // arguments from the message.
    auto peer = sender != nullptr ? tidewire::DaemonCredentials(connection, sender) : std::nullopt;
    if (!peer) {
        SendError(connection, call, DBUS_ERROR_FAILED,
                  "the daemon has no credentials of the caller");
        return;
    }
    // The caller waits for the reply, so its process still runs: its session is its own.
    peer->sessionId = tidewire::SessionOfProcess(pid_t(peer->pid));
    // The method return goes out only after the record is added, so once the caller has its reply,
    // a Lookup of its name can find it.
    records.Add(*peer);
    Send(connection, dbus_message_new_method_return(call));
}

void OnLookup(DBusConnection* connection, DBusMessage* call, PeerRecords& records) {
    const char* name = nullptr;
    // Exactly one string argument is required; any other signature gets InvalidArgs.
    if (!dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
        SendError(connection, call, DBUS_ERROR_INVALID_ARGS, "Lookup takes one unique name");
        return;
    }
    auto peer = records.Find(name, PeerRecords::Clock::now());
    if (!peer) {
        SendError(connection, call, tidewire::registry::kUnknown, "no record of that connection");
        return;
    }
    DBusMessage* reply = dbus_message_new_method_return(call);
    // If the three uint32 values (uid, pid, session) cannot be appended, the reply is dropped and
    // Send sends nothing.
    if (reply != nullptr &&
        !dbus_message_append_args(reply, DBUS_TYPE_UINT32, &peer->uid, DBUS_TYPE_UINT32, &peer->pid,
                                  DBUS_TYPE_UINT32, &peer->sessionId, DBUS_TYPE_INVALID)) {
        dbus_message_unref(reply);
        reply = nullptr;
    }
    Send(connection, reply);
}

// Installed as a connection filter, so it sees each incoming message first; data is main's
// PeerRecords, which lives as long as the dispatch loop.
DBusHandlerResult OnMessage(DBusConnection* connection, DBusMessage* message, void* data) {
    auto& records = *static_cast<PeerRecords*>(data);
    if (dbus_message_is_signal(message, DBUS_INTERFACE_DBUS, "NameOwnerChanged")) {
        // Only the daemon's own notice counts: anyone could send a signal of that name here.
        const char* sender = dbus_message_get_sender(message);
        const char* name = nullptr;
        const char* oldOwner = nullptr;
        const char* newOwner = nullptr;
        // Only a unique name (one starting with ':') whose new owner is empty counts as a
        // departure. Example: name ":1.42", old ":1.42", new "" marks ":1.42" departed; a
        // well-known name that changes hands is ignored.
        if (sender != nullptr && std::strcmp(sender, DBUS_SERVICE_DBUS) == 0 &&
            dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING,
                                  &oldOwner, DBUS_TYPE_STRING, &newOwner, DBUS_TYPE_INVALID) &&
            name[0] == ':' && newOwner[0] == '\0') {
            records.Departed(name, PeerRecords::Clock::now());
        }
        // Every NameOwnerChanged is consumed, whether or not it counted.
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (dbus_message_is_method_call(message, tidewire::registry::kInterface,
                                    tidewire::registry::kRegister)) {
        OnRegister(connection, message, records);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (dbus_message_is_method_call(message, tidewire::registry::kInterface,
                                    tidewire::registry::kLookup)) {
        OnLookup(connection, message, records);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

bool WritePidFile(const std::string& path) {
    // The pid goes to a side file that is then renamed onto PATH, so start-bus, which waits for
    // PATH, never sees it half written.
    const std::string temporary = path + ".tmp";
    FILE* file = std::fopen(temporary.c_str(), "w");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fprintf(file, "%d\n", int(::getpid())) > 0;
    // fclose is checked because a buffered write can fail only when it is flushed; the rename runs
    // only if writing and closing both succeeded.
    return std::fclose(file) == 0 && written && std::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: tidewire-registry --address ADDRESS --pid-file PATH "
                     "[--keep-seconds N]\n");
        return 2;
    }
    DBusError error;
    dbus_error_init(&error);
    // This is a private connection, so main must close it itself before dropping its reference.
    DBusConnection* connection = dbus_connection_open_private(options.address.c_str(), &error);
    if (connection == nullptr || !dbus_bus_register(connection, &error)) {
        Log(LogLevel::Error, "registry: cannot connect to %s: %s", options.address.c_str(),
            error.message != nullptr ? error.message : "(none)");
        return 1;
    }
    // Without this, libdbus would exit the process when the daemon goes away; instead the dispatch
    // loop ends and main returns 0.
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    // DO_NOT_QUEUE makes the request fail at once when another process owns the name, instead of
    // waiting in the owner queue.
    const int owned = dbus_bus_request_name(connection, tidewire::registry::kName,
                                            DBUS_NAME_FLAG_DO_NOT_QUEUE, &error);
    if (owned != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        Log(LogLevel::Error, "registry: cannot own %s: %s", tidewire::registry::kName,
            error.message != nullptr ? error.message : "another process owns it");
        return 1;
    }
    // The match asks the daemon to route its NameOwnerChanged signals here; OnMessage still checks
    // the sender itself.
    dbus_bus_add_match(connection,
                       "type='signal',sender='" DBUS_SERVICE_DBUS
                       "',interface='" DBUS_INTERFACE_DBUS "',member='NameOwnerChanged'",
                       &error);
    if (dbus_error_is_set(&error)) {
        Log(LogLevel::Error, "registry: cannot watch connections: %s", error.message);
        return 1;
    }
    PeerRecords records(std::chrono::seconds(options.keepSeconds),
                        tidewire::registry::kDefaultMaxDeparted);
    if (!dbus_connection_add_filter(connection, &OnMessage, &records, nullptr)) {
        return 1;
    }
    // The pid file is written last, after the name is owned and the filter is installed, so by the
    // time start-bus sees it the registry already answers calls.
    if (!WritePidFile(options.pidFile)) {
        Log(LogLevel::Error, "registry: cannot write %s", options.pidFile.c_str());
        return 1;
    }
    // Blocks for traffic and dispatches it to OnMessage; returns false once the connection to the
    // daemon is closed.
    while (dbus_connection_read_write_dispatch(connection, -1)) {
    }
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
    return 0;
}
