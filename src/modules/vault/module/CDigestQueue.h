// The digests waiting for the vault's download thread, oldest first. Bus threads push; the one
// download thread pops, and puts back at the end a digest whose vault was busy. Once stopped the
// queue refuses new digests and hands out none of those still queued, so a stop never waits for
// queued updates.
#pragma once

#include <cstdint>
#include <string>

#include <zelqueue.h>

// A digest as the download thread takes it.
struct QueuedDigest {
    std::u16string text;
    // How many times it was put back because its vault was busy (0: as it arrived).
    unsigned retries = 0;
    // For a digest put back: the mark its turn is known by (CVessoryModuleImpl::TakeTurn).
    uint64_t retryMark = 0;
};

class CDigestQueue {
public:
    // Queues the digest unless the queue was stopped; true when queued.
    bool push(const std::u16string& digest);
    // Puts a digest taken before back at the end, unless the queue was stopped; true when queued.
    bool pushBack(QueuedDigest digest);
    // Waits for the oldest digest; false once the queue is stopped.
    bool waitAndPop(QueuedDigest& out);
    void stop();

    size_t size() const;

private:
    zel::BlockingQueue<QueuedDigest> items;
};
