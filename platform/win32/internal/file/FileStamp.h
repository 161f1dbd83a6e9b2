// A file as the file system shows it, taken with one stat and without opening the file: what
// the layer's caches of file-backed answers compare to tell whether the file may have changed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <string>

#include "base/errors.h"

namespace win32 {

struct FileStamp {
    bool exists = false;  // false: the file could not be looked at (then nothing else is set)
    bool regular = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
};

// The stamp of the file at `path` (exists false when stat fails).
WIN32_INTERNAL FileStamp StampOfFile(const std::string& path);

// Whether the two stamps show the same file with the same size and modification time, and, when
// `withChangeTime`, the same change time.
WIN32_INTERNAL bool SameFileState(const FileStamp& a, const FileStamp& b, bool withChangeTime);

// A file written less than this long ago may hide a change behind an unchanged stamp: file times
// keep only the coarse clock's resolution, and a writer's change becomes visible only once
// written. An answer read from such a file is not kept.
inline constexpr std::chrono::seconds kStampSettleTime{2};
// An answer kept on an unchanged stamp is read again after this long, whatever the stamps show.
inline constexpr std::chrono::seconds kStampMaxAge{60};

// Whether `time` lies at least kStampSettleTime before `now` (a time ahead of `now` never does).
WIN32_INTERNAL bool SettledBy(const timespec& time, const timespec& now);

}  // namespace win32
