#include "thread/ThreadObject.h"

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
            {
                std::lock_guard<std::mutex> guard(told->lock);
                told->id = static_cast<DWORD>(CurrentThreadId());
            }
            told->told.notify_all();
            object->Ended(static_cast<DWORD>(start(argument)));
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
