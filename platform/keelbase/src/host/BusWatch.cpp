#include "host/BusWatch.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "core/Connection.h"

namespace keelbase {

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
        lost_ = watched != nullptr ? "the " + what_ + " connection was lost"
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
    for (const auto& watched : {root_, shared_}) {
        if (watched) {
            watched->Stop();
        }
    }
}

bool BusWatch::Start() {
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
    return "the bus connection was lost";
}

}  // namespace keelbase
