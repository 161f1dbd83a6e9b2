// The free space of a volume that writes on behalf of other users are held to: what the file
// system lets processes other than root's still take (statvfs f_bavail), so that a margin kept
// on top of it stays for root's own writes on a volume without reserved blocks too.
#pragma once

#include <sys/statvfs.h>

#include <cstdint>
#include <functional>
#include <string>

#include "base/errors.h"

namespace win32 {

// Reads the free space of the volume that holds `path` (a file or a folder on it).
using VolumeFreeBytes = std::function<Result<uint64_t>(const std::string& path)>;

// The volume's free bytes for processes other than root's, from statvfs.
inline Result<uint64_t> FreeBytesForUsers(const std::string& path) {
    struct statvfs volume {};
    if (RetryOnEintr([&] { return ::statvfs(path.c_str(), &volume); }) != 0) {
        return Result<uint64_t>::Fail(Win32ErrorFromErrno(errno));
    }
    const uint64_t unit = volume.f_frsize != 0 ? volume.f_frsize : volume.f_bsize;
    return Result<uint64_t>::Ok(static_cast<uint64_t>(volume.f_bavail) * unit);
}

// Whether `bytes` more written leave at least `margin` free on the volume of `path`; false too
// when its free space cannot be read (a write that cannot be judged is not made).
inline bool LeavesFree(const VolumeFreeBytes& freeBytes, const std::string& path, uint64_t bytes,
                       uint64_t margin) {
    const Result<uint64_t> available = freeBytes ? freeBytes(path) : FreeBytesForUsers(path);
    return available.ok() && bytes <= available.value && available.value - bytes >= margin;
}

}  // namespace win32
