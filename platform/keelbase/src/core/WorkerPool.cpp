#include "core/WorkerPool.h"

#include <algorithm>

#include "core/Log.h"

namespace tidewire {

WorkerPool::WorkerPool(size_t minThreads, size_t maxThreads) : maxThreads_(maxThreads) {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < minThreads; ++i) {
        StartThreadLocked();
    }
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::StartThreadLocked() {
    threads_.emplace_back([this] { Run(); });
    ids_.push_back(threads_.back().get_id());
}

bool WorkerPool::Post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (stopping_) {
        return false;
    }
    tasks_.push_back(std::move(task));
    if (idle_ < tasks_.size() && threads_.size() < maxThreads_) {
        try {
            StartThreadLocked();
        } catch (const std::exception& e) {
            // The queued task still runs on an existing thread.
            Log(LogLevel::Warning, "could not start another callback thread: %s", e.what());
        }
    }
    wake_.notify_one();
    return true;
}

void WorkerPool::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        --idle_;
        if (tasks_.empty()) {
            return;  // stopping and drained
        }
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        lock.lock();
    }
}

bool WorkerPool::OnPoolThread() const {
    std::lock_guard lock(mutex_);
    return std::find(ids_.begin(), ids_.end(), std::this_thread::get_id()) != ids_.end();
}

void WorkerPool::Stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        threads.swap(threads_);
        ids_.clear();
    }
    wake_.notify_all();
    for (auto& thread : threads) {
        thread.join();
    }
}

}  // namespace tidewire
