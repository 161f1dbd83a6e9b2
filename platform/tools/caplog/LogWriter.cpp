/*
 * Implements the bounded log. OpenLog opens and vets the file. CopyToLog reads its input in
 * pieces, keeps the file's size and whether it ends inside a line, and rotates to path.1 before a
 * piece would pass the bound. The size comes from fstat at open and after each rotation, then
 * grows by each piece written.
 */
#include "LogWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace caplog {
namespace {

// Repeats a call only while it fails with EINTR; any other result, other errors included, is
// returned as is.
int RetryOnEintr(auto call) {
    int result;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

// Loops because write may take fewer bytes than given; an error or a zero-byte write returns false
// and leaves the rest unwritten.
bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t put = ::write(fd, data, size);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        data += put;
        size -= size_t(put);
    }
    return true;
}

void WriteNote(int fd, const std::string& note) {
    const std::string line = "caplog: " + note + "\n";
    WriteAll(fd, line.data(), line.size());
}

}  // namespace

int OpenLog(const std::string& path, std::string& error) {
    const int fd = RetryOnEintr([&] {
        return ::open(path.c_str(),
                      O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0640);
    });
    if (fd < 0) {
        error = "cannot open the log " + path + ": " + std::strerror(errno);
        return -1;
    }
    struct stat status {};
    // A FIFO, a device or another user's file is refused; fchmod also resets a file that already
    // existed to mode 0640.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
        ::fchmod(fd, 0640) != 0) {
        error = "the log " + path + " is not a regular file of this user";
        ::close(fd);
        return -1;
    }
    // Writes may wait for the disk; only the open must not wait for a planted FIFO.
    ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
    return fd;
}

int CopyToLog(int in, const std::string& path, const LogLimits& limits, std::string& error) {
    int out = OpenLog(path, error);
    if (out < 0) {
        return 1;
    }
    struct stat status {};
    // Appending goes on from the current length, so an existing log counts toward the bound.
    uint64_t size = ::fstat(out, &status) == 0 ? uint64_t(status.st_size) : 0;
    // Whether the log ends inside a line (that a rotation lets end first).
    char lastByte = '\n';
    if (size > 0) {
        // The log descriptor is write-only, so a second, read-only one fetches the last byte; if
        // that fails, the log is taken to end on a newline.
        const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (reader < 0 || ::pread(reader, &lastByte, 1, off_t(size - 1)) != 1) {
            lastByte = '\n';
        }
        if (reader >= 0) {
            ::close(reader);
        }
    }
    bool midLine = lastByte != '\n';
    // A piece never exceeds the bound, so one piece always fits a new file.
    std::vector<char> buffer(size_t(std::min<uint64_t>(limits.maxBytes, 64 << 10)));
    for (;;) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        const char* data = buffer.data();
        size_t left = size_t(got);
        // Rotation needs a log that already holds something; e.g. bound 4096, size 4000 and a
        // 200-byte piece rotate, while a first piece into an empty log never does.
        if (size > 0 && size + left > limits.maxBytes) {
            // The line under way ends in the old file.
            const char* end =
                midLine ? static_cast<const char*>(std::memchr(data, '\n', left)) : nullptr;
            // head counts the bytes through the first newline when a line is open, else zero;
            // those bytes go to the old file even past the bound.
            const size_t head = end == nullptr ? 0 : size_t(end - data) + 1;
            WriteAll(out, data, head);
            data += head;
            left -= head;
            const std::string rotated = path + ".1";
            std::string why;
            int next = -1;
            if (::rename(path.c_str(), rotated.c_str()) != 0) {
                why = std::string("cannot rotate the log: ") + std::strerror(errno);
            } else if ((next = OpenLog(path, why)) >= 0) {
                ::close(out);
                out = next;
            }
            // next stays -1 both when the rename fails and when the new file cannot be opened;
            // either way the descriptor still held is emptied.
            if (next < 0) {
                // Still bounded: the log starts anew where it is.
                ::ftruncate(out, 0);
                WriteNote(out, why + "; its earlier lines were dropped");
            }
            size = ::fstat(out, &status) == 0 ? uint64_t(status.st_size) : 0;
        }
        WriteAll(out, data, left);
        size += left;
        if (left > 0) {
            // The last byte written decides whether the next rotation first waits for a newline.
            midLine = data[left - 1] != '\n';
        }
    }
    ::close(out);
    return 0;
}

}  // namespace caplog
