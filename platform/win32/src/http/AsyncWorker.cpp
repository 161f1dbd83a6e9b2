/*
 * One lazily started thread runs the posted jobs in order. The thread ends only after Stop,
 * because Run sleeps while the queue is empty and stopping_ is unset. Stop from another thread
 * drains the queue and joins. Stop from the worker itself sets dropJobs_ instead, since a thread
 * cannot join itself.
 */
#include "http/AsyncWorker.h"

namespace win32::http {

AsyncWorker::~AsyncWorker() {
    if (thread_.joinable()) {
        // The last owner may be the worker itself, ending its own run.
        if (std::this_thread::get_id() == thread_.get_id()) {
            thread_.detach();
        } else {
            Stop();
        }
    }
}

bool AsyncWorker::Post(std::function<void()> job, std::shared_ptr<void> owner) {
    std::lock_guard<std::mutex> lock(mutex_);
    // While a stop is pending but the thread still runs, jobs are still queued.
    if (stopping_ && !running_) {
        return false;
    }
    jobs_.push_back(std::move(job));
    if (!running_) {
        running_ = true;
        // The owner captured here keeps the enclosing object alive as long as the thread runs.
        thread_ = std::thread([this, owner = std::move(owner)]() mutable {
            Run();
            // Releasing the owner may destroy this worker: nothing touches it afterwards.
            owner.reset();
        });
        threadId_ = thread_.get_id();
    }
    wake_.notify_one();
    return true;
}

void AsyncWorker::Run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // The predicate means an empty queue after waking implies stopping_ is set.
            wake_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
            if (dropJobs_) {
                jobs_.clear();
            }
            if (jobs_.empty()) {
                // running_ is cleared under the lock, so a later Post sees the worker as stopped
                // and refuses.
                running_ = false;
                return;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

void AsyncWorker::Stop() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        // Joining from the worker thread would wait on itself.
        if (OnWorkerThreadLocked()) {
            dropJobs_ = true;
            wake_.notify_one();
            return;
        }
        thread = std::move(thread_);
        wake_.notify_one();
    }
    if (thread.joinable()) {
        thread.join();
    }
}

bool AsyncWorker::OnWorkerThread() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return OnWorkerThreadLocked();
}

}  // namespace win32::http
