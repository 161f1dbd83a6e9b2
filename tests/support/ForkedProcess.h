// Runs a function in a forked child process, for behaviour that crosses processes. The child
// reports through its exit code (gtest assertions do not work there) and can be told to go on
// or be killed. Both sides talk over pipes, so nothing waits on real time.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>

namespace zeltest {

class ForkedProcess {
public:
    // body(signalReady, waitForGo) → exit code.
    explicit ForkedProcess(std::function<int(ForkedProcess&)> body) {
        if (::pipe(toParent_) != 0 || ::pipe(toChild_) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(toParent_[0]);
            ::close(toChild_[1]);
            inChild_ = true;
            ::_exit(body(*this));
        }
        ::close(toParent_[1]);
        ::close(toChild_[0]);
    }
    ~ForkedProcess() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(inChild_ ? toParent_[1] : toParent_[0]);
        ::close(inChild_ ? toChild_[0] : toChild_[1]);
    }
    ForkedProcess(const ForkedProcess&) = delete;
    ForkedProcess& operator=(const ForkedProcess&) = delete;

    pid_t pid() const { return pid_; }

    // In the child: tells the parent that a step is done (with a small value).
    void Report(char value = 'r') { (void)!::write(toParent_[1], &value, 1); }
    // In the child: blocks until the parent says go.
    void WaitForGo() {
        char c;
        (void)!::read(toChild_[0], &c, 1);
    }

    // In the parent: waits for the child's report (0 when the child ended first).
    char AwaitReport() {
        char c = 0;
        return ::read(toParent_[0], &c, 1) == 1 ? c : 0;
    }
    void Go() { (void)!::write(toChild_[1], "g", 1); }
    void Kill() { ::kill(pid_, SIGKILL); }

    // Waits for the child to end; its exit code, or -1 when a signal ended it (or it could not
    // be started).
    int Join() {
        if (!reaped_ && pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            Reaped(status);
        }
        return exitCode_;
    }
    // The child's exit code (as Join) once it has ended; nothing while it runs.
    std::optional<int> Poll() {
        if (!reaped_ && pid_ > 0) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) != pid_) {
                return std::nullopt;
            }
            Reaped(status);
        }
        return exitCode_;
    }

private:
    void Reaped(int status) {
        reaped_ = true;
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    pid_t pid_ = -1;
    int exitCode_ = -1;
    int toParent_[2] = {-1, -1};
    int toChild_[2] = {-1, -1};
    bool inChild_ = false;
    bool reaped_ = false;
};

}  // namespace zeltest
