// The threads that run a handle's callbacks. The pool grows by one thread whenever a task is
// posted while no thread is idle (up to a cap), so a callback that blocks, for instance on a
// request of its own whose reply needs another callback, never starves the others.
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

    const size_t maxThreads_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::thread> threads_;
    std::vector<std::thread::id> ids_;
    size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace tidewire
