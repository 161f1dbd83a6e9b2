// Thread objects: a thread started by the layer is a kernel object whose handle is signalled
// when the thread has ended (its function returned and what it held for itself released: its
// thread_local objects and OpenSSL's state of it), and which keeps the function's result as the
// thread's exit code while handles refer to it.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "handles/KernelObject.h"
#include "minwindef.h"

namespace win32 {

class ThreadObject final : public KernelObject, public Waitable {
public:
    ObjectType Type() const override { return ObjectType::Thread; }
    Waitable* AsWaitable() override { return this; }

    DWORD Lock(Deadline) override { return ERROR_SUCCESS; }
    void Unlock() override {}
    const void* LockOrder() const override { return this; }
    WaitState Check() override;
    void Acquire() override {}
    uint32_t ChangeStamp() override;
    void WaitForChange(uint32_t stamp, Deadline deadline) override;

    // The function's result once it has returned.
    std::optional<DWORD> ExitCode();
    // Called by the thread when its function has returned and its own state is released.
    void Ended(DWORD exitCode);

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::optional<DWORD> exitCode_;
};

using ThreadStart = unsigned (*)(void*);

struct StartedThread {
    HANDLE handle = nullptr;
    DWORD id = 0;
};

// Starts `start(argument)` on a new thread at once; the handle refers to its thread object.
WIN32_INTERNAL Result<StartedThread> StartThread(ThreadStart start, void* argument);

}  // namespace win32
