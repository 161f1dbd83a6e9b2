// Test helper: runs a program of the build (or any program by path) to its end with the given
// standard input, and answers its exit code and everything it wrote to standard output and
// standard error.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace zeltest {

struct ProgramResult {
    int exitCode = -1;   // -1 when the program could not be started or did not exit normally
    std::string output;  // standard output and standard error, interleaved as written
};

inline ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                                const std::string& input) {
    ProgramResult result;
    char inputPath[] = "/tmp/zel-run-in-XXXXXX";
    char outputPath[] = "/tmp/zel-run-out-XXXXXX";
    const int in = ::mkstemp(inputPath);
    const int out = ::mkstemp(outputPath);
    if (in < 0 || out < 0) {
        return result;
    }
    if (::write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
        return result;
    }
    ::lseek(in, 0, SEEK_SET);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, out, 2);
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in);
    ::close(out);
    std::ifstream written(outputPath, std::ios::binary);
    std::ostringstream text;
    text << written.rdbuf();
    result.output = text.str();
    ::unlink(inputPath);
    ::unlink(outputPath);
    return result;
}

}  // namespace zeltest
