#include "modules/vault/module/CDigestQueue.h"

bool CDigestQueue::push(const std::u16string& digest) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!accepting) {
            return false;
        }
        items.push_back(digest);
    }
    notEmpty.notify_one();
    return true;
}

bool CDigestQueue::waitAndPop(std::u16string& out) {
    std::unique_lock<std::mutex> lock(mutex);
    notEmpty.wait(lock, [this] { return stopped || !items.empty(); });
    if (stopped) {
        return false;
    }
    out = std::move(items.front());
    items.pop_front();
    return true;
}

void CDigestQueue::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopped = true;
        accepting = false;
        items.clear();  // never handed out
    }
    notEmpty.notify_all();
}

size_t CDigestQueue::size() const {
    std::lock_guard<std::mutex> lock(mutex);
    return items.size();
}
