// The thread that runs one request's asynchronous operations, one at a time, and delivers their
// completion notifications on it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace win32::http {

class AsyncWorker {
public:
    AsyncWorker() = default;
    ~AsyncWorker();
    AsyncWorker(const AsyncWorker&) = delete;
    AsyncWorker& operator=(const AsyncWorker&) = delete;

    // Queues a job; the first one starts the thread, which keeps owner alive while it runs.
    // Returns false (and drops the job) once the worker has stopped.
    bool Post(std::function<void()> job, std::shared_ptr<void> owner);

    // Lets the queued jobs run, then ends the thread and waits for it. Called on the worker
    // thread itself, it drops the queued jobs instead and the thread ends after the current job.
    void Stop();

    bool OnWorkerThread() const;

private:
    void Run();
    bool OnWorkerThreadLocked() const {
        return running_ && threadId_ == std::this_thread::get_id();
    }

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    bool dropJobs_ = false;
    bool running_ = false;
    std::thread thread_;
    std::thread::id threadId_;
};

}  // namespace win32::http
