// Test helper: a program of the build run as a child process and talked to line by line over
// its standard input and output (a second process of the emulated machine, a bus peer).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/ProgramRunner.h"

namespace zeltest {

class ChildProgram {
public:
    // How the child is started: (program, arguments, its standard output, its standard input)
    // → its pid, -1 when it could not be started.
    using Spawner = std::function<pid_t(const std::string&, const std::vector<std::string>&,
                                        int stdoutFd, int stdinFd)>;

    // Starts `program` with the arguments by the default spawner, as the test's user; with
    // errorsToo the child's standard error joins the output read here.
    ChildProgram(const std::string& program, const std::vector<std::string>& args, bool errorsToo)
        : ChildProgram(program, args,
                       [errorsToo](const std::string& p, const std::vector<std::string>& a,
                                   int stdoutFd, int stdinFd) {
                           return SpawnProgram(p, a, stdoutFd, stdinFd, errorsToo);
                       }) {}

    // Starts `program` with the arguments (by `spawn`, as the test's user when none is given);
    // pid() is -1 when it could not be started.
    explicit ChildProgram(const std::string& program, const std::vector<std::string>& args = {},
                          const Spawner& spawn = nullptr) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) {
            return;
        }
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return;
        }
        pid_ = spawn ? spawn(program, args, out[1], in[0])
                     : SpawnProgram(program, args, out[1], in[0]);
        ::close(in[0]);
        ::close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
    }
    // Closes the child's input (its cue to quit) and waits for it to end.
    ~ChildProgram() {
        if (toChild_ >= 0) {
            ::close(toChild_);
        }
        Wait();
        if (fromChild_ >= 0) {
            ::close(fromChild_);
        }
    }
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    pid_t pid() const { return pid_; }

    // Waits for the child to end (after the test told it to, e.g. with a signal); its exit code,
    // -1 when it did not exit normally.
    int Wait() {
        if (pid_ > 0 && !waited_) {
            waited_ = true;
            exitCode_ = WaitForProgram(pid_);
        }
        return exitCode_;
    }

    // Writes `line` and a newline; false when the child cannot take it.
    bool Send(const std::string& line) {
        const std::string text = line + "\n";
        return toChild_ >= 0 && ::write(toChild_, text.data(), text.size()) == ssize_t(text.size());
    }

    // The next line the child printed, without its newline; "<timeout>" or "<closed>" when none
    // came.
    std::string ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            if (fromChild_ < 0) {
                return "<closed>";
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd fd{fromChild_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&fd, 1, int(left.count())) <= 0) {
                return "<timeout>";
            }
            char chunk[256];
            const ssize_t got = ::read(fromChild_, chunk, sizeof chunk);
            if (got <= 0) {
                return "<closed>";
            }
            buffer_.append(chunk, size_t(got));
        }
    }

private:
    pid_t pid_ = -1;
    bool waited_ = false;
    int exitCode_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::string buffer_;
};

}  // namespace zeltest
