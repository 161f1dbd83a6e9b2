#include "core/Connection.h"

#include "core/Interests.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <limits>

#include "core/DBusOwners.h"
#include "core/Log.h"

namespace tidewire {

namespace {

// Set while this thread runs PollOnce: libdbus's notices that data is waiting need not wake
// the thread that is about to dispatch it anyway.
thread_local bool tlsPolling = false;

// The most reading rounds of libdbus (at most 4 KiB each) one poll makes before it dispatches,
// and what one round reads at least (libdbus reads 2 KiB at a time, at most twice a round).
constexpr int kReadRounds = 64;
constexpr int kRoundBytes = 2048;
// How long a sender waits for the poller's writing before it writes itself.
constexpr auto kWriterPatience = std::chrono::milliseconds(100);

thread_local DaemonRefusal tlsRefusal;

// Keeps the daemon's refusal of a connection for LastDaemonRefusal: an error the daemon sent
// (a limit reached, this user not let in), not one libdbus made up for a missing answer.
void NoteRefusal(const DBusError& error) {
    static constexpr const char* kRefusals[] = {DBUS_ERROR_LIMITS_EXCEEDED,
                                                DBUS_ERROR_ACCESS_DENIED, DBUS_ERROR_AUTH_FAILED};
    for (const char* name : kRefusals) {
        if (error.name != nullptr && std::strcmp(error.name, name) == 0) {
            tlsRefusal.name = error.name;
            tlsRefusal.text = error.message != nullptr ? error.message : "";
            return;
        }
    }
}

// Registers the connection with its daemon as dbus_bus_register does (sends Hello and waits for
// the unique name as long as it would), and records the name on the connection.
bool SayHello(DBusConnection* connection, DBusError* error) {
    DBusMessage* hello = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                      DBUS_INTERFACE_DBUS, "Hello");
    if (hello == nullptr) {
        dbus_set_error_const(error, DBUS_ERROR_NO_MEMORY, "out of memory");
        return false;
    }
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection, hello,
                                                                   DBUS_TIMEOUT_USE_DEFAULT, error);
    dbus_message_unref(hello);
    if (reply == nullptr) {
        return false;
    }
    const char* name = nullptr;
    const bool ok =
        dbus_message_get_args(reply, error, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID) &&
        dbus_bus_set_unique_name(connection, name);
    if (!ok && !dbus_error_is_set(error)) {
        dbus_set_error_const(error, DBUS_ERROR_NO_MEMORY, "out of memory");
    }
    dbus_message_unref(reply);
    return ok;
}

}  // namespace

std::optional<int> DaemonCallTimeoutFromText(const char* text) {
    if (text == nullptr || text[0] == '\0') {
        return kDefaultDaemonCallTimeoutMs;
    }
    long long value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (*c - '0');
        if (value > std::numeric_limits<int>::max()) {
            return std::nullopt;
        }
    }
    if (value == 0) {
        return std::nullopt;
    }
    return int(value);
}

int DaemonCallTimeoutSetting() {
    const char* text = std::getenv(kDaemonCallTimeoutVariable);
    if (auto timeout = DaemonCallTimeoutFromText(text)) {
        return *timeout;
    }
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
        Log(LogLevel::Warning, "%s=\"%s\" is not a number of milliseconds from 1 to %d; using %d",
            kDaemonCallTimeoutVariable, text, std::numeric_limits<int>::max(),
            kDefaultDaemonCallTimeoutMs);
    }
    return kDefaultDaemonCallTimeoutMs;
}

std::string MachineRoot() {
    const char* root = std::getenv("ZEL_MACHINE_ROOT");
    return root == nullptr || root[0] != '/' ? std::string() : std::string(root);
}

std::optional<std::string> MachineBusAddress() {
    const std::string root = MachineRoot();
    if (root.empty()) {
        Log(LogLevel::Error, "ZEL_MACHINE_ROOT is not set to an absolute path");
        return std::nullopt;
    }
    const std::string path = root + "/bus/address";
    std::ifstream file(path);
    std::string address;
    if (!file || !std::getline(file, address) || address.empty()) {
        Log(LogLevel::Error, "no bus is running for this machine (cannot read %s)", path.c_str());
        return std::nullopt;
    }
    return address;
}

std::string MachineInterestsPath() {
    const std::string root = MachineRoot();
    return root.empty() ? std::string() : root + "/bus/root/" + kInterestsFile;
}

std::optional<std::string> MachineRootBusAddress() {
    const std::string root = MachineRoot();
    if (root.empty()) {
        return std::nullopt;
    }
    std::ifstream file(root + "/bus/root/address");
    std::string address;
    if (!file || !std::getline(file, address) || address.empty()) {
        return std::nullopt;
    }
    return address;
}

const DaemonRefusal& LastDaemonRefusal() {
    return tlsRefusal;
}

void ForgetDaemonRefusal() {
    tlsRefusal = DaemonRefusal();
}

void KeepDaemonRefusal(const DaemonRefusal& refusal) {
    tlsRefusal = refusal;
}

std::unique_ptr<Connection> Connection::Open(const std::string& address, int daemonCallTimeoutMs) {
    ForgetDaemonRefusal();
    Error error;
    DBusConnection* connection = dbus_connection_open_private(address.c_str(), &error.error);
    if (connection == nullptr) {
        NoteRefusal(error.error);
        Log(LogLevel::Error, "cannot connect to the bus at %s: %s", address.c_str(), error.text());
        return nullptr;
    }
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    dbus_connection_set_max_received_size(connection, kMaxReceivedBytes);
    // The daemon's greeting (Hello) is asked for here rather than with dbus_bus_register, which
    // holds a lock of libdbus's own, shared by every connection of the process, until the daemon
    // answers: a shared daemon that other users keep busy would then hold up this process's
    // connections to the root bus as well.
    if (!SayHello(connection, &error.error)) {
        NoteRefusal(error.error);
        Log(LogLevel::Error, "cannot register on the bus: %s%s", error.text(),
            tlsRefusal.name.empty() ? "" : " (the daemon refused the connection)");
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
        return nullptr;
    }
    std::unique_ptr<Connection> result(new Connection(connection, daemonCallTimeoutMs));
    result->wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (result->wakeFd_ < 0) {
        Log(LogLevel::Error, "eventfd failed: %s", std::strerror(errno));
        return nullptr;
    }
    return result;
}

Connection::Connection(DBusConnection* connection, int daemonCallTimeoutMs)
    : connection_(connection), daemonCallTimeoutMs_(daemonCallTimeoutMs) {
    const char* name = dbus_bus_get_unique_name(connection_);
    uniqueName_ = name != nullptr ? name : "";
}

Connection::~Connection() {
    if (filterAdded_) {
        dbus_connection_remove_filter(connection_, &Connection::Filter, this);
    }
    dbus_connection_set_wakeup_main_function(connection_, nullptr, nullptr, nullptr);
    dbus_connection_set_dispatch_status_function(connection_, nullptr, nullptr, nullptr);
    dbus_connection_close(connection_);
    dbus_connection_unref(connection_);
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
    }
}

void Connection::Wake() {
    const uint64_t one = 1;
    // A full counter already wakes the thread, so a failed write loses nothing.
    [[maybe_unused]] ssize_t written = ::write(wakeFd_, &one, sizeof(one));
}

bool Connection::Start(std::function<bool(DBusMessage*)> onMessage) {
    onMessage_ = std::move(onMessage);
    if (!dbus_connection_add_filter(connection_, &Connection::Filter, this, nullptr)) {
        Log(LogLevel::Error, "out of memory adding the message filter");
        return false;
    }
    filterAdded_ = true;
    if (!dbus_connection_get_unix_fd(connection_, &fd_)) {
        Log(LogLevel::Error, "the bus connection has no socket");
        return false;
    }
    // libdbus calls these from whichever thread sends or reads: output is left to the poller
    // (a send could not write everything), or messages wait to be dispatched. It also calls the
    // first for every message it reads; on the poller itself that means nothing, since the
    // poller asks libdbus for queued output after each of its own calls (taking every read as
    // output would cost each message a second pass through poll and libdbus).
    dbus_connection_set_wakeup_main_function(
        connection_,
        [](void* data) {
            if (tlsPolling) {
                return;
            }
            auto* self = static_cast<Connection*>(data);
            self->outputPending_.store(true);
            self->Wake();
        },
        this, nullptr);
    dbus_connection_set_dispatch_status_function(
        connection_,
        [](DBusConnection*, DBusDispatchStatus status, void* data) {
            auto* self = static_cast<Connection*>(data);
            if (status == DBUS_DISPATCH_DATA_REMAINS && !tlsPolling) {
                self->dispatchPending_.store(true);
                self->Wake();
            }
        },
        this, nullptr);
    return true;
}

DBusHandlerResult Connection::Filter(DBusConnection*, DBusMessage* message, void* data) {
    auto* self = static_cast<Connection*>(data);
    // No descriptor crosses the bus (the daemons refuse them too): one that came all the same is
    // closed here, with its message, before anything holds it.
    if (dbus_message_contains_unix_fds(message)) {
        if (const uint64_t taken =
                self->descriptorDrops_.Take(0, std::chrono::steady_clock::now())) {
            const char* sender = dbus_message_get_sender(message);
            Log(LogLevel::Warning, "dropped a message carrying file descriptors from %s%s",
                sender != nullptr ? sender : "(unknown)", ReportThrottle::Repeats(taken).c_str());
        }
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    const int type = dbus_message_get_type(message);
    if ((type == DBUS_MESSAGE_TYPE_ERROR || type == DBUS_MESSAGE_TYPE_METHOD_RETURN) &&
        dbus_message_get_reply_serial(message) != 0 &&
        self->TakeUnansweredMatch(dbus_message_get_reply_serial(message))) {
        if (type == DBUS_MESSAGE_TYPE_ERROR) {
            Log(LogLevel::Error, "the daemon refused a match rule: %s",
                dbus_message_get_error_name(message));
        }
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    return self->onMessage_(message) ? DBUS_HANDLER_RESULT_HANDLED
                                     : DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

bool Connection::TakeUnansweredMatch(dbus_uint32_t serial) {
    std::lock_guard lock(unansweredMutex_);
    return unansweredMatches_.erase(serial) != 0;
}

bool Connection::OnPoller() {
    return tlsPolling;
}

void Connection::PollOnce() {
    struct PollingScope {
        Connection* self;
        explicit PollingScope(Connection* connection) : self(connection) {
            tlsPolling = true;
            self->polled_.store(true);
        }
        ~PollingScope() {
            tlsPolling = false;
            self->pollRounds_.fetch_add(1);
        }
        PollingScope(const PollingScope&) = delete;
        PollingScope& operator=(const PollingScope&) = delete;
    } scope(this);
    // Only the poller's own state is checked before waiting: libdbus calls here would contend
    // for the connection lock with threads that are sending.
    const bool connected = connected_.load();
    if (connected && dispatchPending_.exchange(false)) {
        Dispatch();  // what another thread read during a blocking daemon call
        NoteQueuedOutput();
    }
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {fd_, POLLIN, 0}};
    if (outputPending_.load()) {
        fds[1].events |= POLLOUT;
    }
    if (::poll(fds, connected ? 2 : 1, -1) < 0) {
        if (errno != EINTR) {
            Log(LogLevel::Error, "poll failed: %s", std::strerror(errno));
        }
        return;
    }
    if (fds[0].revents & POLLIN) {
        uint64_t count = 0;
        [[maybe_unused]] ssize_t got = ::read(wakeFd_, &count, sizeof(count));
    }
    if (connected && (fds[1].revents != 0 || outputPending_.load())) {
        outputPending_.store(false);
        ReadAndWrite();
        Dispatch();
        NoteQueuedOutput();
        NoteWritten();
        if (!dbus_connection_get_is_connected(connection_)) {
            Log(LogLevel::Error, "the bus connection was closed by the daemon");
            connected_.store(false);
            NoteWritten();
            NoteCallsChanged();
        }
    }
}

void Connection::ReadAndWrite() {
    // Reads what the socket has and writes what is queued, without blocking. libdbus reads at
    // most 4 KiB a round (each a poll of its own and one or two reads), so as many rounds as the
    // socket holds data for are made here (up to kReadRounds), without a poll of ours between
    // them, before the messages are dispatched: the reading costs as few system calls as libdbus
    // allows, since a flood is read as fast as the daemon can pass it on, or lost at the daemon.
    int rounds = 0;
    do {
        int waiting = 0;
        if (rounds > 0 && (::ioctl(fd_, FIONREAD, &waiting) != 0 || waiting <= 0)) {
            break;
        }
        const int due = rounds == 0 ? 1 : std::min(kReadRounds - rounds, 1 + waiting / kRoundBytes);
        for (int i = 0; i < due; ++i) {
            dbus_connection_read_write(connection_, 0);
        }
        rounds += due;
    } while (rounds < kReadRounds);
}

void Connection::NoteWritten() {
    if (queueWaiters_.load() == 0) {
        return;
    }
    {
        std::lock_guard lock(writtenMutex_);
        ++writeRounds_;
    }
    written_.notify_all();
}

void Connection::NoteQueuedOutput() {
    if (dbus_connection_has_messages_to_send(connection_)) {
        outputPending_.store(true);
    }
}

void Connection::Dispatch() {
    while (dbus_connection_dispatch(connection_) == DBUS_DISPATCH_DATA_REMAINS) {
    }
}

bool Connection::Connected() const {
    return connected_.load();
}

bool Connection::Send(DBusMessage* message) {
    return connected_.load() && dbus_connection_send(connection_, message, nullptr);
}

size_t Connection::QueuedBytes() const {
    return size_t(dbus_connection_get_outgoing_size(connection_));
}

void Connection::WaitUntilQueuedAtMost(size_t maxQueued) {
    WaitUntilQueuedAtMost(maxQueued, std::chrono::milliseconds::max());
}

bool Connection::WaitUntilQueuedAtMost(size_t maxQueued, std::chrono::milliseconds patience) {
    const auto start = std::chrono::steady_clock::now();
    // Never dbus_connection_flush: it holds libdbus's I/O path while it waits for the daemon, so
    // the poller could not read meanwhile.
    while (connected_.load() && QueuedBytes() > maxQueued) {
        if (patience != std::chrono::milliseconds::max() &&
            std::chrono::steady_clock::now() - start >= patience) {
            return false;
        }
        ++queueWaiters_;
        outputPending_.store(true);
        Wake();
        bool progressed = false;
        {
            std::unique_lock lock(writtenMutex_);
            const uint64_t seen = writeRounds_;
            progressed = written_.wait_for(
                lock, kWriterPatience, [&] { return writeRounds_ != seen || !connected_.load(); });
        }
        --queueWaiters_;
        if (!progressed) {
            // Nobody polls (every thread of the handle is busy): write what the socket takes.
            dbus_connection_read_write(connection_, 0);
        }
    }
    return !connected_.load() || QueuedBytes() <= maxQueued;
}

}  // namespace tidewire
