/*
 * Tracks the processes behind process handles in two ways. A child started by this process gets a
 * shared ChildProcess record, registered by pid in a global map, plus a detached reaper thread
 * that waits for it, removes it from the map and stores its exit code; waiters block on the
 * record's condition variable. Any other pid is watched through a pidfd, which polls readable once
 * that process has ended. OpenProcessObject checks the map first, so opening a child's pid yields
 * the record that knows its exit code.
 */
#include "process/ProcessObject.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "processthreadsapi.h"

namespace win32 {
namespace {

struct Children {
    std::mutex lock;
    // Weak pointers mean the map alone never keeps a record alive; the reaper thread's own copy
    // does until the child has been waited for.
    std::map<pid_t, std::weak_ptr<ChildProcess>> byPid;
};

Children& TheChildren() {
    // Allocated once and never destroyed, so detached reaper threads can still lock it while
    // static objects are torn down at exit.
    static Children* children = new Children;
    return *children;
}

// Called through syscall(): this glibc's <sys/pidfd.h> lacks C linkage for C++.
int OpenPidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int SignalPidfd(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// 60 s cap: a longer deadline makes poll return early and the caller must check again.
int PollTimeout(Deadline deadline) {
    if (deadline == Deadline::max()) {
        return -1;
    }
    // The remaining time is rounded up, so 0.4 ms left becomes 1 ms rather than a non-blocking 0.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), 60000));
}

}  // namespace

std::optional<DWORD> ChildProcess::ExitCode() {
    std::lock_guard<std::mutex> guard(lock_);
    return exitCode_;
}

bool ChildProcess::WaitUntil(Deadline deadline) {
    std::unique_lock<std::mutex> guard(lock_);
    if (deadline == Deadline::max()) {
        changed_.wait(guard, [&] { return exitCode_.has_value(); });
        return true;
    }
    return changed_.wait_until(guard, deadline, [&] { return exitCode_.has_value(); });
}

bool ChildProcess::Terminate(DWORD exitCode) {
    std::lock_guard<std::mutex> guard(lock_);
    if (exitCode_) {
        return false;
    }
    // Still unreaped under this lock, so the pid cannot have been reused yet.
    terminateCode_ = exitCode;
    ::kill(pid_, SIGKILL);
    return true;
}

// A pending Terminate code wins over the real status; otherwise a death by signal maps to 128 plus
// the signal, so SIGKILL (9) gives 137.
void ChildProcess::Ended(int status) {
    std::lock_guard<std::mutex> guard(lock_);
    if (terminateCode_) {
        exitCode_ = *terminateCode_;
    } else if (WIFEXITED(status)) {
        exitCode_ = static_cast<DWORD>(WEXITSTATUS(status));
    } else {
        exitCode_ = 128 + static_cast<DWORD>(WTERMSIG(status));
    }
    changed_.notify_all();
}

std::shared_ptr<ChildProcess> AdoptChild(pid_t pid) {
    auto child = std::make_shared<ChildProcess>(pid);
    {
        Children& children = TheChildren();
        std::lock_guard<std::mutex> guard(children.lock);
        children.byPid[pid] = child;
    }
    std::thread([child] {
        int status = 0;
        pid_t reaped;
        do {
            // WNOWAIT first: the record is updated while the pid is still taken, so Terminate
            // never signals a reused pid.
            siginfo_t info{};
            // With WNOWAIT the child stays waitable; if waitid fails for another reason, status
            // stays 0 and the child is recorded as having exited with code 0.
            reaped = ::waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOWAIT);
        } while (reaped == -1 && errno == EINTR);
        if (reaped == 0) {
            while (::waitpid(child->pid(), &status, 0) == -1 && errno == EINTR) {
            }
        }
        {
            Children& children = TheChildren();
            std::lock_guard<std::mutex> guard(children.lock);
            // The pid leaves the map before the exit code is stored and waiters are woken.
            children.byPid.erase(child->pid());
        }
        child->Ended(status);
    }).detach();
    return child;
}

// A child-backed object has no pidfd: pidfd_ stays -1, so the destructor closes nothing.
ProcessObject::ProcessObject(std::shared_ptr<ChildProcess> child)
    : pid_(child->pid()), child_(std::move(child)) {}

ProcessObject::ProcessObject(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}

ProcessObject::~ProcessObject() {
    if (pidfd_ >= 0) {
        ::close(pidfd_);
    }
}

bool ProcessObject::Ended() {
    if (child_) {
        return child_->ExitCode().has_value();
    }
    // A zero timeout makes this a non-blocking check.
    struct pollfd entry {
        pidfd_, POLLIN, 0
    };
    return ::poll(&entry, 1, 0) > 0;
}

WaitState ProcessObject::Check() {
    return Ended() ? WaitState::Signalled : WaitState::NotSignalled;
}

// The stamp is ignored and ChangeStamp is always 0; this returns on a change or at the deadline,
// and callers recheck through Check.
void ProcessObject::WaitForChange(uint32_t /*stamp*/, Deadline deadline) {
    if (child_) {
        child_->WaitUntil(deadline);
        return;
    }
    struct pollfd entry {
        pidfd_, POLLIN, 0
    };
    RetryOnEintr([&] { return ::poll(&entry, 1, PollTimeout(deadline)); });
}

Result<DWORD> ProcessObject::ExitCode() {
    if (child_) {
        auto code = child_->ExitCode();
        return Result<DWORD>::Ok(code ? *code : STILL_ACTIVE);
    }
    if (!Ended()) {
        return Result<DWORD>::Ok(STILL_ACTIVE);
    }
    return Result<DWORD>::Fail(ERROR_NOT_SUPPORTED);  // another parent collected it
}

DWORD ProcessObject::Terminate(DWORD exitCode) {
    if (child_) {
        return child_->Terminate(exitCode) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
    }
    // A process that has already ended gives ESRCH, reported as access denied, the same answer a
    // child that has already ended gives.
    if (SignalPidfd(pidfd_, SIGKILL) != 0) {
        return errno == ESRCH ? ERROR_ACCESS_DENIED : Win32ErrorFromErrno(errno);
    }
    return ERROR_SUCCESS;
}

Result<std::shared_ptr<ProcessObject>> OpenProcessObject(pid_t pid) {
    using R = Result<std::shared_ptr<ProcessObject>>;
    if (pid <= 0) {
        return R::Fail(ERROR_INVALID_PARAMETER);
    }
    {
        Children& children = TheChildren();
        std::lock_guard<std::mutex> guard(children.lock);
        auto it = children.byPid.find(pid);
        if (it != children.byPid.end()) {
            // An entry whose record has expired falls through to the pidfd path.
            if (auto child = it->second.lock()) {
                return R::Ok(std::make_shared<ProcessObject>(std::move(child)));
            }
        }
    }
    const int pidfd = OpenPidfd(pid);
    if (pidfd < 0) {
        // A pid with no process reads as an invalid parameter.
        return R::Fail(errno == ESRCH ? ERROR_INVALID_PARAMETER : Win32ErrorFromErrno(errno));
    }
    return R::Ok(std::make_shared<ProcessObject>(pid, pidfd));
}

}  // namespace win32
