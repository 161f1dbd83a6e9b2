// Request/reply round trips between two processes over one machine's bus daemon: through the
// Tidewire table (request, a subscriber's reply and its non-reply copy, as the system does it)
// and, side by side in the same run, as a plain D-Bus method call. Prints round trips per
// second and the latency median and 99th percentile of each.
//
//   tidewire-bench [round trips per kind, default 5000] [plain|tidewire]
// A kind given as the second argument runs alone (for profiling one of them).
#include <dbus/dbus.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Tidewire.h"
#include "core/ReplyConvention.h"
#include "core/Stamp.h"

// The spawned start-bus gets this process's environment, including ZEL_MACHINE_ROOT once main has
// set it.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
// The same text as kPayload16, so both kinds of round trip carry a payload of equal content.
constexpr const char* kPayload8 =
    "{\"applicationId\":\"bench\",\"messageId\":\"0123456789abcdef\",\"category\":\"tips\"}";
constexpr const char16_t* kPayload16 =
    u"{\"applicationId\":\"bench\",\"messageId\":\"0123456789abcdef\",\"category\":\"tips\"}";

// Runs start-bus with the command and --root, waits for it and returns its exit status; -1 when it
// could not be spawned or did not exit normally, when killed by a signal, say.
int RunStartBus(const char* command, const std::string& root) {
    const char* argv[] = {TIDEWIRE_START_BUS, command, "--root", root.c_str(), nullptr};
    // Its address= and pid= lines are of no interest here.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Loads the Tidewire library and asks its CreateObject for the function table; null if either step
// fails, with a message only when dlopen fails. The handle is never closed, so the table stays
// valid for the whole run.
const TidewireFunctionTable* BindLibrary() {
    void* library = dlopen(ZEL_PATH_Tidewire, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", ZEL_PATH_Tidewire, dlerror());
        return nullptr;
    }
    auto create = reinterpret_cast<void* (*)(uint32_t)>(dlsym(library, "CreateObject"));
    return create == nullptr ? nullptr : static_cast<const TidewireFunctionTable*>(create(2001000));
}

// A private connection registered with the bus, so it has a unique name of its own; libdbus is
// told not to end the process when the bus disconnects.
DBusConnection* OpenPlain(const std::string& address) {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = dbus_connection_open_private(address.c_str(), &error);
    if (connection == nullptr || !dbus_bus_register(connection, &error)) {
        std::fprintf(stderr, "plain D-Bus connection failed: %s\n", error.message);
        dbus_error_free(&error);
        return nullptr;
    }
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    return connection;
}

// --- the answering process ---

struct Server {
    const TidewireFunctionTable* table;
    TidewireHandle bus;
};

// Answers each bench.ping with a bench.pong reply and its copy, echoing the request's payload, and
// returns PublishReplyAndCopy's result.
uint32_t OnPing(void* context, const TidewireMessageHeader* request, const char16_t*,
                const char16_t*, const char16_t* payload) {
    auto* server = static_cast<Server*>(context);
    return tidewire::PublishReplyAndCopy(server->table, server->bus, *request, u"bench.pong",
                                         u"bench", payload);
}

// Echoes the string argument back as the method return; when the arguments do not parse, text
// stays empty and an empty string goes back.
DBusHandlerResult OnPlainCall(DBusConnection* connection, DBusMessage* message, void*) {
    if (!dbus_message_is_method_call(message, "org.zel.Bench", "Ping")) {
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    const char* text = "";
    dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
    DBusMessage* reply = dbus_message_new_method_return(message);
    dbus_message_append_args(reply, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
    dbus_connection_send(connection, reply, nullptr);
    dbus_message_unref(reply);
    return DBUS_HANDLER_RESULT_HANDLED;
}

// Serves both kinds in the child: Tidewire requests through the subscription, plain calls on a
// dispatch thread. Exit code 1 when Tidewire cannot open or subscribe (a subscribe result of 0
// counts as failure), 2 when the plain connection fails.
int RunServer(const TidewireFunctionTable* table, const std::string& address, int toClient,
              int fromClient) {
    Server server{table, nullptr};
    if (table->open(&server.bus) != 0 ||
        table->subscribe(server.bus, &server, &OnPing, u"bench.ping") == 0) {
        return 1;
    }
    DBusConnection* plain = OpenPlain(address);
    if (plain == nullptr) {
        return 2;
    }
    static const DBusObjectPathVTable vtable = {nullptr, &OnPlainCall, nullptr,
                                                nullptr, nullptr,      nullptr};
    dbus_connection_register_object_path(plain, "/org/zel/Bench", &vtable, nullptr);
    std::atomic<bool> stop{false};
    // The 100 ms timeout lets the thread see stop within about that long after the client is done.
    std::thread loop([&] {
        while (!stop && dbus_connection_read_write_dispatch(plain, 100)) {
        }
    });
    const std::string name = dbus_bus_get_unique_name(plain);
    // The name goes out with its terminating NUL, which ends the client's byte-by-byte read.
    [[maybe_unused]] auto written = write(toClient, name.c_str(), name.size() + 1);
    char byte = 0;
    [[maybe_unused]] auto got = read(fromClient, &byte, 1);  // until the client is done
    stop = true;
    loop.join();
    dbus_connection_close(plain);
    dbus_connection_unref(plain);
    table->close(server.bus);
    return 0;
}

// --- the asking process ---

struct Figures {
    double perSecond;
    double medianUs;
    double p99Us;
};

// The rate is the sample count over the measured time; the median and the 99th percentile are read
// from the sorted latencies by index: with 5000 samples, indexes 2500 and 4950.
Figures Summarise(std::vector<double> latenciesUs, double totalSeconds) {
    std::sort(latenciesUs.begin(), latenciesUs.end());
    const size_t n = latenciesUs.size();
    return {double(n) / totalSeconds, latenciesUs[n / 2],
            latenciesUs[std::min(n - 1, (n * 99) / 100)]};
}

// Latencies and time spent of one kind of round trip.
struct Samples {
    std::vector<double> latenciesUs;
    double seconds = 0;
    bool failed = false;
};

// Times the round trips one by one. It stops at the first failure, whose latency is still
// recorded; once failed is set, later batches into the same Samples record nothing. seconds adds
// up across batches, so the rate covers all of them.
template <typename Fn>
void MeasureBatch(int count, Samples& samples, Fn&& roundTrip) {
    const auto start = Clock::now();
    for (int i = 0; i < count && !samples.failed; ++i) {
        const auto before = Clock::now();
        samples.failed = !roundTrip();
        samples.latenciesUs.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - before).count());
    }
    samples.seconds += std::chrono::duration<double>(Clock::now() - start).count();
}

// Shared by the request loop and the reply callback: settled counts the replies so far and status
// keeps the last one's, both under mutex.
struct Waiter {
    std::mutex mutex;
    std::condition_variable done;
    uint64_t settled = 0;
    uint32_t status = 0;
};

uint32_t OnReply(void* context, uint64_t, const TidewireMessageHeader*, const char16_t*,
                 const char16_t*, const char16_t*, uint32_t status) {
    auto* waiter = static_cast<Waiter*>(context);
    {
        std::lock_guard lock(waiter->mutex);
        ++waiter->settled;
        waiter->status = status;
    }
    waiter->done.notify_one();
    return 0;
}

void Print(const char* kind, const Figures& f) {
    std::printf("%-26s %12.0f %12.1f %12.1f\n", kind, f.perSecond, f.medianUs, f.p99Us);
}

}  // namespace

int main(int argc, char** argv) {
    // A count below 100, or text that atoi reads as 0, becomes 100: "50" gives 100 round trips per
    // kind. A second argument of plain or tidewire leaves out the other kind; any other value runs
    // both.
    const int count = argc > 1 ? std::max(100, std::atoi(argv[1])) : 5000;
    const std::string only = argc > 2 ? argv[2] : "";
    const bool runPlain = only != "tidewire";
    const bool runBus = only != "plain";
    char templ[] = "/tmp/zel-bench-XXXXXX";
    if (mkdtemp(templ) == nullptr) {
        return 1;
    }
    const std::string root = templ;
    // Set before the bus starts and before the fork, so start-bus and the server process inherit
    // it.
    setenv("ZEL_MACHINE_ROOT", root.c_str(), 1);
    if (RunStartBus("start", root) != 0) {
        return 1;
    }
    std::string address;
    {
        FILE* file = std::fopen((root + "/bus/address").c_str(), "r");
        char line[512] = {};
        if (file != nullptr && std::fgets(line, sizeof(line), file) != nullptr) {
            address = line;
            // Strips the trailing CR and LF; a missing or empty file leaves address empty, which
            // ends the run below once the bus is stopped.
            address.erase(address.find_last_not_of("\r\n") + 1);
        }
        if (file != nullptr) {
            std::fclose(file);
        }
    }
    const TidewireFunctionTable* table = BindLibrary();
    int toClient[2], fromClient[2];
    if (table == nullptr || address.empty() || pipe(toClient) != 0 || pipe(fromClient) != 0) {
        RunStartBus("stop", root);
        return 1;
    }
    // The child serves and exits with RunServer's code; _exit skips atexit handlers and stream
    // flushes in the child.
    const pid_t server = fork();
    if (server == 0) {
        _exit(RunServer(table, address, toClient[1], fromClient[0]));
    }
    // Reads the server's unique name byte by byte up to its NUL, at most 63 bytes; the zeroed
    // buffer keeps it terminated.
    char name[64] = {};
    for (size_t i = 0; i + 1 < sizeof(name); ++i) {
        if (read(toClient[0], &name[i], 1) != 1 || name[i] == '\0') {
            break;
        }
    }

    DBusConnection* plain = OpenPlain(address);
    TidewireHandle bus = nullptr;
    int rc = 1;
    if (plain != nullptr && table->open(&bus) == 0) {
        auto plainRoundTrip = [&] {
            DBusMessage* call =
                dbus_message_new_method_call(name, "/org/zel/Bench", "org.zel.Bench", "Ping");
            const char* text = kPayload8;
            dbus_message_append_args(call, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
            DBusMessage* reply =
                dbus_connection_send_with_reply_and_block(plain, call, 5000, nullptr);
            dbus_message_unref(call);
            if (reply == nullptr) {
                return false;
            }
            dbus_message_unref(reply);
            return true;
        };
        Waiter waiter;
        uint64_t index = 0;
        // The target is taken before the request is sent, so a reply that arrives before the wait
        // begins still ends it; each request gets the next index.
        auto busRoundTrip = [&] {
            TidewireMessageHeader header = tidewire::HeaderTemplate();
            std::unique_lock lock(waiter.mutex);
            const uint64_t target = waiter.settled + 1;
            lock.unlock();
            if (table->request(bus, ++index, &waiter, &OnReply, &header, u"bench.ping", u"bench",
                               kPayload16, 5000) != 0) {
                return false;
            }
            lock.lock();
            waiter.done.wait(lock, [&] { return waiter.settled >= target; });
            return waiter.status == 0;
        };
        // Warm up, then alternate short batches of the two kinds, so that a change in the
        // machine's load during the run affects both alike.
        Samples warmPlain, warmBus, plainSamples, busSamples;
        auto batch = [&](int n, Samples& plainInto, Samples& busInto) {
            if (runPlain) {
                MeasureBatch(n, plainInto, plainRoundTrip);
            }
            if (runBus) {
                MeasureBatch(n, busInto, busRoundTrip);
            }
        };
        // Warm-up samples are never summarised; their failures are reported but do not set the
        // exit code.
        batch(200, warmPlain, warmBus);
        constexpr int kBatch = 250;
        // Batches of 250 until count is reached; with 5100 the last batch holds 100.
        for (int done = 0; done < count; done += kBatch) {
            batch(std::min(kBatch, count - done), plainSamples, busSamples);
        }
        if (plainSamples.failed || busSamples.failed || warmPlain.failed || warmBus.failed) {
            std::fprintf(stderr, "a round trip failed\n");
        }
        std::printf(
            "%d round trips each (alternating batches of %d), two processes, one "
            "dbus-daemon\n",
            count, kBatch);
        std::printf("%-26s %12s %12s %12s\n", "", "round trips/s", "median us", "p99 us");
        const Figures plainFigures =
            runPlain ? Summarise(std::move(plainSamples.latenciesUs), plainSamples.seconds)
                     : Figures{};
        const Figures busFigures =
            runBus ? Summarise(std::move(busSamples.latenciesUs), busSamples.seconds) : Figures{};
        if (runPlain) {
            Print("plain D-Bus method call", plainFigures);
        }
        if (runBus) {
            Print("Tidewire request/reply", busFigures);
        }
        // The ratio is printed only when both kinds ran and the plain rate is non-zero, so it
        // never divides by zero.
        if (runPlain && runBus && plainFigures.perSecond > 0) {
            std::printf("Tidewire / plain D-Bus rate: %.2f\n",
                        busFigures.perSecond / plainFigures.perSecond);
        }
        rc = plainSamples.failed || busSamples.failed ? 1 : 0;
    }
    if (bus != nullptr) {
        table->close(bus);
    }
    if (plain != nullptr) {
        dbus_connection_close(plain);
        dbus_connection_unref(plain);
    }
    // The byte ends the server's blocking read, so it closes its connections and exits; the bus is
    // stopped only after that, and the temporary root is removed last.
    [[maybe_unused]] auto written = write(fromClient[1], "x", 1);
    waitpid(server, nullptr, 0);
    RunStartBus("stop", root);
    std::filesystem::remove_all(root);
    return rc;
}
