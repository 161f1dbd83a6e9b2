// zlib's open by a UTF-16 path: the layer opens the file (no link followed, closed on exec) and
// zlib takes the descriptor.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "zelgzip.h"

#include "base/ExportGuard.h"
#include "file/Files.h"
#include "file/Paths.h"

namespace {

// open(2) flags for a gzopen mode, or -1 when the mode names no direction.
int OpenFlagsOfMode(const char* mode) {
    int flags = -1;
    bool exclusive = false;
    for (const char* c = mode; *c != '\0'; ++c) {
        if (*c == 'x') {
            exclusive = true;
        }
        if (flags != -1) {
            continue;
        }
        if (*c == 'r') {
            flags = O_RDONLY;
        } else if (*c == 'w') {
            flags = O_WRONLY | O_CREAT | O_TRUNC;
        } else if (*c == 'a') {
            flags = O_WRONLY | O_CREAT | O_APPEND;
        }
    }
    if (flags != -1 && exclusive && (flags & O_CREAT)) {
        flags |= O_EXCL;
    }
    return flags;
}

}  // namespace

WINBASEAPI gzFile gzopen_w(LPCWSTR path, const char* mode) {
    return win32::GuardExport<gzFile>(nullptr, [&]() -> gzFile {
        const int flags = mode == nullptr ? -1 : OpenFlagsOfMode(mode);
        if (path == nullptr || flags == -1 || std::strchr(mode, '+') != nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        auto file = win32::ToLinuxPath(path);
        if (!file.ok()) {
            SetLastError(file.error);
            return nullptr;
        }
        const int fd = win32::RetryOnEintr([&] {
            return ::open(file.value.c_str(), flags | O_NOFOLLOW | O_CLOEXEC,
                          win32::kOwnerOnlyFileMode);
        });
        if (fd < 0) {
            SetLastError(errno == ENOENT ? win32::MissingPathError(file.value)
                                         : win32::Win32ErrorFromErrno(errno));
            return nullptr;
        }
        // What is written holds a vault or a copy of one: the file is its owner's alone, whatever
        // the umask or the mode an existing file had.
        if ((flags & O_CREAT) && ::fchmod(fd, win32::kOwnerOnlyFileMode) != 0) {
            const DWORD error = win32::Win32ErrorFromErrno(errno);
            ::close(fd);
            SetLastError(error);
            return nullptr;
        }
        gzFile gz = gzdopen(fd, mode);
        if (gz == nullptr) {
            ::close(fd);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        SetLastError(ERROR_SUCCESS);
        return gz;
    });
}
