#include "thread/ThreadObject.h"

#include <openssl/crypto.h>

#include <system_error>
#include <thread>

#include "handles/HandleTable.h"
#include "process/ProcessInfo.h"

namespace win32 {

WaitState ThreadObject::Check() {
    std::lock_guard<std::mutex> guard(lock_);
    return exitCode_ ? WaitState::Signalled : WaitState::NotSignalled;
}

uint32_t ThreadObject::ChangeStamp() {
    std::lock_guard<std::mutex> guard(lock_);
    return exitCode_ ? 1 : 0;
}

void ThreadObject::WaitForChange(uint32_t stamp, Deadline deadline) {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait_until(guard, deadline, [&] { return (exitCode_ ? 1u : 0u) != stamp; });
}

std::optional<DWORD> ThreadObject::ExitCode() {
    std::lock_guard<std::mutex> guard(lock_);
    return exitCode_;
}

void ThreadObject::Ended(DWORD exitCode) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        exitCode_ = exitCode;
    }
    changed_.notify_all();
}

namespace {

// Signals the thread object once everything the thread holds for itself is released, as Windows
// signals a thread's handle only after its libraries were told it detaches. It is the thread's
// first thread_local with a destructor, so it is destroyed after every other one of the thread
// (C++ destroys them in the reverse order of their construction); OpenSSL's per-thread state
// (its error queue, its random generators) goes with it, which OpenSSL would otherwise free
// only in a key destructor after this. So a caller that waited for the handle and then ends
// the process (OpenSSL's exit handler deletes those keys) leaves none of the thread's state
// behind, and no destructor of the thread runs while the process is ending.
struct ThreadEnd {
    std::shared_ptr<ThreadObject> object;
    DWORD exitCode = 0;
    ~ThreadEnd() {
        OPENSSL_thread_stop();
        if (object) {
            object->Ended(exitCode);
        }
    }
};

}  // namespace

Result<StartedThread> StartThread(ThreadStart start, void* argument) {
    auto object = std::make_shared<ThreadObject>();
    const HANDLE handle = InsertHandle(object);
    // The thread tells its id before it runs the function, so the caller learns it at once.
    struct Start {
        std::mutex lock;
        std::condition_variable told;
        DWORD id = 0;
    };
    auto told = std::make_shared<Start>();
    try {
        std::thread([object, start, argument, told] {
            thread_local ThreadEnd end;
            end.object = object;
            {
                std::lock_guard<std::mutex> guard(told->lock);
                told->id = static_cast<DWORD>(CurrentThreadId());
            }
            told->told.notify_all();
            end.exitCode = static_cast<DWORD>(start(argument));
        }).detach();
    } catch (const std::system_error&) {
        RemoveHandle(handle);
        return Result<StartedThread>::Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    std::unique_lock<std::mutex> guard(told->lock);
    told->told.wait(guard, [&] { return told->id != 0; });
    return Result<StartedThread>::Ok(StartedThread{handle, told->id});
}

}  // namespace win32
