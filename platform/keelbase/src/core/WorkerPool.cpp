#include "core/WorkerPool.h"

#include <algorithm>

#include "core/Log.h"

namespace tidewire {

namespace {

// The tasks the leader of a pool collects while it polls.
struct LeaderBatch {
    const WorkerPool* pool = nullptr;
    std::vector<std::function<void()>> tasks;
};
thread_local LeaderBatch* tlsBatch = nullptr;

}  // namespace

WorkerPool::WorkerPool(size_t minThreads, size_t maxThreads)
    : minThreads_(std::max<size_t>(minThreads, 1)), maxThreads_(maxThreads) {}

WorkerPool::~WorkerPool() {
    Stop();
}

bool WorkerPool::Start(std::function<void()> poll, std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    poll_ = std::move(poll);
    wake_ = std::move(wake);
    try {
        for (size_t i = 0; i < minThreads_; ++i) {
            StartThreadLocked();
        }
    } catch (const std::exception& e) {
        Log(LogLevel::Error, "cannot start the bus threads: %s", e.what());
        return !threads_.empty();
    }
    return true;
}

void WorkerPool::StartThreadLocked() {
    threads_.emplace_back([this] { Run(); });
    ids_.push_back(threads_.back().get_id());
}

bool WorkerPool::Post(std::function<void()> task) {
    if (tlsBatch != nullptr && tlsBatch->pool == this) {
        tlsBatch->tasks.push_back(std::move(task));
        return true;
    }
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
    changed_.notify_one();
    return true;
}

void WorkerPool::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        changed_.wait(lock,
                      [this] { return !tasks_.empty() || stopping_ || (!leading_ && poll_); });
        --idle_;
        if (!tasks_.empty()) {
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            lock.lock();
            continue;
        }
        if (stopping_) {
            return;
        }
        // Lead: wait for input and read it, collecting the callbacks it makes due.
        leading_ = true;
        lock.unlock();
        LeaderBatch batch{this, {}};
        tlsBatch = &batch;
        poll_();
        tlsBatch = nullptr;
        lock.lock();
        leading_ = false;
        if (batch.tasks.empty()) {
            continue;
        }
        // Hand over the leadership (and the other callbacks), then run the first callback here.
        for (size_t i = 1; i < batch.tasks.size(); ++i) {
            tasks_.push_back(std::move(batch.tasks[i]));
        }
        if (idle_ <= tasks_.size() && threads_.size() < maxThreads_ && !stopping_) {
            try {
                StartThreadLocked();
            } catch (const std::exception& e) {
                Log(LogLevel::Warning, "could not start another bus thread: %s", e.what());
            }
        }
        // One thread takes the lead; more only when callbacks wait as well.
        if (tasks_.empty()) {
            changed_.notify_one();
        } else {
            changed_.notify_all();
        }
        lock.unlock();
        batch.tasks[0]();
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
    changed_.notify_all();
    if (wake_) {
        wake_();
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

}  // namespace tidewire
