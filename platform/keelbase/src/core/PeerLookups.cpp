#include "core/PeerLookups.h"

#include <algorithm>
#include <exception>

#include "core/Log.h"

namespace tidewire {

PeerLookups::PeerLookups(size_t perSender, size_t total, size_t totalBytes, size_t reserveBytes)
    : perSender_(std::max<size_t>(perSender, 1)),
      total_(std::max<size_t>(total, 1)),
      totalBytes_(totalBytes),
      reserveBytes_(reserveBytes) {}

PeerLookups::~PeerLookups() {
    Stop();
}

bool PeerLookups::Start(std::function<void(DBusMessage*)> handle) {
    std::lock_guard lock(mutex_);
    handle_ = std::move(handle);
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (const std::exception& e) {
        Log(LogLevel::Error, "cannot start the sender look-up thread: %s", e.what());
        return false;
    }
    return true;
}

bool PeerLookups::Waiting(const std::string& sender) const {
    std::lock_guard lock(mutex_);
    return !bySender_.empty() && bySender_.count(sender) != 0;
}

bool PeerLookups::Queue(const std::string& sender, DBusMessage* message, size_t bytes) {
    std::lock_guard lock(mutex_);
    auto it = bySender_.find(sender);
    const size_t waiting = it == bySender_.end() ? 0 : it->second;
    // A message larger than the shared bytes is still taken while none of them are held, so that
    // no message the bus carries is lost for its size alone.
    const bool shared = waiting < perSender_ && queue_.size() < total_ &&
                        (bytes_ == 0 || (bytes_ <= totalBytes_ && bytes <= totalBytes_ - bytes_));
    const bool reserved = !shared && waiting == 0 && bytes <= kFirstMessageBytes &&
                          bytes <= reserveBytes_ - reservedBytes_;
    // A descriptor is a share of the process's table that no bound here counts: a message
    // holding one never waits here (the connection drops such messages as it reads them).
    if (stopping_ || !thread_.joinable() || (!shared && !reserved) ||
        dbus_message_contains_unix_fds(message)) {
        ++dropped_;
        return false;
    }
    dbus_message_ref(message);
    queue_.push_back({sender, message, bytes, reserved});
    (reserved ? reservedBytes_ : bytes_) += bytes;
    ++bySender_[sender];
    queued_.notify_one();
    return true;
}

void PeerLookups::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) {
            return;
        }
        Held next = std::move(queue_.front());
        queue_.pop_front();
        const std::string& sender = next.sender;
        DBusMessage* message = next.message;
        lock.unlock();
        try {
            handle_(message);
        } catch (...) {
            Log(LogLevel::Error, "a message whose sender was looked up could not be handled");
        }
        dbus_message_unref(message);
        lock.lock();
        (next.reserved ? reservedBytes_ : bytes_) -= next.bytes;
        // Only now: until the message was handed on, later ones of its sender queue behind it.
        if (auto it = bySender_.find(sender); it != bySender_.end() && --it->second == 0) {
            bySender_.erase(it);
        }
        if (queue_.empty() && dropped_ > 0) {
            Log(LogLevel::Warning,
                "dropped %llu message(s) as they were read: %zu message(s) (or %zu bytes) in "
                "all, or %zu of one sender, were waiting for their senders to be looked up "
                "already",
                static_cast<unsigned long long>(dropped_), total_, totalBytes_, perSender_);
            dropped_ = 0;
        }
    }
}

void PeerLookups::Stop() {
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        thread.swap(thread_);
    }
    queued_.notify_all();
    if (thread.joinable()) {
        thread.join();
    }
    std::lock_guard lock(mutex_);
    for (Held& held : queue_) {
        dbus_message_unref(held.message);
    }
    bytes_ = 0;
    reservedBytes_ = 0;
    dropped_ += queue_.size();
    queue_.clear();
    bySender_.clear();
    if (dropped_ > 0) {
        Log(LogLevel::Warning,
            "dropped %llu message(s) whose senders were not looked up yet: the handle closed",
            static_cast<unsigned long long>(dropped_));
        dropped_ = 0;
    }
}

}  // namespace tidewire
