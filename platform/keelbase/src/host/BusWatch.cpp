#include "host/BusWatch.h"

#include <signal.h>
#include <unistd.h>

namespace keelbase {

BusWatch::~BusWatch() {
    stopping_ = true;
    if (connection_) {
        connection_->Wake();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool BusWatch::Start() {
    const auto address = tidewire::MachineBusAddress();
    if (address) {
        connection_ = tidewire::Connection::Open(*address);
    }
    if (!connection_ || !connection_->Start([](DBusMessage*) { return false; })) {
        return false;
    }
    thread_ = std::thread([this] {
        while (!stopping_ && connection_->Connected()) {
            connection_->PollOnce();
        }
        if (!stopping_) {
            ::kill(::getpid(), lostSignal_);
        }
    });
    return true;
}

}  // namespace keelbase
