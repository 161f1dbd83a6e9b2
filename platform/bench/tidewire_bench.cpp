// Request/reply round trips between two processes over one machine's bus daemon: through the
// Tidewire table (request, a subscriber's reply and its non-reply copy, as the system does it)
// and, side by side in the same run, as a plain D-Bus method call. Prints round trips per
// second and the latency median and 99th percentile of each.
//
// A third kind is the reference for what the library's threading costs: the same plain method
// call, but its reply read by another thread of the asking process, which hands it to the
// asker (as a bus library whose callbacks run on its own threads must). The asker of a plain
// blocking call reads its reply itself; that is one thread wake-up less per round trip.
//
//   tidewire-bench [round trips per kind, default 5000] [plain|handoff|tidewire]
// A kind given as the second argument runs alone (for profiling one of them).
// TIDEWIRE_BENCH_LIBRARY=<path of a Tidewire.so> measures that build of the library instead.
#include <dbus/dbus.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Tidewire.h"
#include "core/ReplyConvention.h"
#include "core/Stamp.h"
#include "zeltool/Conventions.h"
#include "zeltool/ProgramFiles.h"

// Handed to posix_spawn, so start-bus inherits this process's environment, including
// ZEL_MACHINE_ROOT once main has set it.
extern char** environ;

namespace {

constexpr char kUsage[] =
    "usage: tidewire-bench [<round trips per kind>] [plain|handoff|tidewire]\n"
    "  Request/reply round trips between two processes over a bus of its own (in a fresh\n"
    "  machine root): through the Tidewire table and as plain D-Bus method calls. Prints round\n"
    "  trips per second and the latency median and 99th percentile of each kind; a kind given\n"
    "  runs alone. 5000 round trips by default, at least 100.\n"
    "  TIDEWIRE_BENCH_LIBRARY=<Tidewire.so> measures that build of the library.\n"
    "  --help this text; --version the program's version record\n"
    "Exit code: 0 measured, 1 failed (the reason on standard error), 2 usage.\n";

constexpr zeltool::ToolSpec kTool{.name = "tidewire-bench", .usage = kUsage};

using Clock = std::chrono::steady_clock;
// The same JSON in UTF-8 for the plain calls and in UTF-16 for the Tidewire request, so every kind
// carries the same text.
constexpr const char* kPayload8 =
    "{\"applicationId\":\"bench\",\"messageId\":\"0123456789abcdef\",\"category\":\"tips\"}";
constexpr const char16_t* kPayload16 =
    u"{\"applicationId\":\"bench\",\"messageId\":\"0123456789abcdef\",\"category\":\"tips\"}";

// Runs start-bus with the given command for the root and waits for it to end. Gives its exit
// status, or -1 when it could not be spawned or did not exit normally, as when a signal killed it.
int RunStartBus(const char* command, const std::string& root) {
    const char* argv[] = {TIDEWIRE_START_BUS, command, "--root", root.c_str(), nullptr};
    // Its address= and pid= lines are of no interest here.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output goes to /dev/null; standard error is left as it is.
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

// The library built beside the bench, or the one TIDEWIRE_BENCH_LIBRARY names (to compare two
// builds of it in turns on the same machine).
const TidewireFunctionTable* BindLibrary() {
    const char* other = std::getenv("TIDEWIRE_BENCH_LIBRARY");
    // An unset or empty variable falls back to the library built beside the bench.
    const char* path = other != nullptr && other[0] != '\0' ? other : ZEL_PATH_Tidewire;
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
        return nullptr;
    }
    // The library's entry point hands out its function table for the interface version asked for.
    // A missing symbol or a null result both end as null, which main reports as a library that
    // cannot be bound.
    auto create = reinterpret_cast<void* (*)(uint32_t)>(dlsym(library, "CreateObject"));
    return create == nullptr
               ? nullptr
               : static_cast<const TidewireFunctionTable*>(create(TIDEWIRE_INTERFACE_VERSION));
}

DBusConnection* OpenPlain(const std::string& address) {
    DBusError error;
    dbus_error_init(&error);
    // A private connection belongs to this process alone, so the caller must close and unref it.
    // Registering gives it the unique name that the server passes to the client.
    DBusConnection* connection = dbus_connection_open_private(address.c_str(), &error);
    if (connection == nullptr || !dbus_bus_register(connection, &error)) {
        std::fprintf(stderr, "plain D-Bus connection failed: %s\n", error.message);
        dbus_error_free(&error);
        return nullptr;
    }
    // Without this, libdbus would exit the whole process when the bus goes away.
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    return connection;
}

// --- the answering process ---

struct Server {
    const TidewireFunctionTable* table;
    TidewireHandle bus;
};

// Answers each bench.ping request by publishing a reply and its copy under bench.pong that echo
// the request's payload. The helper's status becomes the handler's result.
uint32_t OnPing(void* context, const TidewireMessageHeader* request, const char16_t*,
                const char16_t*, const char16_t* payload) {
    auto* server = static_cast<Server*>(context);
    return tidewire::PublishReplyAndCopy(server->table, server->bus, *request, u"bench.pong",
                                         u"bench", payload);
}

// Echoes the string argument of org.zel.Bench.Ping back as the method return and leaves every
// other message to other handlers. An argument that cannot be read leaves text as "", so an empty
// string is echoed.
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

// Runs in the forked child. It subscribes to bench.ping on the Tidewire bus and serves Ping on a
// plain connection. Then it sends the client its unique name and blocks until the client writes a
// byte. Exit code 1 means the Tidewire setup failed; 2 means the plain connection failed.
int RunServer(const TidewireFunctionTable* table, const std::string& address, int toClient,
              int fromClient) {
    Server server{table, nullptr};
    // open reports failure as nonzero, subscribe as zero.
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
    // The 100 ms wait means the loop sees stop within a tenth of a second even when no call
    // arrives. The loop also ends when the connection drops.
    std::thread loop([&] {
        while (!stop && dbus_connection_read_write_dispatch(plain, 100)) {
        }
    });
    const std::string name = dbus_bus_get_unique_name(plain);
    // The name goes with its terminating NUL, which is how the client's read loop finds its end.
    [[maybe_unused]] auto written = write(toClient, name.c_str(), name.size() + 1);
    char byte = 0;
    [[maybe_unused]] auto got = read(fromClient, &byte, 1);  // until the client is done
    // The dispatch thread must stop before the connection it uses is closed.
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

// The rate is round trips divided by the summed batch time. The quantiles index the sorted
// latencies: n = 5000 puts the median at index 2500 and the 99th percentile at 4950, while n = 100
// gives index 99, the slowest. The caller passes only non-empty samples.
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

// Shared by the asking thread and the library's reply callback. settled counts every reply so far,
// and status holds the last one's.
struct Waiter {
    std::mutex mutex;
    std::condition_variable done;
    uint64_t settled = 0;
    uint32_t status = 0;
};

// Called by the library once for each settled request. Notifying after the lock is released lets
// the woken asker take the mutex at once.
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

// A plain D-Bus connection whose replies one reader thread takes (it waits in poll outside
// libdbus, as the library's reader does) and hands over to the thread that asked.
class HandoffClient {
public:
    explicit HandoffClient(DBusConnection* connection) : connection_(connection) {}
    // The order matters. stop_ is set before the eventfd write wakes the reader out of poll. The
    // thread is joined before the eventfd is closed and the filter removed, so the reader never
    // polls a closed descriptor or dispatches into a removed filter.
    ~HandoffClient() {
        stop_ = true;
        const uint64_t one = 1;
        [[maybe_unused]] auto written = write(wakeFd_, &one, sizeof(one));
        if (reader_.joinable()) {
            reader_.join();
        }
        if (wakeFd_ >= 0) {
            close(wakeFd_);
        }
        if (filterAdded_) {
            dbus_connection_remove_filter(connection_, &HandoffClient::Filter, this);
        }
    }
    // Makes the wake-up eventfd, takes the connection's socket and installs the filter before the
    // reader thread starts. Returns false on any failure without starting the thread.
    bool Start() {
        wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd_ < 0 || !dbus_connection_get_unix_fd(connection_, &fd_) ||
            !dbus_connection_add_filter(connection_, &HandoffClient::Filter, this, nullptr)) {
            return false;
        }
        filterAdded_ = true;
        reader_ = std::thread([this] { Read(); });
        return true;
    }
    bool RoundTrip(const char* destination) {
        DBusMessage* call =
            dbus_message_new_method_call(destination, "/org/zel/Bench", "org.zel.Bench", "Ping");
        const char* text = kPayload8;
        dbus_message_append_args(call, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
        // awaited_ and replied_ are set under the lock before the call is sent, so a reply the
        // reader takes at once is matched, not dropped.
        std::unique_lock lock(mutex_);
        // Serials of its own (libdbus keeps a serial set before sending), so the awaited one is
        // known before the reply can arrive.
        awaited_ = nextSerial_++;
        replied_ = false;
        lock.unlock();
        dbus_message_set_serial(call, awaited_);
        const bool sent = dbus_connection_send(connection_, call, nullptr);
        dbus_message_unref(call);
        lock.lock();
        // False when the send fails or no matching reply comes within 5 seconds. A reply that
        // arrives later is swallowed by the filter, because awaited_ has moved on by then.
        return sent && done_.wait_for(lock, std::chrono::seconds(5), [&] { return replied_; });
    }

private:
    // Runs on the reader thread during dispatch. Method returns other than the awaited one are
    // swallowed; messages of every other type are left for other handlers.
    static DBusHandlerResult Filter(DBusConnection*, DBusMessage* message, void* data) {
        auto* self = static_cast<HandoffClient*>(data);
        if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_METHOD_RETURN) {
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        }
        {
            std::lock_guard lock(self->mutex_);
            if (dbus_message_get_reply_serial(message) != self->awaited_) {
                return DBUS_HANDLER_RESULT_HANDLED;
            }
            self->replied_ = true;
        }
        self->done_.notify_one();
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    // Waits in poll, with no timeout, on the wake-up eventfd and the bus socket; an error or
    // hang-up on the socket ends the thread. Readable data is read without blocking and then
    // dispatched until none remains, which runs Filter for each reply.
    void Read() {
        while (!stop_) {
            pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {fd_, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 || (fds[1].revents & (POLLERR | POLLHUP)) != 0) {
                return;
            }
            if ((fds[1].revents & POLLIN) != 0) {
                dbus_connection_read_write(connection_, 0);
                while (dbus_connection_dispatch(connection_) == DBUS_DISPATCH_DATA_REMAINS) {
                }
            }
        }
    }

    DBusConnection* connection_;
    // The bus connection's socket, set by Start.
    int fd_ = -1;
    int wakeFd_ = -1;
    bool filterAdded_ = false;
    std::atomic<bool> stop_{false};
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable done_;
    // Starts at 2^30 (1073741824) and goes up by one per call. A reply counts only when its reply
    // serial equals awaited_.
    dbus_uint32_t nextSerial_ = 1u << 30;
    dbus_uint32_t awaited_ = 0;
    bool replied_ = false;
};

void Print(const char* kind, const Figures& f) {
    // The column widths match the header line that main prints.
    std::printf("%-26s %12.0f %12.1f %12.1f\n", kind, f.perSecond, f.medianUs, f.p99Us);
}

}  // namespace

int main(int argc, char** argv) {
    zeltool::SetProgramFileMask();
    if (auto exit = zeltool::HandleConventions(kTool, argc, argv)) {
        return *exit;
    }
    if (argc > 3) {
        return zeltool::UsageError(kTool, "at most a count and a kind");
    }
    int count = 5000;
    if (argc > 1) {
        const auto parsed =
            zeltool::ParseNumberArgument(kTool, "round trips", argv[1], 1, 100000000);
        if (parsed.usageExit) {
            return *parsed.usageExit;
        }
        // Counts below 100 are raised to 100, so 50 runs 100 round trips of each kind.
        count = std::max(100, static_cast<int>(parsed.value));
    }
    const std::string only = argc > 2 ? argv[2] : "";
    const bool runPlain = only.empty() || only == "plain";
    const bool runHandoff = only.empty() || only == "handoff";
    const bool runBus = only.empty() || only == "tidewire";
    if (!runPlain && !runHandoff && !runBus) {
        return zeltool::UsageError(
            kTool, "unknown kind " + zeltool::Shortened(only) + " (plain, handoff or tidewire)");
    }
    char templ[] = "/tmp/zel-bench-XXXXXX";
    if (mkdtemp(templ) == nullptr) {
        return zeltool::Fail(
            kTool.name, std::string("cannot make a machine root in /tmp: ") + std::strerror(errno));
    }
    const std::string root = templ;
    // Set before start-bus runs, so the bus and everything this process opens afterwards use the
    // fresh root.
    setenv("ZEL_MACHINE_ROOT", root.c_str(), 1);
    if (RunStartBus("start", root) != 0) {
        return zeltool::Fail(kTool.name, "start-bus could not start a bus for " + root);
    }
    std::string address;
    {
        FILE* file = std::fopen((root + "/bus/address").c_str(), "r");
        char line[512] = {};
        if (file != nullptr && std::fgets(line, sizeof(line), file) != nullptr) {
            address = line;
            // Strips the trailing line break. A line holding only a line break becomes empty and
            // fails the check below.
            address.erase(address.find_last_not_of("\r\n") + 1);
        }
        if (file != nullptr) {
            std::fclose(file);
        }
    }
    const TidewireFunctionTable* table = BindLibrary();
    int toClient[2], fromClient[2];
    if (table == nullptr || address.empty() || pipe(toClient) != 0 || pipe(fromClient) != 0) {
        // The bus is already running at this point, so it is stopped before failing.
        RunStartBus("stop", root);
        return zeltool::Fail(kTool.name, table == nullptr  ? "the bus library cannot be bound"
                                         : address.empty() ? "the bus published no address"
                                                           : "cannot make pipes");
    }
    const pid_t server = fork();
    if (server == 0) {
        // The child serves and exits with RunServer's code; it never returns into main.
        _exit(RunServer(table, address, toClient[1], fromClient[0]));
    }
    char name[64] = {};
    // Reads the server's unique name one byte at a time up to its NUL. At most 63 bytes are read,
    // so name stays terminated, and a closed pipe stops the loop early.
    for (size_t i = 0; i + 1 < sizeof(name); ++i) {
        if (read(toClient[0], &name[i], 1) != 1 || name[i] == '\0') {
            break;
        }
    }

    DBusConnection* plain = OpenPlain(address);
    DBusConnection* handoffConnection = OpenPlain(address);
    TidewireHandle bus = nullptr;
    int rc = 1;
    if (plain != nullptr && handoffConnection != nullptr && table->open(&bus) == 0) {
        HandoffClient handoff(handoffConnection);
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
        auto handoffRoundTrip = [&] { return handoff.RoundTrip(name); };
        Waiter waiter;
        uint64_t index = 0;
        auto busRoundTrip = [&] {
            TidewireMessageHeader header = tidewire::HeaderTemplate();
            std::unique_lock lock(waiter.mutex);
            // The target is taken before the request goes out, so a reply that settles before the
            // wait below still meets it.
            const uint64_t target = waiter.settled + 1;
            lock.unlock();
            if (table->request(bus, ++index, &waiter, &OnReply, &header, u"bench.ping", u"bench",
                               kPayload16, 5000) != 0) {
                return false;
            }
            lock.lock();
            // This wait has no timeout of its own.
            waiter.done.wait(lock, [&] { return waiter.settled >= target; });
            // Only a status of 0 counts as a successful round trip.
            return waiter.status == 0;
        };
        struct Kind {
            bool run;
            const char* label;
            std::function<bool()> roundTrip;
            Samples warm;
            Samples measured;
            Figures figures{};
        };
        Kind kinds[] = {{runPlain, "plain D-Bus method call", plainRoundTrip, {}, {}},
                        {runHandoff, "plain D-Bus, handed over", handoffRoundTrip, {}, {}},
                        {runBus, "Tidewire request/reply", busRoundTrip, {}, {}}};
        // The reader thread starts only when the handoff kind will run. If it cannot start, no
        // kind is measured.
        bool failed = runHandoff && !handoff.Start();
        // Warm up, then alternate short batches of the kinds, so that a change in the machine's
        // load during the run affects all alike.
        auto batch = [&](int n, bool warm) {
            for (auto& kind : kinds) {
                if (kind.run && !failed) {
                    MeasureBatch(n, warm ? kind.warm : kind.measured, kind.roundTrip);
                    // One failed kind stops the kinds after it and every later batch.
                    failed = kind.warm.failed || kind.measured.failed;
                }
            }
        };
        // Each kind's 200 warm-up trips go into separate samples that are never reported.
        batch(200, true);
        constexpr int kBatch = 250;
        // With count = 1010, each kind runs batches of 250, 250, 250, 250 and 10, the kinds taking
        // turns within each round.
        for (int done = 0; done < count && !failed; done += kBatch) {
            batch(std::min(kBatch, count - done), false);
        }
        if (failed) {
            std::fprintf(stderr, "a round trip failed\n");
        }
        std::printf(
            "%d round trips each (alternating batches of %d), two processes, one "
            "dbus-daemon\n",
            count, kBatch);
        std::printf("%-26s %12s %12s %12s\n", "", "round trips/s", "median us", "p99 us");
        for (auto& kind : kinds) {
            // A kind that failed still reports whatever it measured before the failure.
            if (kind.run && !kind.measured.latenciesUs.empty()) {
                kind.figures =
                    Summarise(std::move(kind.measured.latenciesUs), kind.measured.seconds);
                Print(kind.label, kind.figures);
            }
        }
        // The ratios are printed only when plain D-Bus ran, since it is their denominator.
        const Figures& plainFigures = kinds[0].figures;
        if (plainFigures.perSecond > 0) {
            for (const auto* kind : {&kinds[1], &kinds[2]}) {
                if (kind->figures.perSecond > 0) {
                    // A rate ratio above 1 means more round trips per second than plain D-Bus; a
                    // p99 ratio above 1 means a slower tail.
                    std::printf("%s / plain D-Bus: rate %.2f, p99 %.2f\n",
                                kind == &kinds[1] ? "handed over" : "Tidewire",
                                kind->figures.perSecond / plainFigures.perSecond,
                                kind->figures.p99Us / plainFigures.p99Us);
                }
            }
        }
        rc = failed ? 1 : 0;
    }
    if (bus != nullptr) {
        table->close(bus);
    }
    for (DBusConnection* connection : {plain, handoffConnection}) {
        if (connection != nullptr) {
            dbus_connection_close(connection);
            dbus_connection_unref(connection);
        }
    }
    // This byte ends the server's blocking read so it shuts down. waitpid then waits for it to
    // exit before the bus is stopped and the root is removed.
    [[maybe_unused]] auto written = write(fromClient[1], "x", 1);
    waitpid(server, nullptr, 0);
    RunStartBus("stop", root);
    std::filesystem::remove_all(root);
    return rc;
}
