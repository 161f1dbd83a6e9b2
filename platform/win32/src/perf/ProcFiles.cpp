/*
 * Reads and parses kernel text files under a given /proc root into plain structs: processor tick
 * totals, per-process CPU time, start time, resident size and name, and memory totals. Each reader
 * fetches whole files through ReadSmallFile, splits lines into blank-separated words, and accepts
 * a number only when the whole word parses. Read failures become Win32 errors mapped from errno,
 * and malformed content becomes ERROR_INVALID_DATA. ReadProcesses is the exception: it skips any
 * process it cannot read. No state is kept between calls.
 */
#include "perf/ProcFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <sstream>

#include "base/UniqueFd.h"
#include "base/text.h"

namespace win32::perf {
namespace {

template <typename T>
bool ParseNumber(std::string_view text, T& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // The whole text must be consumed: "12a" and "" fail, and an unsigned T also rejects "-1".
    return ec == std::errc() && end == text.data() + text.size();
}

// Runs of spaces, tabs and newlines collapse, and leading or trailing blanks yield no empty words;
// an all-blank text gives none.
std::vector<std::string_view> SplitBlanks(std::string_view text) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) {
            ++i;
        }
        size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') {
            ++i;
        }
        if (i > start) {
            words.push_back(text.substr(start, i - start));
        }
    }
    return words;
}

std::u16string Name(std::string_view utf8) {
    return Utf8ToUtf16Lossy(utf8);
}

}  // namespace

Result<std::string> ReadSmallFile(const std::string& path) {
    using R = Result<std::string>;
    // O_CLOEXEC keeps the descriptor out of child processes; the descriptor closes when fd goes
    // out of scope.
    UniqueFd fd(RetryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!fd.valid()) {
        return R::Fail(Win32ErrorFromErrno(errno));
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = RetryOnEintr([&] { return ::read(fd.get(), buffer, sizeof buffer); });
        if (n < 0) {
            return R::Fail(Win32ErrorFromErrno(errno));
        }
        // Reading stops at end of file or once more than 16 MiB has been gathered.
        if (n == 0 || text.size() > (16u << 20)) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    return R::Ok(std::move(text));
}

Result<std::vector<CpuTimes>> ReadCpuTimes(const std::string& procRoot) {
    using R = Result<std::vector<CpuTimes>>;
    auto text = ReadSmallFile(procRoot + "/stat");
    if (!text.ok()) {
        return R::Fail(text.error);
    }
    std::vector<CpuTimes> lines;
    std::istringstream in(text.value);
    std::string line;
    while (std::getline(in, line)) {
        // Only lines that begin with "cpu" count; all other lines of the stat file are skipped.
        if (line.compare(0, 3, "cpu") != 0) {
            continue;
        }
        auto words = SplitBlanks(line);
        if (words.size() < 5) {
            return R::Fail(ERROR_INVALID_DATA);
        }
        CpuTimes times;
        // The bare "cpu" line keeps index -1, while "cpu3" parses 3 from after the prefix; a
        // non-numeric suffix fails the whole read.
        if (words[0] != "cpu" && !ParseNumber(words[0].substr(3), times.index)) {
            return R::Fail(ERROR_INVALID_DATA);
        }
        // user nice system idle iowait irq softirq steal [guest guest_nice]; guest time is
        // already counted in user and nice.
        for (size_t i = 1; i < words.size() && i <= 8; ++i) {
            uint64_t value = 0;
            if (!ParseNumber(words[i], value)) {
                return R::Fail(ERROR_INVALID_DATA);
            }
            times.total += value;
            // Word 4 is idle and word 5 is iowait. Example: "cpu 10 2 5 100 7 0 1 0 0 0" sums
            // words 1 to 8 to a total of 125, with idle 100 + 7 = 107.
            if (i == 4 || i == 5) {
                times.idle += value;
            }
        }
        lines.push_back(times);
    }
    if (lines.empty()) {
        return R::Fail(ERROR_INVALID_DATA);
    }
    return R::Ok(std::move(lines));
}

std::optional<StatLine> ParseStatLine(std::string_view line) {
    const size_t open = line.find('(');
    const size_t close = line.rfind(')');
    // The last ')' is used so that a name holding ')' stays whole; a line without both parentheses
    // is rejected.
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        return std::nullopt;
    }
    StatLine stat;
    stat.comm = Name(line.substr(open + 1, close - open - 1));
    // Fields from the third on (state) follow the name.
    auto words = SplitBlanks(line.substr(close + 1));
    // words[0] is field 3 of the stat line, so field n sits at n - 3: utime (14) at 11, stime at
    // 12, start time (22) at 19 and resident pages (24) at 21.
    constexpr size_t kUtime = 14 - 3, kStime = 15 - 3, kStart = 22 - 3, kRss = 24 - 3;
    // At least 22 words are needed; a missing or non-numeric field rejects the line.
    if (words.size() <= kRss || !ParseNumber(words[kUtime], stat.utime) ||
        !ParseNumber(words[kStime], stat.stime) || !ParseNumber(words[kStart], stat.startTime) ||
        !ParseNumber(words[kRss], stat.rssPages)) {
        return std::nullopt;
    }
    return stat;
}

std::vector<ProcessSample> ReadProcesses(const std::string& procRoot, long pageSize) {
    std::vector<uint32_t> pids;
    // An unreadable root yields an empty list rather than an error.
    if (DIR* dir = ::opendir(procRoot.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            uint32_t pid = 0;
            // Only all-digit entry names count, so "self" and other non-process entries drop out,
            // as does 0.
            if (ParseNumber(std::string_view(entry->d_name), pid) && pid != 0) {
                pids.push_back(pid);
            }
        }
        ::closedir(dir);
    }
    // readdir order is unspecified; the sort gives callers ascending pid order.
    std::sort(pids.begin(), pids.end());
    std::vector<ProcessSample> processes;
    processes.reserve(pids.size());
    for (uint32_t pid : pids) {
        const std::string folder = procRoot + "/" + std::to_string(pid);
        auto text = ReadSmallFile(folder + "/stat");
        if (!text.ok()) {
            continue;  // ended since the folder was listed
        }
        auto stat = ParseStatLine(text.value);
        if (!stat) {
            continue;
        }
        ProcessSample sample;
        sample.pid = pid;
        sample.cpuTicks = stat->utime + stat->stime;
        sample.startTime = stat->startTime;
        // rss is counted in pages: 1000 pages at 4096 bytes give 4096000 bytes.
        sample.residentBytes = stat->rssPages * pageSize;
        char target[4096];
        // readlink adds no NUL, so only the returned n bytes are used; a failed read, such as for
        // a kernel thread, leaves the name empty for the fallback below.
        const ssize_t n = ::readlink((folder + "/exe").c_str(), target, sizeof target - 1);
        if (n > 0) {
            std::string_view path(target, static_cast<size_t>(n));
            // A program deleted while it runs reads "<path> (deleted)".
            constexpr std::string_view kDeleted = " (deleted)";
            if (path.size() > kDeleted.size() &&
                path.substr(path.size() - kDeleted.size()) == kDeleted) {
                path.remove_suffix(kDeleted.size());
            }
            // The part after the last '/' is the base name; with no '/', npos plus one wraps to 0
            // and the whole text is kept.
            sample.name = Name(path.substr(path.rfind('/') + 1));
        }
        if (sample.name.empty()) {
            sample.name = std::move(stat->comm);
        }
        processes.push_back(std::move(sample));
    }
    return processes;
}

Result<MemInfo> ReadMemInfo(const std::string& procRoot) {
    using R = Result<MemInfo>;
    auto text = ReadSmallFile(procRoot + "/meminfo");
    if (!text.ok()) {
        return R::Fail(text.error);
    }
    MemInfo info;
    bool total = false, available = false;
    std::istringstream in(text.value);
    std::string line;
    while (std::getline(in, line)) {
        auto words = SplitBlanks(line);
        uint64_t kib = 0;
        // Values are in KiB; lines without a numeric second word are skipped.
        if (words.size() < 2 || !ParseNumber(words[1], kib)) {
            continue;
        }
        const uint64_t bytes = kib * 1024;
        if (words[0] == "MemTotal:") {
            info.total = bytes;
            total = true;
        } else if (words[0] == "MemAvailable:") {
            info.available = bytes;
            available = true;
        } else if (words[0] == "SwapTotal:") {
            info.swapTotal = bytes;
        } else if (words[0] == "SwapFree:") {
            info.swapFree = bytes;
        }
    }
    // Swap lines are optional and stay 0; only MemTotal and MemAvailable are required.
    if (!total || !available) {
        return R::Fail(ERROR_INVALID_DATA);
    }
    return R::Ok(info);
}

}  // namespace win32::perf
