// bus: talks on the message bus of $ZEL_MACHINE_ROOT as an ordinary peer. See kUsage.
// A record line: {"name":..,"sender":..,"payload":..,"origin":..,"uid":..,"pid":..,
// "session":..,"replyRequested":..}. Standard output carries record lines only. Exit code: 0
// done, 1 failure, 2 usage.
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Tidewire.h"
#include "core/Bus.h"
#include "core/Connection.h"
#include "core/Stamp.h"
#include "core/Text.h"
#include "peers/core/BusPeer.h"
#include "zeltool/CodeText.h"
#include "zeltool/Conventions.h"
#include "zeltool/MachineRootCheck.h"

namespace {

// In milliseconds; used by request when --timeout is not given.
constexpr uint64_t kDefaultRequestTimeout = 30000;

// Printed for --help and after every usage error.
constexpr char kUsage[] =
    "usage: bus request <name> [<payload>] [--sender S] [--timeout MS]\n"
    "       bus publish <name> [<payload>] [--sender S] [--for MS] [--payload-size N]\n"
    "       bus watch [<name>...] [--pattern P]... [--count N] [--timeout MS]\n"
    "  request  sends a request and prints the reply as one record line; it waits --timeout\n"
    "           milliseconds for the reply (30000 by default) and fails without one\n"
    "  publish  sends a message; with --for, again and again for MS milliseconds (a flood, for\n"
    "           trying a receiver under load): it prints \"publishing\" as it starts,\n"
    "           then how many were sent\n"
    "  watch    prints one record line per message received on the names and the patterns\n"
    "           (whole-name regular expressions) until --count messages came (exit 0), the\n"
    "           --timeout ran out (exit 1 when a count was asked for, else 0), or SIGTERM or\n"
    "           SIGINT came (exit 0); it says on standard error when it is watching; it\n"
    "           ends with exit 1 and the reason once it lost the bus (a daemon stopped)\n"
    "  --sender S  the sender name the message carries (default: bus)\n"
    "  --payload-size N  publish, request: the payload is the given one followed by x up to N\n"
    "           characters (for trying a receiver with large messages)\n"
    "  --help this text; --version the tool's version record\n"
    "A record line is one JSON object: name, sender, payload, origin, uid, pid, session and\n"
    "replyRequested, the last five stamped by the bus. The bus is that of ZEL_MACHINE_ROOT.\n"
    "Exit code: 0 done, 1 failed (the reason on standard error), 2 usage.\n";

// Each of these takes the argument after it as its value; ParseOptions reads and checks those
// values itself.
constexpr zeltool::OptionSpec kOptions[] = {
    {.name = "--sender", .takesValue = true},  {.name = "--pattern", .takesValue = true},
    {.name = "--timeout", .takesValue = true}, {.name = "--count", .takesValue = true},
    {.name = "--for", .takesValue = true},     {.name = "--payload-size", .takesValue = true},
};

constexpr zeltool::ToolSpec kTool{.name = "bus", .usage = kUsage, .options = kOptions};

int Usage(const std::string& reason) {
    return zeltool::UsageError(kTool, reason);
}

int Fail(const std::string& message) {
    return zeltool::Fail(kTool.name, message);
}

// The bus status as a number with its text, taken from CodeText.
std::string StatusText(uint32_t status) {
    return "status " + zeltool::CodeText(zeltool::CodeKind::BusStatus, status);
}

// The socket of the bus address a file holds, as start-bus publishes it
// ("unix:path=<socket>,guid=..."); empty for an address of another kind or an unreadable file.
// The socket's folder is start-bus's choice: the address is the one place that names it.
std::string SocketOfAddress(const std::string& file) {
    // For "unix:path=/m/bus/s,guid=g" the socket is "/m/bus/s".
    constexpr std::string_view kPrefix = "unix:path=";
    std::ifstream in(file);
    std::string address;
    if (!std::getline(in, address) || address.rfind(kPrefix, 0) != 0) {
        return {};
    }
    // Without a ',', find gives npos, and substr takes the rest of the line.
    const std::string value = address.substr(kPrefix.size(), address.find(',') - kPrefix.size());
    // D-Bus escapes a byte outside its plain set as %XX.
    std::string path;
    for (size_t i = 0; i < value.size(); ++i) {
        unsigned byte = 0;
        // A '%' becomes one byte only when exactly two hex digits follow ("a%20b" gives "a b");
        // otherwise the '%' is kept as it is.
        if (value[i] == '%' && i + 2 < value.size() &&
            std::from_chars(value.data() + i + 1, value.data() + i + 3, byte, 16).ptr ==
                value.data() + i + 3) {
            path += static_cast<char>(byte);
            i += 2;
        } else {
            path += value[i];
        }
    }
    return path;
}

// Why this process could not join the machine's bus: the daemon's own refusal when it gave one
// (a limit reached), else as far as the bus folder tells: no bus runs, or this user is not one
// the bus lets in (its folder or socket is closed to the user, or the daemon refused the
// connection while its socket was open to it).
std::string WhyNoBus() {
    // A non-empty name marks a refusal recorded by the last failed open.
    if (const tidewire::DaemonRefusal& refusal = tidewire::LastDaemonRefusal();
        !refusal.name.empty()) {
        return "the bus daemon refused the connection: " + refusal.text + " (" + refusal.name + ")";
    }
    // Runs only after JoinBus's CheckMachineRoot passed, so the variable is set at this point.
    const std::string dir = std::string(std::getenv("ZEL_MACHINE_ROOT")) + "/bus";
    const passwd* user = ::getpwuid(::geteuid());
    // With no passwd entry, the numeric user id stands as the name.
    const std::string name = user != nullptr ? user->pw_name : std::to_string(::geteuid());
    const std::string notAllowed = "this user (" + name +
                                   ") may not join the bus: the bus lets in the users "
                                   "start-bus was given (start-bus start --user " +
                                   name + ")";
    // EACCES means the bus folder or its address file is closed to this user; any other failure,
    // such as a missing file, means no bus runs.
    if (::access((dir + "/address").c_str(), R_OK) != 0) {
        if (errno == EACCES) {
            return notAllowed;
        }
        return "no bus runs for this machine (start-bus status; start-bus start)";
    }
    const std::string socket = SocketOfAddress(dir + "/address");
    // An empty socket (an unreadable file or another kind of address) skips this check.
    if (!socket.empty() && ::access(socket.c_str(), W_OK) != 0) {
        return errno == EACCES ? notAllowed
                               : "the bus's socket is gone (start-bus status; start-bus start)";
    }
    // For a user other than root, the message also names the refusal by the daemon as a possible
    // cause, with the start-bus command to let the user in.
    if (::geteuid() != 0) {
        return "the bus daemon did not let this user in or did not answer (start-bus status; a "
               "user joins with start-bus start --user " +
               name + ")";
    }
    return "the bus daemon did not answer (start-bus status)";
}

// Joins the machine's bus; nothing (reported) when there is no machine or no bus.
std::unique_ptr<tidewire::Bus> JoinBus() {
    // Both failures are reported here, so callers only return kExitFailure.
    if (!zeltool::CheckMachineRoot(kTool.name)) {
        return nullptr;
    }
    auto bus = tidewire::Bus::Open();
    if (!bus) {
        Fail("cannot join the bus of this machine: " + WhyNoBus());
    }
    return bus;
}

// The parsed arguments after the verb; an unset optional means the option was not given.
struct Options {
    std::vector<std::string> words;  // the verb's names (and payload)
    std::vector<std::string> patterns;
    std::string sender = "bus";
    // Used by request (default kDefaultRequestTimeout) and by watch (no limit when unset).
    std::optional<uint64_t> timeout;
    std::optional<uint64_t> repeatFor;  // publish: milliseconds of repeating
    // watch only: the number of printed messages to wait for.
    std::optional<uint64_t> count;
    std::optional<uint64_t> payloadSize;  // publish: the payload padded with x to this length
};

bool ParseNumber(const char* text, uint64_t& value) {
    // The first character must be a digit, so "-1", "+1" and " 1" are rejected, though strtoull
    // would take them.
    if (text == nullptr || *text < '0' || *text > '9') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text, &end, 10);
    // ERANGE rejects an overflowing number, and a non-empty rest rejects text such as "10ms".
    return errno == 0 && *end == '\0';
}

std::optional<Options> ParseOptions(int argc, char** argv, std::string& error) {
    Options options;
    // Starts at 2, past the program name and the verb.
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        uint64_t number = 0;
        // Everything after "--" is a word, even text that starts with "--".
        if (arg == "--") {
            for (++i; i < argc; ++i) {
                options.words.push_back(argv[i]);
            }
            break;
        }
        // A known option with a missing or bad value falls through to the error branch: "--count
        // 0" gives "not a value --count takes: 0".
        if (arg == "--sender" && next != nullptr) {
            options.sender = next;
        } else if (arg == "--pattern" && next != nullptr) {
            options.patterns.push_back(next);
        } else if (arg == "--timeout" && ParseNumber(next, number)) {
            options.timeout = number;
        } else if (arg == "--for" && ParseNumber(next, number) && number > 0) {
            options.repeatFor = number;
        } else if (arg == "--count" && ParseNumber(next, number) && number > 0) {
            options.count = number;
        } else if (arg == "--payload-size" && ParseNumber(next, number) &&
                   number <= (uint64_t(64) << 20)) {
            // The limit is 64 << 20 = 67108864 characters.
            options.payloadSize = number;
        } else if (arg.starts_with("--")) {
            // Reached both for unknown "--" options and for known ones whose value failed its
            // check.
            error = next == nullptr ? arg + " needs a value"
                                    : "not a value " + arg + " takes: " + zeltool::Shortened(next);
            return std::nullopt;
        } else {
            options.words.push_back(arg);
            // Skips the ++i below, which is only for consuming an option's value.
            continue;
        }
        // Consumes the option's value, so that value is never read as a word.
        ++i;
    }
    return options;
}

std::optional<std::u16string> Utf16(const std::string& text) {
    return tidewire::Utf8ToUtf16(text);
}

// The name, sender and payload of a message to send, converted; false (reported) on bad text.
struct Outgoing {
    std::u16string name, sender, payload;
    // Starts as HeaderTemplate, with totalSize then set for these lengths.
    TidewireMessageHeader header{};
};

std::optional<Outgoing> MakeOutgoing(const Options& options, std::string& error) {
    if (options.words.empty()) {
        error = "no message name given";
        return std::nullopt;
    }
    if (options.words.size() > 2) {
        error = "a name and at most one payload: " + zeltool::Shortened(options.words[2]) +
                " is one too many";
        return std::nullopt;
    }
    // request and publish reject the options that only watch uses.
    if (!options.patterns.empty() || options.count) {
        error = "--pattern and --count are for watch";
        return std::nullopt;
    }
    auto name = Utf16(options.words[0]);
    auto sender = Utf16(options.sender);
    auto payload = Utf16(options.words.size() > 1 ? options.words[1] : std::string());
    if (!name || !sender || !payload) {
        error = "the name, sender and payload must be UTF-8 text";
        return std::nullopt;
    }
    if (name->empty()) {
        error = "the message name is empty";
        return std::nullopt;
    }
    // Padding counts UTF-16 code units: payload "ab" with --payload-size 5 gives "abxxx"; a longer
    // payload is left as it is.
    if (options.payloadSize && payload->size() < *options.payloadSize) {
        payload->resize(*options.payloadSize, u'x');
    }
    Outgoing out{*name, *sender, *payload, tidewire::HeaderTemplate()};
    // Computed after the padding, so the header matches the payload actually sent.
    out.header.totalSize = tidewire::TotalSize(name->size(), sender->size(), payload->size());
    return out;
}

// One request's outcome, settled by the reply callback.
struct PendingReply {
    std::mutex mutex;
    std::condition_variable settled;
    bool done = false;
    uint32_t status = 0;
    std::string line;

    // The record line is built before the lock is taken; done, status and line are then set
    // together under the mutex, so the waiter sees all three at once.
    static uint32_t Callback(void* context, uint64_t, const TidewireMessageHeader* header,
                             const char16_t* name, const char16_t* sender, const char16_t* payload,
                             uint32_t status) {
        auto* pending = static_cast<PendingReply*>(context);
        std::string line;
        // On any other status, or without a header, the line stays empty and the status carries
        // the reason.
        if (status == TIDEWIRE_STATUS_SUCCESS && header != nullptr) {
            line = sim::peers::RecordLine(sim::peers::ReceivedOf(*header, name, sender, payload));
        }
        std::lock_guard lock(pending->mutex);
        pending->done = true;
        pending->status = status;
        pending->line = line;
        pending->settled.notify_all();
        return 0;
    }
};

int Request(const Options& options) {
    // A timeout of 0 is rejected here; watch accepts one and stops at its first check.
    if (options.timeout && *options.timeout == 0) {
        return Usage("--timeout must be at least 1 ms");
    }
    if (options.repeatFor) {
        return Usage("--for is for publish");
    }
    std::string error;
    auto out = MakeOutgoing(options, error);
    if (!out) {
        return Usage(error);
    }
    auto bus = JoinBus();
    if (!bus) {
        return zeltool::kExitFailure;
    }
    // With no --timeout this is 30000 ms.
    const uint64_t timeout = options.timeout.value_or(kDefaultRequestTimeout);
    PendingReply pending;
    const uint32_t sent =
        bus->Request(1, &pending, &PendingReply::Callback, &out->header, out->name.c_str(),
                     out->sender.c_str(), out->payload.c_str(), timeout, false);
    if (sent != TIDEWIRE_STATUS_SUCCESS) {
        return Fail("cannot send " + options.words[0] + ": " + StatusText(sent));
    }
    {
        std::unique_lock lock(pending.mutex);
        // There is no deadline here: the wait ends only when Callback sets done, and a missing
        // reply shows up in the status checked below.
        pending.settled.wait(lock, [&] { return pending.done; });
    }
    bus->Close();
    if (pending.status == TIDEWIRE_STATUS_TIMEOUT) {
        return Fail("no reply to " + options.words[0] + " within " + std::to_string(timeout) +
                    " ms (" + StatusText(pending.status) + ")");
    }
    if (pending.status != TIDEWIRE_STATUS_SUCCESS) {
        return Fail("no reply to " + options.words[0] + " (" + StatusText(pending.status) + ")");
    }
    std::printf("%s\n", pending.line.c_str());
    return 0;
}

int Publish(const Options& options) {
    std::string error;
    auto out = MakeOutgoing(options, error);
    if (!out) {
        return Usage(error);
    }
    if (options.timeout) {
        return Usage("--timeout is for request and watch");
    }
    auto bus = JoinBus();
    if (!bus) {
        return zeltool::kExitFailure;
    }
    // Computed even without --for (0 ms); the loop condition then stops after the first send.
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(options.repeatFor.value_or(0));
    uint64_t sent = 0;
    uint32_t status = TIDEWIRE_STATUS_SUCCESS;
    if (options.repeatFor) {
        // Flushed, so a reader of the pipe sees the start before the flood.
        std::printf("publishing\n");
        std::fflush(stdout);
    }
    // At least one send is made; with --for, sending repeats until the deadline or the first
    // failed status, and only successful sends are counted.
    do {
        status = bus->Publish(&out->header, out->name.c_str(), out->sender.c_str(),
                              out->payload.c_str(), false);
        sent += status == TIDEWIRE_STATUS_SUCCESS ? 1 : 0;
    } while (status == TIDEWIRE_STATUS_SUCCESS && options.repeatFor &&
             std::chrono::steady_clock::now() < until);
    bus->Close();
    if (status != TIDEWIRE_STATUS_SUCCESS) {
        return Fail("cannot publish " + options.words[0] + ": " + StatusText(status));
    }
    if (options.repeatFor) {
        // The count is printed only with --for; a single publish prints nothing on success.
        std::printf("%llu\n", static_cast<unsigned long long>(sent));
    }
    return 0;
}

// What a watch has printed; messages that match two subscriptions are printed once.
struct Watch {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<uint64_t> seen;
    uint64_t printed = 0;

    static uint32_t OnMessage(void* context, const TidewireMessageHeader* header,
                              const char16_t* name, const char16_t* sender,
                              const char16_t* payload) {
        auto* watch = static_cast<Watch*>(context);
        const std::string line =
            sim::peers::RecordLine(sim::peers::ReceivedOf(*header, name, sender, payload)) + "\n";
        // The header is packed: copy the id out rather than bind a reference to the field.
        const uint64_t messageId = header->messageId;
        std::lock_guard lock(watch->mutex);
        // A message matching both a name and a pattern arrives once per subscription; its id lets
        // only the first copy through. The set keeps every id seen.
        if (!watch->seen.insert(messageId).second) {
            return 0;
        }
        // Writing and flushing under the lock keeps lines from callbacks running at the same time
        // from mixing.
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        ++watch->printed;
        // Wakes the wait loop so a reached --count ends the watch without waiting out the 100 ms.
        watch->changed.notify_all();
        return 0;
    }
};

// Set by the signal handler, read by the wait loop.
std::atomic<bool> stopAsked{false};

void OnStopSignal(int) {
    stopAsked = true;
}

int WatchMessages(const Options& options) {
    if (options.words.empty() && options.patterns.empty()) {
        return Usage("watch needs a name or a --pattern");
    }
    if (options.payloadSize) {
        return Usage("--payload-size is for publish and request");
    }
    if (options.repeatFor) {
        return Usage("--for is for publish");
    }
    auto bus = JoinBus();
    if (!bus) {
        return zeltool::kExitFailure;
    }
    Watch watch;
    // filter is true for patterns; a text that is not valid UTF-8, or a zero from Subscribe,
    // counts as failure.
    auto subscribe = [&](const std::string& text, bool filter) {
        auto converted = Utf16(text);
        return converted &&
               bus->Subscribe(&watch, &Watch::OnMessage, converted->c_str(), filter) != 0;
    };
    for (const auto& name : options.words) {
        if (!subscribe(name, false)) {
            return Fail("cannot watch " + name);
        }
    }
    for (const auto& pattern : options.patterns) {
        if (!subscribe(pattern, true)) {
            return Fail("cannot watch the pattern " + pattern);
        }
    }
    // Standard output is for record lines only; that the subscriptions stand goes to standard
    // error, where a caller waiting for it reads it.
    std::fprintf(stderr, "bus: watching\n");
    std::fflush(stderr);

    // Installed only after the subscriptions stand and "watching" has been printed; until then
    // SIGTERM and SIGINT have their default effect.
    struct sigaction action {};
    action.sa_handler = &OnStopSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    const auto start = std::chrono::steady_clock::now();
    bool complete = false;
    bool lost = false;
    {
        std::unique_lock lock(watch.mutex);
        // Signals cannot notify a condition variable, nor does a lost bus: look at both every
        // 100 ms.
        while (!stopAsked) {
            if (bus->Lost()) {
                lost = true;
                break;
            }
            // printed is read under the mutex that OnMessage holds while it counts.
            if (options.count && watch.printed >= *options.count) {
                complete = true;
                break;
            }
            // Measured from after the subscriptions and signal setup.
            if (options.timeout && std::chrono::steady_clock::now() - start >=
                                       std::chrono::milliseconds(*options.timeout)) {
                break;
            }
            // The timed wait lets a stop signal or a lost bus be seen within about 100 ms.
            watch.changed.wait_for(lock, std::chrono::milliseconds(100));
        }
    }
    if (lost) {
        // The reason is read before Close.
        const std::string reason = bus->LostReason();
        bus->Close();
        return Fail("stopped watching after " + std::to_string(watch.printed) +
                    " messages: this process lost the bus (" + reason + ")");
    }
    bus->Close();
    // Not complete and not lost means a stop signal or the timeout ended the loop; without a
    // signal the timeout must have been set, so dereferencing it is valid.
    if (options.count && !complete) {
        return Fail(std::to_string(watch.printed) + " of the " + std::to_string(*options.count) +
                    " messages asked for came" +
                    (stopAsked ? std::string(" before the watch was stopped")
                               : " within " + std::to_string(*options.timeout) + " ms"));
    }
    // Without --count, both the timeout and a stop signal end with 0.
    return 0;
}

int Run(int argc, char** argv) {
    // argc < 2 means no verb was given.
    if (argc < 2) {
        return Usage("no verb given");
    }
    const std::string verb = argv[1];
    if (verb != "request" && verb != "publish" && verb != "watch") {
        return Usage("unknown verb " + zeltool::Shortened(verb));
    }
    std::string error;
    // Options are parsed only once the verb is known, and their errors are usage errors.
    auto options = ParseOptions(argc, argv, error);
    if (!options) {
        return Usage(error);
    }
    if (verb == "request") {
        return Request(*options);
    }
    if (verb == "publish") {
        return Publish(*options);
    }
    // Only watch remains after the checks above.
    return WatchMessages(*options);
}

}  // namespace

// Main applies the shared conventions and catches exceptions around Run.
int main(int argc, char** argv) {
    return zeltool::Main(kTool, argc, argv, Run);
}
