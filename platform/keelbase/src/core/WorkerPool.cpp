#include "core/WorkerPool.h"

#include <algorithm>
#include <exception>

#include "core/Log.h"

namespace tidewire {

namespace {

// The pool whose leader runs on this thread and is polling now: what it posts is run by it
// afterwards, without waking anyone.
thread_local const WorkerPool* tlsPolling = nullptr;

// Ticks without a callback after which the watchdog stops ticking until the next one.
constexpr int kQuietTicks = 20;

void RunTask(std::function<void()>& task) {
    try {
        task();
    } catch (const std::exception& e) {
        Log(LogLevel::Error, "a bus task failed: %s", e.what());
    } catch (...) {
        Log(LogLevel::Error, "a bus task failed");
    }
    task = nullptr;  // what it holds is released outside the pool's lock
}

}  // namespace

WorkerPool::WorkerPool(size_t minThreads, size_t maxThreads, std::chrono::microseconds tick)
    : minThreads_(std::max<size_t>(minThreads, 1)),
      maxThreads_(std::max<size_t>(maxThreads, std::max<size_t>(minThreads, 1))),
      tick_(tick) {}

WorkerPool::~WorkerPool() {
    Stop();
}

bool WorkerPool::Start(std::function<void()> poll, std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    poll_ = std::move(poll);
    wake_ = std::move(wake);
    try {
        watchdog_ = std::thread([this] { Watch(); });
        for (size_t i = 0; i < minThreads_; ++i) {
            StartThreadLocked();
        }
    } catch (const std::exception& e) {
        Log(LogLevel::Error, "cannot start the bus threads: %s", e.what());
        return !threads_.empty() && watchdog_.joinable();
    }
    return true;
}

void WorkerPool::StartThreadLocked() {
    threads_.emplace_back([this] { Run(); });
    ids_.push_back(threads_.back().get_id());
}

bool WorkerPool::Post(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    if (stopping_) {
        return false;
    }
    if (tlsPolling == this) {
        batch_.push_back(std::move(task));  // the leader runs it once it has finished reading
        return true;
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
    const bool nobodyIdle = idle_ == 0;
    changed_.notify_one();
    lock.unlock();
    if (nobodyIdle && wake_) {
        wake_();  // the leader takes it when it stops waiting for input
    }
    return true;
}

void WorkerPool::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        changed_.wait(lock,
                      [this] { return !tasks_.empty() || stopping_ || (!leading_ && poll_); });
        --idle_;
        if (!stopping_ && !leading_ && poll_) {
            Lead(lock);
            continue;
        }
        if (!tasks_.empty()) {
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            RunTask(task);
            lock.lock();
            continue;
        }
        if (stopping_) {
            return;
        }
    }
}

void WorkerPool::Lead(std::unique_lock<std::mutex>& lock) {
    leading_ = true;
    const uint64_t term = ++term_;
    while (!stopping_) {
        // What it read first, then what other threads queued, then read again.
        auto& queue = !batch_.empty() ? batch_ : tasks_;
        if (queue.empty()) {
            lock.unlock();
            tlsPolling = this;
            poll_();
            tlsPolling = nullptr;
            lock.lock();
            continue;
        }
        auto task = std::move(queue.front());
        queue.pop_front();
        ++inlineStarted_;
        inlineRunning_ = true;
        if (watchdogAsleep_) {
            watchdogWake_.notify_one();
        }
        lock.unlock();
        RunTask(task);
        lock.lock();
        if (term_ != term) {
            return;  // deposed while the callback ran: another thread leads now
        }
        inlineRunning_ = false;
    }
    leading_ = false;
    ReleaseBatchLocked();
}

void WorkerPool::ReleaseBatchLocked() {
    tasks_.insert(tasks_.begin(), std::make_move_iterator(batch_.begin()),
                  std::make_move_iterator(batch_.end()));
    batch_.clear();
}

void WorkerPool::Watch() {
    std::unique_lock lock(mutex_);
    uint64_t seen = inlineStarted_;
    int quiet = 0;
    while (!stopping_) {
        if (quiet >= kQuietTicks) {
            watchdogAsleep_ = true;
            watchdogWake_.wait(lock, [&] { return stopping_ || inlineStarted_ != seen; });
            watchdogAsleep_ = false;
            quiet = 0;
            seen = inlineStarted_;
            continue;
        }
        const auto until = std::chrono::steady_clock::now() + tick_;
        if (watchdogWake_.wait_until(lock, until, [this] { return stopping_; })) {
            break;
        }
        // The same callback has held the leader since the last tick.
        if (inlineRunning_ && inlineStarted_ == seen) {
            DeposeLocked();
        }
        quiet = (inlineStarted_ == seen && !inlineRunning_) ? quiet + 1 : 0;
        seen = inlineStarted_;
    }
}

void WorkerPool::DeposeLocked() {
    leading_ = false;
    inlineRunning_ = false;
    ++term_;
    ++handovers_;
    ReleaseBatchLocked();
    if (idle_ == 0) {
        if (threads_.size() < maxThreads_) {
            try {
                StartThreadLocked();
            } catch (const std::exception& e) {
                Log(LogLevel::Warning, "could not start another bus thread: %s", e.what());
            }
        } else {
            Log(LogLevel::Warning,
                "all %zu bus threads are busy in callbacks; reading waits for one to return",
                threads_.size());
        }
    }
    // One thread takes the lead; the others take the callbacks that were queued behind.
    if (tasks_.empty()) {
        changed_.notify_one();
    } else {
        changed_.notify_all();
    }
}

bool WorkerPool::OnPoolThread() const {
    std::lock_guard lock(mutex_);
    return std::find(ids_.begin(), ids_.end(), std::this_thread::get_id()) != ids_.end();
}

uint64_t WorkerPool::Handovers() const {
    std::lock_guard lock(mutex_);
    return handovers_;
}

void WorkerPool::Stop() {
    std::vector<std::thread> threads;
    std::thread watchdog;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        threads.swap(threads_);
        watchdog.swap(watchdog_);
        ids_.clear();
    }
    changed_.notify_all();
    watchdogWake_.notify_all();
    if (wake_) {
        wake_();
    }
    for (auto& thread : threads) {
        thread.join();
    }
    if (watchdog.joinable()) {
        watchdog.join();
    }
}

}  // namespace tidewire
