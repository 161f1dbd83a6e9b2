#include "host/BusWatch.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "core/BusLink.h"
#include "core/Connection.h"

namespace keelbase {
namespace {

// The watch the process's hosted handles report to (null: none yet, or gone).
std::mutex& WatchMutex() {
    static std::mutex mutex;
    return mutex;
}
BusWatch* gWatch = nullptr;

}  // namespace

// A bus's connection and the thread that watches it. The thread holds this state, not the
// watch: a connect under way may wait without bound (the shared daemon not accepting), so a
// watch that ends before it connected lets the thread go instead of waiting for it.
class BusWatch::Watched : public std::enable_shared_from_this<Watched> {
public:
    Watched(int lostSignal, std::string what) : lostSignal_(lostSignal), what_(std::move(what)) {}

    // Connects at once (or, background, on the thread) and watches until stopped.
    bool Start(const std::string& address, bool background) {
        std::unique_ptr<tidewire::Connection> connection;
        if (!background && !(connection = Open(address))) {
            return false;
        }
        try {
            thread_ = std::thread([self = shared_from_this(), address, background,
                                   connection = std::move(connection)]() mutable {
                self->Run(background ? Open(address) : std::move(connection));
            });
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }

    void Stop() {
        bool connected = false;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            if (connection_) {
                connection_->Wake();
                connected = true;
            }
        }
        if (!thread_.joinable()) {
            return;
        }
        if (connected) {
            thread_.join();
        } else {
            thread_.detach();  // it ends by itself once its connect returns
        }
    }

    std::string LostReason() const {
        std::lock_guard lock(mutex_);
        return lost_;
    }

    // Whether the daemon still answers on this connection (a round trip; one not yet joined is
    // not asked): a daemon that went away closed it as well.
    bool Answers() const {
        tidewire::Connection* connection = nullptr;
        {
            std::lock_guard lock(mutex_);
            connection = connection_.get();  // kept until the watch goes
        }
        return connection == nullptr ||
               (connection->Connected() && connection->QueryPeer(connection->UniqueName()));
    }
    std::string LostText() const { return "the " + what_ + " connection was lost"; }

private:
    static std::unique_ptr<tidewire::Connection> Open(const std::string& address) {
        auto connection = tidewire::Connection::Open(address);
        if (connection && !connection->Start([](DBusMessage*) { return false; })) {
            connection.reset();
        }
        return connection;
    }

    void Run(std::unique_ptr<tidewire::Connection> connection) {
        tidewire::Connection* watched = connection.get();
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                return;
            }
            connection_ = std::move(connection);
        }
        while (watched != nullptr && !stopping_ && watched->Connected()) {
            watched->PollOnce();
        }
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        lost_ = watched != nullptr ? LostText()
                                   : "the " + what_ + " did not take the service's connection";
        ::kill(::getpid(), lostSignal_);
    }

    const int lostSignal_;
    const std::string what_;
    mutable std::mutex mutex_;
    std::atomic<bool> stopping_{false};  // set under mutex_, before the wake
    std::unique_ptr<tidewire::Connection> connection_;
    std::string lost_;
    std::thread thread_;
};

BusWatch::~BusWatch() {
    {
        std::lock_guard lock(WatchMutex());
        if (gWatch == this) {
            gWatch = nullptr;
        }
    }
    for (const auto& watched : {root_, shared_}) {
        if (watched) {
            watched->Stop();
        }
    }
}

bool BusWatch::Start() {
    {
        std::lock_guard lock(WatchMutex());
        gWatch = this;
    }
    const std::optional<std::string> address = tidewire::MachineBusAddress();
    if (!address) {
        return false;
    }
    const auto make = [this](const char* what) {
        return std::make_shared<Watched>(lostSignal_, what);
    };
    // A root service on a machine with a root bus is up once it is on the root bus.
    const std::optional<std::string> rootAddress =
        ::geteuid() == 0 ? tidewire::MachineRootBusAddress() : std::nullopt;
    if (rootAddress) {
        root_ = make("root bus");
        if (!root_->Start(*rootAddress, false)) {
            return false;
        }
    }
    shared_ = make("bus");
    return shared_->Start(*address, rootAddress.has_value());
}

std::string BusWatch::LostReason() const {
    for (const auto& watched : {root_, shared_}) {
        if (watched) {
            if (std::string reason = watched->LostReason(); !reason.empty()) {
                return reason;
            }
        }
    }
    std::string handleLost;
    {
        std::lock_guard lock(mutex_);
        handleLost = handleLost_;
    }
    if (!handleLost.empty()) {
        // A daemon that went away closed the watch's connection too, whichever saw it first: it
        // is said as that.
        for (const auto& watched : {root_, shared_}) {
            if (watched && !watched->Answers()) {
                return watched->LostText();
            }
        }
        return "a hosted bus handle lost the bus (" + handleLost + ")";
    }
    return "the bus connection was lost";
}

void BusWatch::HandleLost(const std::string& reason) {
    {
        std::lock_guard lock(mutex_);
        if (!handleLost_.empty()) {
            return;
        }
        handleLost_ = reason;
    }
    ::kill(::getpid(), lostSignal_);
}

}  // namespace keelbase

// The hook the bus library calls when a handle of this process lost a link (tidewire::
// kHandleLostHook, found as a dynamic symbol of the program).
extern "C" __attribute__((visibility("default"))) void KeelbaseHostHandleLost(
    const char* reason) noexcept {
    try {
        std::lock_guard lock(keelbase::WatchMutex());
        if (keelbase::gWatch != nullptr && reason != nullptr) {
            keelbase::gWatch->HandleLost(reason);
        }
    } catch (...) {
        // Nothing crosses the bus library's call; the handle logged its loss.
    }
}
