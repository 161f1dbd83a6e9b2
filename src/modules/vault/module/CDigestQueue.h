// The digests waiting for the vault's download thread, oldest first. Bus threads push; the one
// download thread pops. Once stopped the queue refuses new digests and hands out none of those
// still queued, so a stop never waits for queued updates.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

class CDigestQueue {
public:
    // Queues the digest unless the queue was stopped; true when queued.
    bool push(const std::u16string& digest);
    // Waits for the oldest digest; false once the queue is stopped.
    bool waitAndPop(std::u16string& out);
    void stop();

    size_t size() const;

private:
    std::deque<std::u16string> items;
    mutable std::mutex mutex;
    std::condition_variable notEmpty;
    bool stopped = false;
    bool accepting = true;
};
