// A queue between threads: any thread pushes, a consumer waits for the oldest item. Closing it
// refuses new items and wakes the waiting consumers; what is still queued is either handed out
// first or dropped, as the closer says. Not part of the Windows API; header only, so the layer,
// the platform's other parts and the system can each hold one.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace zel {

template <typename T>
class BlockingQueue {
public:
    // What Close does with the items still queued.
    enum class Queued { HandOut, Drop };

    // Queues the item unless the queue is closed; true when queued.
    bool Push(T item) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) {
                return false;
            }
            items_.push_back(std::move(item));
        }
        changed_.notify_one();
        return true;
    }

    // Waits for the oldest item; nullopt once the queue is closed and holds nothing more to
    // hand out.
    std::optional<T> Pop() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return closed_ || !items_.empty(); });
        if (items_.empty()) {
            return std::nullopt;
        }
        std::optional<T> item(std::move(items_.front()));
        items_.pop_front();
        return item;
    }

    // Refuses new items from now on and wakes every waiting Pop. The items dropped are destroyed
    // outside the queue's lock.
    void Close(Queued queued) {
        std::deque<T> dropped;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            if (queued == Queued::Drop) {
                dropped.swap(items_);
            }
        }
        changed_.notify_all();
    }

    size_t Size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<T> items_;
    bool closed_ = false;
};

}  // namespace zel
