// Test helper: the memory of a running process as the kernel counts it, for tests that bound
// what a process holds while it handles a large input and what it keeps afterwards.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace zeltest {

// The address sanitizer keeps freed memory in quarantine and pads every allocation, so what a
// process holds there says nothing about what it holds in a normal build.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizedMemory = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitizedMemory = true;
#else
inline constexpr bool kSanitizedMemory = false;
#endif
#else
inline constexpr bool kSanitizedMemory = false;
#endif

// A "Vm…" line of /proc/<pid>/status ("VmRSS", "VmHWM" …) in KiB; -1 when it cannot be read.
inline long ProcessMemoryKib(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, field.size() + 1, field + ":") == 0) {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return -1;
}

// Starts the process's peak resident set (VmHWM) again from its current resident set; false
// when the kernel refused (the caller needs the right to trace the process).
inline bool ResetPeakMemory(pid_t pid) {
    std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

}  // namespace zeltest
