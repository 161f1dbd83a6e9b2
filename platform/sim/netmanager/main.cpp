// zel-netmanager-sim --bus ADDRESS [--connectivity N] [--state N]
//
// Owns org.freedesktop.NetworkManager on the bus at ADDRESS and answers
// org.freedesktop.DBus.Properties.Get for "Connectivity" (default 4: full) and "State" (default
// 70: connected globally); any other property is an UnknownProperty error. Prints "ready" once the
// name is owned. Each line on standard input changes the answers:
//   connectivity N | connectivity none|portal|limited|full|unknown
//   state N
//   hide            (forget the properties: every Get fails)
//   show            (answer them again)
// and is acknowledged with "ok" (or "error: ..."). The end of input stops the simulator.
#include <dbus/dbus.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "zeltool/Conventions.h"
#include "zeltool/ProgramFiles.h"

namespace {

// Both the bus name requested and the interface name Get must be asked about.
constexpr char kName[] = "org.freedesktop.NetworkManager";

// Shared by the serving thread, through Handle, and the main thread, through Apply; the mutex
// guards all three fields.
struct Answers {
    std::mutex lock;
    uint32_t connectivity = 4;
    uint32_t state = 70;
    bool hidden = false;
};

Answers g_answers;

// Installed as a connection filter; every message except Properties.Get is passed on to libdbus's
// default handling.
DBusHandlerResult Handle(DBusConnection* bus, DBusMessage* message, void*) {
    if (!dbus_message_is_method_call(message, "org.freedesktop.DBus.Properties", "Get")) {
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    const char* interface = nullptr;
    const char* name = nullptr;
    // If the arguments do not parse, both pointers stay null and the caller gets the
    // UnknownProperty error; the object path is not checked.
    dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name,
                          DBUS_TYPE_INVALID);
    bool known = false;
    dbus_uint32_t value = 0;
    {
        std::lock_guard guard(g_answers.lock);
        if (!g_answers.hidden && name != nullptr && interface != nullptr &&
            std::strcmp(interface, kName) == 0) {
            if (std::strcmp(name, "Connectivity") == 0) {
                known = true;
                value = g_answers.connectivity;
            } else if (std::strcmp(name, "State") == 0) {
                known = true;
                value = g_answers.state;
            }
        }
    }
    DBusMessage* reply = nullptr;
    if (!known) {
        reply = dbus_message_new_error(message, DBUS_ERROR_UNKNOWN_PROPERTY, "no such property");
    } else {
        reply = dbus_message_new_method_return(message);
        if (reply != nullptr) {
            DBusMessageIter iter;
            DBusMessageIter variant;
            dbus_message_iter_init_append(reply, &iter);
            // Get returns a variant, so the value goes inside one with signature "u".
            dbus_message_iter_open_container(&iter, DBUS_TYPE_VARIANT, "u", &variant);
            dbus_message_iter_append_basic(&variant, DBUS_TYPE_UINT32, &value);
            dbus_message_iter_close_container(&iter, &variant);
        }
    }
    if (reply != nullptr) {
        dbus_connection_send(bus, reply, nullptr);
        dbus_message_unref(reply);
    }
    // Marked handled even when no reply could be built, so nothing else answers the call.
    return DBUS_HANDLER_RESULT_HANDLED;
}

// Nine digits at most keeps the value at or below 999999999, which fits uint32 and cannot make
// stoul throw; "70" gives 70, while "", "-1", "1e3" and "4294967295" are rejected.
bool ParseNumber(const std::string& text, uint32_t& out) {
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    out = static_cast<uint32_t>(std::stoul(text));
    return true;
}

// One command line; the reply to print.
std::string Apply(const std::string& line) {
    // Splits at the first space: "state 70" gives verb "state" and argument "70"; with no space
    // the argument is empty.
    const auto blank = line.find(' ');
    const std::string verb = line.substr(0, blank);
    const std::string argument =
        blank == std::string::npos ? std::string() : line.substr(blank + 1);
    // Held for the whole command, so Handle never sees a half-applied change.
    std::lock_guard guard(g_answers.lock);
    if (verb == "hide" || verb == "show") {
        // Any argument after hide or show is ignored.
        g_answers.hidden = verb == "hide";
        return "ok";
    }
    if (verb == "connectivity") {
        static const std::map<std::string, uint32_t> kNames = {
            {"unknown", 0}, {"none", 1}, {"portal", 2}, {"limited", 3}, {"full", 4}};
        const auto named = kNames.find(argument);
        uint32_t value = 0;
        if (named != kNames.end()) {
            value = named->second;
        } else if (!ParseNumber(argument, value)) {
            return "error: connectivity needs a number or none|portal|limited|full|unknown";
        }
        g_answers.connectivity = value;
        return "ok";
    }
    if (verb == "state") {
        uint32_t value = 0;
        if (!ParseNumber(argument, value)) {
            return "error: state needs a number";
        }
        g_answers.state = value;
        return "ok";
    }
    return "error: unknown command";
}

constexpr char kUsage[] =
    "usage: zel-netmanager-sim --bus ADDRESS [--connectivity N] [--state N]\n"
    "  Owns org.freedesktop.NetworkManager on the bus at ADDRESS and answers its Connectivity\n"
    "  (default 4: full) and State (default 70: connected globally) properties. Prints\n"
    "  \"ready\" once the name is owned; each input line changes the answers:\n"
    "    connectivity N|none|portal|limited|full|unknown, state N, hide, show\n"
    "  and is answered \"ok\" or \"error: ...\". The end of the input stops it.\n"
    "  --help this text; --version the program's version record\n"
    "Exit code: 0 done, 1 failed (the reason on standard error), 2 usage.\n";

// Every option takes a value.
constexpr zeltool::OptionSpec kOptions[] = {
    {.name = "--bus", .takesValue = true},
    {.name = "--connectivity", .takesValue = true},
    {.name = "--state", .takesValue = true},
};

constexpr zeltool::ToolSpec kTool{
    .name = "zel-netmanager-sim", .usage = kUsage, .options = kOptions};

}  // namespace

int main(int argc, char** argv) {
    zeltool::SetProgramFileMask();
    if (auto exit = zeltool::HandleConventions(kTool, argc, argv)) {
        return *exit;
    }
    std::string address;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!arg.starts_with("--")) {
            // Any bare word is a usage error; only --bus, --connectivity and --state are handled
            // below.
            return zeltool::UsageError(kTool, "options only, not " + zeltool::Shortened(arg));
        }
        const std::string value = argv[++i];  // the conventions saw each option's value
        if (arg == "--bus") {
            address = value;
        } else if (const std::string answer = Apply(arg.substr(2) + " " + value); answer != "ok") {
            return zeltool::UsageError(kTool, arg + ": " + answer);
        }
    }
    if (address.empty()) {
        return zeltool::UsageError(kTool, "--bus is required");
    }
    DBusError error;
    dbus_error_init(&error);
    // A private connection needs dbus_bus_register before names can be requested.
    DBusConnection* bus = dbus_connection_open_private(address.c_str(), &error);
    if (bus == nullptr || !dbus_bus_register(bus, &error)) {
        std::fprintf(stderr, "zel-netmanager-sim: cannot reach the bus: %s\n",
                     error.message != nullptr ? error.message : "unknown error");
        dbus_error_free(&error);
        return 1;
    }
    // Without this, a lost bus connection would end the whole process.
    dbus_connection_set_exit_on_disconnect(bus, FALSE);
    // DO_NOT_QUEUE fails at once when the name is taken instead of waiting in the queue for it.
    const int owned = dbus_bus_request_name(bus, kName, DBUS_NAME_FLAG_DO_NOT_QUEUE, &error);
    if (owned != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        std::fprintf(stderr, "zel-netmanager-sim: cannot own %s: %s\n", kName,
                     error.message != nullptr ? error.message : "name taken");
        dbus_error_free(&error);
        dbus_connection_close(bus);
        dbus_connection_unref(bus);
        return 1;
    }
    // The filter is installed before the serving thread starts, so no incoming call is dispatched
    // without it.
    dbus_connection_add_filter(bus, &Handle, nullptr, nullptr);

    std::atomic<bool> stop{false};
    std::thread serving([&] {
        // The 50 ms timeout bounds how long the loop waits before it checks stop again; it also
        // ends when the connection is lost.
        while (!stop.load() && dbus_connection_read_write_dispatch(bus, 50)) {
        }
    });
    // Printed only once the name is owned and the filter installed, so a test can call Get right
    // after reading it.
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        // A trailing carriage return is dropped, so CRLF input works; empty lines get no reply.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty()) {
            std::cout << Apply(line) << std::endl;
        }
    }
    // The thread is joined before the connection is closed, so it never uses a closed connection.
    stop.store(true);
    serving.join();
    dbus_connection_close(bus);
    dbus_connection_unref(bus);
    return 0;
}
