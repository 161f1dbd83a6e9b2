// The C runtime's stream functions on UTF-16 paths (zelcrt.h).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/ExportGuard.h"
#include "base/UniqueFd.h"
#include "file/Files.h"
#include "file/Paths.h"
#include "zelcrt.h"

namespace {

// A Windows mode as open(2) flags and the mode fdopen takes: the access letter, then "+", "b"
// and "t" in any order, then an optional "x" (after "w" only).
struct StreamMode {
    int flags = 0;
    std::string fdopenMode;
};

bool ToStreamMode(const WCHAR* mode, StreamMode& out) {
    if (mode[0] != u'r' && mode[0] != u'w' && mode[0] != u'a') {
        return false;
    }
    bool plus = false;
    bool binary = false;
    bool exclusive = false;
    for (const WCHAR* c = mode + 1; *c != 0; ++c) {
        if (exclusive) {
            return false;  // "x" comes last
        }
        if (*c == u'+' && !plus) {
            plus = true;
        } else if ((*c == u'b' || *c == u't') && !binary) {
            binary = true;
        } else if (*c == u'x' && mode[0] == u'w') {
            exclusive = true;
        } else {
            return false;
        }
    }
    const int access = plus ? O_RDWR : mode[0] == u'r' ? O_RDONLY : O_WRONLY;
    const int creation = mode[0] == u'w'   ? O_CREAT | O_TRUNC | (exclusive ? O_EXCL : 0)
                         : mode[0] == u'a' ? O_CREAT | O_APPEND
                                           : 0;
    // The descriptor is not inherited by started programs.
    out.flags = access | creation | O_CLOEXEC;
    out.fdopenMode.assign(1, static_cast<char>(mode[0]));
    if (plus) {
        out.fdopenMode += '+';
    }
    return true;
}

}  // namespace

WINBASEAPI FILE* _wfopen(const WCHAR* path, const WCHAR* mode) {
    return zel::GuardExport<FILE*>(nullptr, [&]() -> FILE* {
        StreamMode streamMode;
        if (path == nullptr || mode == nullptr || !ToStreamMode(mode, streamMode)) {
            errno = EINVAL;
            return nullptr;
        }
        auto linuxPath = win32::ToLinuxPath(path);
        if (!linuxPath.ok()) {
            errno = linuxPath.error == ERROR_INVALID_PARAMETER ? EINVAL : ENOENT;
            return nullptr;
        }
        // A new file gets the layer's file mode, which the umask may narrow but never widen
        // (fopen would create it 0666 less the umask).
        win32::UniqueFd fd(win32::RetryOnEintr([&] {
            return ::open(linuxPath.value.c_str(), streamMode.flags, win32::kNewFileMode);
        }));
        if (!fd.valid()) {
            return nullptr;
        }
        FILE* stream = ::fdopen(fd.get(), streamMode.fdopenMode.c_str());
        if (stream != nullptr) {
            fd.release();
        }
        return stream;
    });
}

WINBASEAPI int _fileno(FILE* stream) {
    if (stream == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return ::fileno(stream);
}

WINBASEAPI int _commit(int fd) {
    return win32::RetryOnEintr([&] { return ::fsync(fd); });
}
