// The C runtime's stream functions on UTF-16 paths (zelcrt.h).
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/ExportGuard.h"
#include "file/Paths.h"
#include "zelcrt.h"

namespace {

// fopen's mode for a Windows mode: the access letter, then "+", "b" and "t" in any order, then
// an optional "x"; "e" is added so that the descriptor is closed in started programs.
bool ToLinuxMode(const WCHAR* mode, std::string& out) {
    if (mode[0] != u'r' && mode[0] != u'w' && mode[0] != u'a') {
        return false;
    }
    out.assign(1, static_cast<char>(mode[0]));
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
    if (plus) {
        out += '+';
    }
    out += "e";
    if (exclusive) {
        out += 'x';
    }
    return true;
}

}  // namespace

WINBASEAPI FILE* _wfopen(const WCHAR* path, const WCHAR* mode) {
    return zel::GuardExport<FILE*>(nullptr, [&]() -> FILE* {
        std::string linuxMode;
        if (path == nullptr || mode == nullptr || !ToLinuxMode(mode, linuxMode)) {
            errno = EINVAL;
            return nullptr;
        }
        auto linuxPath = win32::ToLinuxPath(path);
        if (!linuxPath.ok()) {
            errno = linuxPath.error == ERROR_INVALID_PARAMETER ? EINVAL : ENOENT;
            return nullptr;
        }
        return ::fopen(linuxPath.value.c_str(), linuxMode.c_str());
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
