// Readers of the kernel's text files under /proc: processor times, processes, memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace win32::perf {

// One line of /proc/stat: the aggregate "cpu" line (index -1) or "cpuN" (index N), in ticks.
// Idle counts the idle and the I/O-wait time, as Windows counts a processor waiting for I/O
// as idle; total is the sum of every state before the guest times.
struct CpuTimes {
    int index = -1;
    uint64_t idle = 0;
    uint64_t total = 0;
};

// The "cpu" lines of <procRoot>/stat in file order; ERROR_INVALID_DATA when there is none.
WIN32_INTERNAL Result<std::vector<CpuTimes>> ReadCpuTimes(const std::string& procRoot);

// The fields of one /proc/<pid>/stat line the counters use.
struct StatLine {
    std::u16string comm;  // the name between the first '(' and the last ')'
    uint64_t utime = 0;
    uint64_t stime = 0;
    uint64_t startTime = 0;
    int64_t rssPages = 0;
};

// Splits a stat line at its last ')': a program name may hold blanks and parentheses.
WIN32_INTERNAL std::optional<StatLine> ParseStatLine(std::string_view line);

struct ProcessSample {
    uint32_t pid = 0;
    std::u16string name;  // base name of the program file, else the stat line's name
    uint64_t cpuTicks = 0;
    uint64_t startTime = 0;
    int64_t residentBytes = 0;
};

// Every process of <procRoot> in ascending pid order. A process that ends while it is read is
// left out.
WIN32_INTERNAL std::vector<ProcessSample> ReadProcesses(const std::string& procRoot, long pageSize);

// MemTotal, MemAvailable, SwapTotal and SwapFree of <procRoot>/meminfo in bytes;
// ERROR_INVALID_DATA when MemTotal or MemAvailable is missing.
struct MemInfo {
    uint64_t total = 0;
    uint64_t available = 0;
    uint64_t swapTotal = 0;
    uint64_t swapFree = 0;
};
WIN32_INTERNAL Result<MemInfo> ReadMemInfo(const std::string& procRoot);

// A whole small text file; the errno-mapped error when it cannot be read.
WIN32_INTERNAL Result<std::string> ReadSmallFile(const std::string& path);

}  // namespace win32::perf
