// The host service's own connections to the machine's buses, each watched on a thread of its own:
// when a daemon closes one (or the shared bus does not take it), the thread sends this process a
// signal the service waits for. A root service watches the root bus as well as the shared one
// (its modules' bus handles lose the bus when either goes, see core/Bus.h), and joins the shared
// one in the background, as those handles do: its start never waits for the shared daemon, which
// another user can keep from accepting. A bus handle of the process (a hosted module's) that loses
// any of its links reports it through the hook the program exports (KeelbaseHostHandleLost, see
// core/BusLink.h): the watch sends the same signal then, so the service stops as one that lost the
// bus.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace keelbase {

class BusWatch {
public:
    // `lostSignal`: what the process is sent when a bus goes away.
    explicit BusWatch(int lostSignal) : lostSignal_(lostSignal) {}
    ~BusWatch();
    BusWatch(const BusWatch&) = delete;
    BusWatch& operator=(const BusWatch&) = delete;

    // Connects to the machine's buses and starts watching; false when no bus answers (the root
    // bus, where a root process has one; else the shared bus).
    bool Start();
    // What was lost, once the signal came: "the bus connection was lost", "the root bus
    // connection was lost", why the shared bus could not be joined, or "a hosted bus handle lost
    // the bus (<its reason>)" when only a handle's link went (a daemon that went away is said as
    // the watch's own connection lost, whichever saw it first).
    std::string LostReason() const;
    // A hosted handle lost a link (the first reason is kept): the signal is sent.
    void HandleLost(const std::string& reason);

    // One bus watched (the same for both buses).
    class Watched;

private:
    const int lostSignal_;
    std::shared_ptr<Watched> shared_;
    std::shared_ptr<Watched> root_;
    mutable std::mutex mutex_;
    std::string handleLost_;  // the first hosted handle's loss, empty before
};

}  // namespace keelbase
