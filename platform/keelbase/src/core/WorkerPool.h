// The threads of a bus handle, organised as leaders and followers: one thread at a time (the
// leader) waits for the connection and reads; when it has read a message it hands the
// leadership to an idle thread and runs the first callback itself, so a delivery costs no
// hand-over between threads. The pool grows by a thread whenever work is waiting and no thread
// is idle (up to a cap), so a callback that blocks, for instance on a request of its own whose
// reply needs another callback, never starves the others.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tidewire {

class WorkerPool {
public:
    explicit WorkerPool(size_t minThreads = 2, size_t maxThreads = 64);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Starts the threads. poll waits for input once and processes it (its Post calls are
    // collected for the leader); wake makes a waiting poll return.
    bool Start(std::function<void()> poll, std::function<void()> wake);
    // Queues a task; false once the pool is stopping.
    bool Post(std::function<void()> task);
    // Runs the queued tasks to the end, then joins every thread. Must not be called from a
    // pool thread.
    void Stop();
    // True on one of this pool's threads.
    bool OnPoolThread() const;

private:
    void StartThreadLocked();
    void Run();

    const size_t minThreads_;
    const size_t maxThreads_;
    std::function<void()> poll_;
    std::function<void()> wake_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::thread> threads_;
    std::vector<std::thread::id> ids_;
    size_t idle_ = 0;
    bool leading_ = false;
    bool stopping_ = false;
};

}  // namespace tidewire
