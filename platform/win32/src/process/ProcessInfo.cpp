#include "process/ProcessInfo.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace win32 {
namespace {

// Reads /proc/<pid>/stat: state (field 3) and start time (field 22). The command name in
// field 2 may hold blanks and parentheses, so fields are counted from the last ')'.
bool ReadStat(pid_t pid, char* state, uint64_t* start) {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
    const int fd = RetryOnEintr([&] { return ::open(path, O_RDONLY | O_CLOEXEC); });
    if (fd < 0) {
        return false;
    }
    char buffer[1024];
    const ssize_t n = RetryOnEintr([&] { return ::read(fd, buffer, sizeof(buffer) - 1); });
    ::close(fd);
    if (n <= 0) {
        return false;
    }
    buffer[n] = '\0';
    const char* p = std::strrchr(buffer, ')');
    if (p == nullptr || p[1] != ' ') {
        return false;
    }
    p += 2;
    *state = *p;
    // After the state come fields 4..21; the start time is the 19th field after the state.
    for (int field = 0; field < 19; ++field) {
        p = std::strchr(p, ' ');
        if (p == nullptr) {
            return false;
        }
        ++p;
    }
    *start = std::strtoull(p, nullptr, 10);
    return true;
}

}  // namespace

uint64_t ProcessStartTime(pid_t pid) {
    char state = 0;
    uint64_t start = 0;
    if (!ReadStat(pid, &state, &start) || state == 'Z' || state == 'X') {
        return 0;
    }
    return start == 0 ? 1 : start;
}

uint64_t CurrentProcessStartTime() {
    return ProcessStartTime(::getpid());
}

bool IsProcessAlive(pid_t pid, uint64_t startTime) {
    if (pid <= 0) {
        return false;
    }
    if (::kill(pid, 0) != 0 && errno == ESRCH) {
        return false;
    }
    // 0: a zombie, or a process that ended between the two looks.
    const uint64_t now = ProcessStartTime(pid);
    return now != 0 && (startTime == 0 || now == startTime);
}

bool IsThreadAlive(pid_t pid, pid_t tid) {
    if (::syscall(SYS_tgkill, pid, tid, 0) == 0) {
        return true;
    }
    return errno != ESRCH;
}

pid_t CurrentThreadId() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

}  // namespace win32
