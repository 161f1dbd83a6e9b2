// The threads of a bus handle. One thread at a time (the leader) waits for the connection, reads
// and then runs the callbacks it made due itself, one after the other, before it reads again: a
// delivery costs no hand-over between threads. When the leader starts running callbacks an alarm
// (a timerfd) is armed unless it is armed already; it is cleared when the leader goes back to
// waiting for input, so a batch of callbacks costs two timer calls and a watchdog that stays
// asleep. When the alarm goes off (a millisecond later) the watchdog judges the leader by the
// time it has spent in callbacks since it last read: after a millisecond the leader is deposed:
// another thread (started if none is idle, up to a cap) takes over the reading and the callbacks
// still queued, and the old leader rejoins the followers when its callback returns. So neither a
// callback that blocks (for instance on a request of its own whose reply needs another callback)
// nor a run of short ones keeps the connection unread for more than about a millisecond; and the
// watchdog wakes only when callbacks have kept the leader from reading for that long.
//
// Limited tasks (the deliveries of senders the handle does not trust) are kept apart: they run
// on threads of their own, a few (two by default, for all such senders together), started when
// first needed and run at a lower scheduling priority, so neither the reading nor the callbacks
// of root and the process's own user ever wait for them, for a thread or for a processor. Each
// sender's tasks wait in a lane of their own (its uid), and the lanes take turns, one task each:
// one user's flood waits behind itself, not in front of another user's request. A flood of
// them therefore costs a bounded number of threads and a bounded share of the processors.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tidewire {

class WorkerPool {
public:
    static constexpr size_t kDefaultLimitedThreads = 2;
    // The niceness the limited threads take at least (the ordinary ones keep the process's).
    static constexpr int kLimitedNice = 10;
    // The niceness the thread that reads takes while it leads, where the process may raise its
    // priority (root): other users' processes that flood it never outrun its reading for a
    // processor.
    static constexpr int kReadingNice = -10;

    explicit WorkerPool(size_t minThreads = 2, size_t maxThreads = 64,
                        std::chrono::microseconds handOver = std::chrono::milliseconds(1),
                        size_t limitedThreads = kDefaultLimitedThreads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Starts the threads. poll waits for input once and processes it (the tasks it posts are
    // run by the leader afterwards); wake makes a waiting poll return.
    bool Start(std::function<void()> poll, std::function<void()> wake);
    // Queues a task; false once the pool is stopping.
    bool Post(std::function<void()> task);
    // Queues a limited task in its lane (the sender's uid); false once the pool is stopping. It
    // runs on one of the limitedThreads threads kept for such tasks (never on the reading thread
    // nor on a thread of the ordinary tasks), when its lane's turn comes (the lanes with tasks
    // waiting take turns). The caller bounds what one lane may hold (the bus's sender backlog).
    bool PostLimited(uint32_t lane, std::function<void()> task);
    // Runs the queued tasks to the end, then joins every thread. Must not be called from a
    // pool thread.
    void Stop();
    // True on one of this pool's threads.
    bool OnPoolThread() const;

    // How often the watchdog took the leadership from a callback (for tests).
    uint64_t Handovers() const;

private:
    void StartThreadLocked();
    void StartLimitedThreadLocked();
    void Run();
    void RunLimited();
    void Lead(std::unique_lock<std::mutex>& lock);
    void Watch();
    void DeposeLocked();
    void SetAlarmLocked(std::chrono::nanoseconds after);  // 0 clears it
    // Hands what the leader read and has not run yet to the other threads.
    void ReleaseBatchLocked();
    void QueueLimitedLocked(uint32_t lane, std::function<void()> task);
    // The next lane's first task; its lane goes to the back of the turns if it holds more.
    std::function<void()> TakeLimitedLocked();

    const size_t minThreads_;
    const size_t maxThreads_;
    const std::chrono::microseconds handOver_;
    const size_t limitedThreads_;
    std::function<void()> poll_;
    std::function<void()> wake_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::condition_variable limitedChanged_;   // a limited task queued, or stopping
    std::deque<std::function<void()>> tasks_;  // for any thread
    std::deque<std::function<void()>> batch_;  // read by the leader, run by it
    // The limited tasks, for the followers, limitedThreads_ at once: each lane's in order, and
    // the lanes that hold tasks in the order of their turns.
    std::unordered_map<uint32_t, std::deque<std::function<void()>>> lanes_;
    std::deque<uint32_t> turns_;
    size_t limitedQueued_ = 0;
    size_t limitedIdle_ = 0;
    std::vector<std::thread> limitedWorkers_;
    std::vector<std::thread> threads_;
    std::vector<std::thread::id> ids_;
    size_t idle_ = 0;
    size_t starting_ = 0;  // started, not yet waiting for work
    bool leading_ = false;
    uint64_t term_ = 0;  // counts leaderships; a deposed leader sees it changed
    bool stopping_ = false;

    // The leader's callbacks, as the watchdog sees them: one runs, and the leader has run
    // callbacks since inlineSince_ without reading.
    bool inlineRunning_ = false;
    std::chrono::steady_clock::time_point inlineSince_;
    int alarm_ = -1;
    // Set until the watchdog has read its expiry or the leader cleared it.
    bool alarmArmed_ = false;
    uint64_t handovers_ = 0;
    std::thread watchdog_;
};

// Lowers the calling thread to the priority of other users' work (WorkerPool::kLimitedNice,
// where it runs above that): the limited threads, and any thread that serves other users alone.
void LowerToOtherUsersPriority();

}  // namespace tidewire
