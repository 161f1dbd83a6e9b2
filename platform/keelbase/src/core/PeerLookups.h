// Messages whose sender a bus handle has not looked up yet. Looking a sender up is a daemon call
// (to the credentials registry, else to the daemon) that takes as long as the answer takes to
// come through the daemon: seconds while another user floods this process, since the answer
// queues behind the flood. The reading thread therefore never makes that call: it queues such a
// message here, and a thread of this queue's own looks its sender up and hands it on. A message
// of a sender that has messages here already follows them here, so each sender's messages keep
// their order. The queue is bounded, per sender and in all, in messages and in bytes (a look-up
// usually takes a millisecond, during which a sender may send a few hundred); what does not fit
// is dropped as it is read and counted, and the count is reported in one line when the queue
// has drained; one message larger than the queue's bytes is taken while the queue holds none. A
// sender with nothing waiting here has its message queued from a reserve even when others have the
// queue full (a message of up to 64 KiB each, 8 MiB in all): senders flooding while they are looked
// up do not cost a new sender, root's for one, its first message.
//
// The messages held here count against what libdbus lets the connection hold of messages read
// and not yet released (Connection's kMaxReceivedBytes); a connection at that limit reads nothing
// more, not even the answers of the look-ups these messages wait for. The queue's bytes in all
// stay well below it.
#pragma once

#include <dbus/dbus.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace tidewire {

class PeerLookups {
public:
    static constexpr size_t kDefaultPerSender = 2048;
    static constexpr size_t kDefaultTotal = 8192;
    static constexpr size_t kDefaultTotalBytes = size_t(16) << 20;
    static constexpr size_t kFirstMessageBytes = size_t(64) << 10;
    static constexpr size_t kDefaultReserveBytes = size_t(8) << 20;

    explicit PeerLookups(size_t perSender = kDefaultPerSender, size_t total = kDefaultTotal,
                         size_t totalBytes = kDefaultTotalBytes,
                         size_t reserveBytes = kDefaultReserveBytes);
    ~PeerLookups();
    PeerLookups(const PeerLookups&) = delete;
    PeerLookups& operator=(const PeerLookups&) = delete;

    // Starts the thread that hands each queued message to handle, in order. handle owns none of
    // the message's references; it may block.
    bool Start(std::function<void(DBusMessage*)> handle);
    // Whether messages of this sender (a unique name) wait here.
    bool Waiting(const std::string& sender) const;
    // Queues the message (with a reference of its own) of about `bytes` bytes; false, and the
    // message counted as dropped, when its sender or the queue has every place taken, the
    // message holds file descriptors (the queue holds none), or the queue has stopped.
    bool Queue(const std::string& sender, DBusMessage* message, size_t bytes);
    // Ends the thread once the message it handles is done; what still waits is dropped.
    void Stop();

private:
    void Run();

    struct Held {
        std::string sender;
        DBusMessage* message;
        size_t bytes;
        bool reserved;  // queued from the reserve
    };

    const size_t perSender_;
    const size_t total_;
    const size_t totalBytes_;
    const size_t reserveBytes_;
    size_t bytes_ = 0;
    size_t reservedBytes_ = 0;
    std::function<void(DBusMessage*)> handle_;
    mutable std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<Held> queue_;
    std::unordered_map<std::string, size_t> bySender_;  // queued or being handled
    uint64_t dropped_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace tidewire
