/*
 * Wraps one blocking queue. New digests enter with zero retries and mark, digests put back keep
 * theirs, and stop closes the queue, dropping what is left so that pops return false.
 */
#include "modules/vault/module/CDigestQueue.h"

bool CDigestQueue::push(const std::u16string& digest) {
    return items.Push(QueuedDigest{digest, 0, 0});
}

bool CDigestQueue::pushBack(QueuedDigest digest) {
    return items.Push(std::move(digest));
}

bool CDigestQueue::waitAndPop(QueuedDigest& out) {
    std::optional<QueuedDigest> digest = items.Pop();
    if (!digest) {
        return false;
    }
    out = std::move(*digest);
    return true;
}

void CDigestQueue::stop() {
    items.Close(zel::BlockingQueue<QueuedDigest>::Queued::Drop);
}

size_t CDigestQueue::size() const {
    return items.Size();
}
