// Test helper: runs a program of the build (a tool of the emulated machine, a script) with an
// argument vector, never through a shell, and collects its standard output.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zeltest {

// Starts program with the arguments (passed as they are, so quotes and spaces need no escaping);
// it writes its standard output to stdoutFd (the test's own when negative) and reads stdinFd (an
// empty input when negative); its standard error goes where the test's goes, or with its output
// when errorsToo is set. A path without a slash is looked up in PATH. Answers the child's pid,
// -1 when it could not start.
inline pid_t SpawnProgram(const std::string& program, const std::vector<std::string>& args,
                          int stdoutFd = -1, int stdinFd = -1, bool errorsToo = false) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdinFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (stdoutFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
        if (errorsToo) {
            posix_spawn_file_actions_adddup2(&actions, stdoutFd, 2);
        }
    }
    pid_t pid = -1;
    if (posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits for a started program; its exit code, -1 when it did not start or did not exit.
inline int WaitForProgram(pid_t pid) {
    if (pid < 0) {
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits up to `limit` for a started program: its exit code, or -1 when it did not exit by then
// (it is then killed and collected) or did not start.
inline int WaitForProgramWithin(pid_t pid, std::chrono::milliseconds limit) {
    if (pid < 0) {
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (done < 0 && errno != EINTR) {
            return -1;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            WaitForProgram(pid);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Starts program with its standard output written to outFile (created or emptied, mode 0600),
// for programs a test runs side by side; WaitForProgram collects each.
inline pid_t StartProgram(const std::string& program, const std::vector<std::string>& args,
                          const std::string& outFile) {
    const int fd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return -1;
    }
    const pid_t pid = SpawnProgram(program, args, fd);
    ::close(fd);
    return pid;
}

// Runs program to its end; its exit code (-1 when it could not run or did not exit) and,
// when asked, its standard output. With input, the program reads that text and its standard
// error joins the output. (A peak resident set is measured with /usr/bin/time: a spawned
// child's own counter starts from this process's size.)
inline int RunProgram(const std::string& program, const std::vector<std::string>& args,
                      std::string* output = nullptr, const std::string* input = nullptr) {
    int in = -1;
    if (input != nullptr) {
        char inputPath[] = "/tmp/zel-run-in-XXXXXX";
        in = ::mkstemp(inputPath);
        if (in < 0) {
            return -1;
        }
        ::unlink(inputPath);
        const bool written =
            ::write(in, input->data(), input->size()) == static_cast<ssize_t>(input->size());
        if (!written || ::lseek(in, 0, SEEK_SET) != 0) {
            ::close(in);
            return -1;
        }
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        if (in >= 0) {
            ::close(in);
        }
        return -1;
    }
    const pid_t pid = SpawnProgram(program, args, out[1], in, input != nullptr);
    if (in >= 0) {
        ::close(in);
    }
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(out[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0) {
            text.append(buffer, size_t(got));
        }
    }
    ::close(out[0]);
    if (output != nullptr) {
        *output = text;
    }
    return WaitForProgram(pid);
}

// What a program run to its end printed, each stream apart.
struct ProgramResult {
    int exitCode = -1;  // -1 when it could not run or did not exit
    std::string out;
    std::string err;
};

// Runs program to its end with an empty input, keeping its standard output and error apart.
// `environment` changes the child's environment only: "NAME=value" sets a variable, "NAME"
// removes it.
inline ProgramResult RunProgramCaptured(const std::string& program,
                                        const std::vector<std::string>& args,
                                        const std::vector<std::string>& environment = {}) {
    std::vector<std::string> variables;
    for (char** e = environ; *e != nullptr; ++e) {
        variables.emplace_back(*e);
    }
    for (const std::string& change : environment) {
        const std::string name = change.substr(0, change.find('='));
        std::erase_if(variables, [&](const std::string& v) {
            return v.compare(0, name.size() + 1, name + "=") == 0;
        });
        if (change.find('=') != std::string::npos) {
            variables.push_back(change);
        }
    }
    std::vector<char*> envp;
    for (std::string& v : variables) {
        envp.push_back(v.data());
    }
    envp.push_back(nullptr);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    ProgramResult result;
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return result;
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    // Both pipes are read as they fill, so a child that writes much to one never blocks.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* texts[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                texts[i]->append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd& fd : fds) {
        if (fd.fd >= 0) {
            ::close(fd.fd);
        }
    }
    result.exitCode = WaitForProgram(pid);
    return result;
}

// The standard output of a program run with the arguments (empty when it could not run).
inline std::string ProgramOutput(const std::string& program, const std::vector<std::string>& args) {
    std::string output;
    RunProgram(program, args, &output);
    return output;
}

}  // namespace zeltest
