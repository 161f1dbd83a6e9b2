// The host service's own connection to the machine's bus, watched on a thread of its own: when
// the daemon closes it, the thread sends this process a signal the service waits for.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "core/Connection.h"

namespace keelbase {

class BusWatch {
public:
    // `lostSignal`: what the process is sent when the bus goes away.
    explicit BusWatch(int lostSignal) : lostSignal_(lostSignal) {}
    ~BusWatch();
    BusWatch(const BusWatch&) = delete;
    BusWatch& operator=(const BusWatch&) = delete;

    // Connects to the machine's bus and starts watching; false when no bus answers.
    bool Start();

private:
    const int lostSignal_;
    std::unique_ptr<tidewire::Connection> connection_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
};

}  // namespace keelbase
