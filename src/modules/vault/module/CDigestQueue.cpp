#include "modules/vault/module/CDigestQueue.h"

bool CDigestQueue::push(const std::u16string& digest) {
    return items.Push(digest);
}

bool CDigestQueue::waitAndPop(std::u16string& out) {
    std::optional<std::u16string> digest = items.Pop();
    if (!digest) {
        return false;
    }
    out = std::move(*digest);
    return true;
}

void CDigestQueue::stop() {
    items.Close(zel::BlockingQueue<std::u16string>::Queued::Drop);
}

size_t CDigestQueue::size() const {
    return items.Size();
}
