// Process objects. A child started here is reaped by a thread of its own as soon as it ends,
// so it never lingers as a zombie; its exit code is kept for GetExitCodeProcess while handles
// refer to it. Other processes are watched through a pidfd, which stays bound to the process
// even when its pid is reused.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "handles/KernelObject.h"

namespace win32 {

class ChildProcess {
public:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    pid_t pid() const { return pid_; }
    std::optional<DWORD> ExitCode();
    bool WaitUntil(Deadline deadline);
    // Ends the child; its exit code will be the one given. False when it has ended already.
    bool Terminate(DWORD exitCode);
    void Ended(int status);  // called by the reaper

private:
    const pid_t pid_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::optional<DWORD> exitCode_;
    std::optional<DWORD> terminateCode_;
};

// Starts reaping a child just started; the record is found again by OpenProcess.
WIN32_INTERNAL std::shared_ptr<ChildProcess> AdoptChild(pid_t pid);

class ProcessObject final : public KernelObject, public Waitable {
public:
    explicit ProcessObject(std::shared_ptr<ChildProcess> child);
    ProcessObject(pid_t pid, int pidfd);
    ~ProcessObject() override;

    ObjectType Type() const override { return ObjectType::Process; }
    Waitable* AsWaitable() override { return this; }

    DWORD Lock(Deadline) override { return ERROR_SUCCESS; }
    void Unlock() override {}
    const void* LockOrder() const override { return this; }
    WaitState Check() override;
    void Acquire() override {}
    uint32_t ChangeStamp() override { return 0; }
    void WaitForChange(uint32_t stamp, Deadline deadline) override;

    pid_t pid() const { return pid_; }
    Result<DWORD> ExitCode();
    DWORD Terminate(DWORD exitCode);

private:
    bool Ended();

    pid_t pid_;
    std::shared_ptr<ChildProcess> child_;
    int pidfd_ = -1;
};

// OpenProcess' work.
WIN32_INTERNAL Result<std::shared_ptr<ProcessObject>> OpenProcessObject(pid_t pid);

}  // namespace win32
