#include "core/WorkerPool.h"

#include <sys/resource.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <iterator>
#include <optional>

#include "core/Log.h"
#include "zelguard.h"

namespace tidewire {

namespace {

// The pool whose leader runs on this thread and is polling now: what it posts is run by it
// afterwards, without waking anyone.
thread_local const WorkerPool* tlsPollingPool = nullptr;

void RunTask(std::function<void()>& task) {
    zel::GuardWith(task, [](zel::Escape escape, const char* what) {
        if (escape == zel::Escape::Unknown) {
            Log(LogLevel::Error, "a bus task failed");
        } else {
            Log(LogLevel::Error, "a bus task failed: %s", what);
        }
    });
    task = nullptr;  // what it holds is released outside the pool's lock
}

// This thread's niceness (Linux gives each thread its own); nullopt when it cannot be read.
std::optional<int> Niceness() {
    errno = 0;
    const int niceness = ::getpriority(PRIO_PROCESS, id_t(::gettid()));
    return errno == 0 ? std::optional<int>(niceness) : std::nullopt;
}

bool SetNiceness(int niceness) {
    return ::setpriority(PRIO_PROCESS, id_t(::gettid()), niceness) == 0;
}

// The leader reads at a higher priority, where the process may take one, and gives it back when
// it stops leading.
struct ReadingPriority {
    std::optional<int> before;
    ReadingPriority() {
        const std::optional<int> current = Niceness();
        if (current && *current > WorkerPool::kReadingNice &&
            SetNiceness(WorkerPool::kReadingNice)) {
            before = current;
        }
    }
    ~ReadingPriority() {
        if (before) {
            SetNiceness(*before);
        }
    }
    ReadingPriority(const ReadingPriority&) = delete;
    ReadingPriority& operator=(const ReadingPriority&) = delete;
};

}  // namespace

void LowerToOtherUsersPriority() {
    // Other users' work yields the processors to the reading and to trusted callbacks. (Linux
    // gives each thread its own niceness.)
    const std::optional<int> current = Niceness();
    if (current && *current < WorkerPool::kLimitedNice && !SetNiceness(WorkerPool::kLimitedNice)) {
        Log(LogLevel::Debug, "cannot lower the priority of other users' work: %s",
            std::strerror(errno));
    }
}

WorkerPool::WorkerPool(size_t minThreads, size_t maxThreads, std::chrono::microseconds handOver,
                       size_t limitedThreads)
    : minThreads_(std::max<size_t>(minThreads, 1)),
      maxThreads_(std::max<size_t>(maxThreads, std::max<size_t>(minThreads, 1))),
      handOver_(std::max(handOver, std::chrono::microseconds(1))),
      limitedThreads_(std::max<size_t>(limitedThreads, 1)) {}

WorkerPool::~WorkerPool() {
    Stop();
    if (alarm_ >= 0) {
        ::close(alarm_);
    }
}

void WorkerPool::SetAlarmLocked(std::chrono::nanoseconds after) {
    itimerspec due{};
    due.it_value.tv_sec = time_t(after.count() / 1000000000);
    due.it_value.tv_nsec = long(after.count() % 1000000000);
    if (::timerfd_settime(alarm_, 0, &due, nullptr) != 0) {
        Log(LogLevel::Error, "cannot set the callback alarm: %s", std::strerror(errno));
    }
}

bool WorkerPool::Start(std::function<void()> poll, std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    alarm_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (alarm_ < 0) {
        Log(LogLevel::Error, "cannot create the callback alarm: %s", std::strerror(errno));
        return false;
    }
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
    ++starting_;
}

void WorkerPool::StartLimitedThreadLocked() {
    limitedWorkers_.emplace_back([this] { RunLimited(); });
    ids_.push_back(limitedWorkers_.back().get_id());
}

std::function<void()> WorkerPool::TakeLimitedLocked() {
    const uint32_t lane = turns_.front();
    turns_.pop_front();
    auto it = lanes_.find(lane);
    auto task = std::move(it->second.front());
    it->second.pop_front();
    if (it->second.empty()) {
        lanes_.erase(it);  // an idle lane costs nothing
    } else {
        turns_.push_back(lane);
    }
    --limitedQueued_;
    return task;
}

void WorkerPool::QueueLimitedLocked(uint32_t lane, std::function<void()> task) {
    auto& queue = lanes_[lane];
    if (queue.empty()) {
        turns_.push_back(lane);
    }
    queue.push_back(std::move(task));
    ++limitedQueued_;
    // A limited thread runs it: one that is idle, else a new one, up to limitedThreads_.
    if (limitedIdle_ < limitedQueued_ && limitedWorkers_.size() < limitedThreads_) {
        try {
            StartLimitedThreadLocked();
        } catch (const std::exception& e) {
            Log(LogLevel::Warning, "could not start another thread for other users' messages: %s",
                e.what());
        }
    }
    limitedChanged_.notify_one();
}

bool WorkerPool::PostLimited(uint32_t lane, std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (stopping_) {
        return false;
    }
    QueueLimitedLocked(lane, std::move(task));
    return true;
}

bool WorkerPool::Post(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    if (stopping_) {
        return false;
    }
    if (tlsPollingPool == this) {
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
    --starting_;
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

void WorkerPool::RunLimited() {
    LowerToOtherUsersPriority();
    std::unique_lock lock(mutex_);
    for (;;) {
        ++limitedIdle_;
        // A stopping pool ends these threads once the limited tasks have run.
        limitedChanged_.wait(lock, [this] { return !turns_.empty() || stopping_; });
        --limitedIdle_;
        if (turns_.empty()) {
            return;
        }
        auto task = TakeLimitedLocked();
        lock.unlock();
        RunTask(task);
        lock.lock();
    }
}

void WorkerPool::Lead(std::unique_lock<std::mutex>& lock) {
    leading_ = true;
    const uint64_t term = ++term_;
    const ReadingPriority priority;
    bool runSinceRead = false;  // callbacks have run since the last read
    // A leader reads first: one that takes over from a deposed one leaves the callbacks queued
    // meanwhile to the other threads until it has read.
    bool readFirst = true;
    while (!stopping_) {
        // What it read first, then what other threads queued, then read again.
        auto& queue = !batch_.empty() ? batch_ : tasks_;
        if (queue.empty() || readFirst) {
            if (!queue.empty() && wake_) {
                wake_();  // reads what is there, without waiting for more
            }
            readFirst = false;
            // Nothing runs while the leader waits for input: an alarm left set would only wake
            // the watchdog for nothing (a wake-up costs more than clearing it).
            if (alarmArmed_ && !stopping_) {
                SetAlarmLocked(std::chrono::nanoseconds(0));
                alarmArmed_ = false;
            }
            runSinceRead = false;
            lock.unlock();
            tlsPollingPool = this;
            poll_();
            tlsPollingPool = nullptr;
            lock.lock();
            continue;
        }
        auto task = std::move(queue.front());
        queue.pop_front();
        // The watchdog judges the leader by the time since its first callback after the last
        // read, so a run of short callbacks keeps the reading waiting no longer than a long one.
        // The alarm is armed only when it is not armed already; Stop's alarm (which ends the
        // watchdog) stays set.
        const auto now = std::chrono::steady_clock::now();
        if (!runSinceRead) {
            inlineSince_ = now;
            runSinceRead = true;
        }
        inlineRunning_ = true;
        if (!alarmArmed_ && !stopping_) {
            const auto ran = now - inlineSince_;
            SetAlarmLocked(ran < handOver_ ? std::chrono::nanoseconds(handOver_ - ran)
                                           : std::chrono::nanoseconds(1));
            alarmArmed_ = true;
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
    for (;;) {
        uint64_t expirations = 0;
        if (::read(alarm_, &expirations, sizeof(expirations)) < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            Log(LogLevel::Error, "the callback alarm failed: %s", std::strerror(errno));
            return;
        }
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        alarmArmed_ = false;
        if (!inlineRunning_) {
            continue;  // the callback ended as the alarm went off
        }
        // The alarm may have been set for an earlier run of callbacks: judge the leader by the
        // time since it last read.
        const auto ran = std::chrono::steady_clock::now() - inlineSince_;
        if (ran >= handOver_) {
            DeposeLocked();
        } else {
            SetAlarmLocked(handOver_ - ran);
            alarmArmed_ = true;
        }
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
        std::move(limitedWorkers_.begin(), limitedWorkers_.end(), std::back_inserter(threads));
        limitedWorkers_.clear();
        watchdog.swap(watchdog_);
        ids_.clear();
        if (alarm_ >= 0) {
            SetAlarmLocked(std::chrono::nanoseconds(1));  // wakes the watchdog to end it
        }
    }
    changed_.notify_all();
    limitedChanged_.notify_all();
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
