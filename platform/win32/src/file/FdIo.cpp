#include "file/FdIo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace win32 {

DWORD WriteAll(int fd, const char* data, size_t size) {
    for (size_t done = 0; done < size;) {
        const ssize_t n = RetryOnEintr([&] { return ::write(fd, data + done, size - done); });
        if (n < 0) {
            return Win32ErrorFromErrno(errno);
        }
        done += static_cast<size_t>(n);
    }
    return ERROR_SUCCESS;
}

Result<std::string> ReadAll(int fd) {
    std::string content;
    char buffer[16384];
    for (;;) {
        const ssize_t n = RetryOnEintr([&] { return ::read(fd, buffer, sizeof buffer); });
        if (n < 0) {
            return Result<std::string>::Fail(Win32ErrorFromErrno(errno));
        }
        if (n == 0) {
            return Result<std::string>::Ok(std::move(content));
        }
        content.append(buffer, static_cast<size_t>(n));
    }
}

DWORD ReplaceFileAtomically(const std::string& target, mode_t mode,
                            const std::function<DWORD(int fd)>& fill) {
    const std::string temp = target + ".zelnew-" + std::to_string(::getpid());
    const int fd = RetryOnEintr([&] {
        return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 07777);
    });
    if (fd < 0) {
        return errno == ENOENT ? ERROR_PATH_NOT_FOUND : Win32ErrorFromErrno(errno);
    }
    DWORD err = fill(fd);
    if (err == ERROR_SUCCESS && ::fchmod(fd, mode & 07777) != 0) {
        err = Win32ErrorFromErrno(errno);
    }
    if (::close(fd) != 0 && err == ERROR_SUCCESS) {
        err = Win32ErrorFromErrno(errno);
    }
    if (err == ERROR_SUCCESS && ::rename(temp.c_str(), target.c_str()) != 0) {
        err = Win32ErrorFromErrno(errno);
    }
    if (err != ERROR_SUCCESS) {
        ::unlink(temp.c_str());
    }
    return err;
}

}  // namespace win32
