#include "zeltool/ProgramFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace zeltool {

void SetProgramFileMask() {
    ::umask(022);
}

bool WritePidFile(const std::string& path) {
    const std::string temporary = path + ".tmp";
    // A leftover of an earlier run (or a link put in its place) goes first; O_EXCL then makes a
    // new file of this program's own.
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
        return false;
    }
    int fd;
    do {
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return false;
    }
    char line[32];
    const int length = std::snprintf(line, sizeof line, "%d\n", static_cast<int>(::getpid()));
    const bool written = ::fchmod(fd, 0644) == 0 && length > 0 &&
                         ::write(fd, line, static_cast<size_t>(length)) == length;
    if (::close(fd) != 0 || !written || std::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace zeltool
