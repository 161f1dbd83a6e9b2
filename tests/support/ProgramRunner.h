// Test helper: runs a program of the build (a tool of the emulated machine) with arguments and
// collects its standard output.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

namespace zeltest {

// Runs program with the arguments (each quoted for the shell; none may hold a single quote)
// and answers its exit code (-1 when it could not run or did not exit) and standard output.
inline int RunProgram(const std::string& program, const std::vector<std::string>& args,
                      std::string* output = nullptr) {
    std::string command = program;
    for (const auto& arg : args) {
        command += " '" + arg + "'";
    }
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    std::string out;
    char buffer[512];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.append(buffer, got);
    }
    const int status = ::pclose(pipe);
    if (output != nullptr) {
        *output = out;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace zeltest
