// The digests waiting for the vault's download thread, oldest first. Bus threads push; the one
// download thread pops. Once stopped the queue refuses new digests and hands out none of those
// still queued, so a stop never waits for queued updates.
#pragma once

#include <string>

#include <zelqueue.h>

class CDigestQueue {
public:
    // Queues the digest unless the queue was stopped; true when queued.
    bool push(const std::u16string& digest);
    // Waits for the oldest digest; false once the queue is stopped.
    bool waitAndPop(std::u16string& out);
    void stop();

    size_t size() const;

private:
    zel::BlockingQueue<std::u16string> items;
};
