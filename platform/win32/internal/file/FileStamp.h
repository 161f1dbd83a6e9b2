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

// Whether `time` lies at least `settle` before `now` (a time ahead of `now` never does). A file
// written less than that long ago may hide a change behind an unchanged stamp: file times keep
// only the coarse clock's resolution, and a writer's change becomes visible only once written.
WIN32_INTERNAL bool SettledBy(const timespec& time, const timespec& now,
                              std::chrono::seconds settle);

}  // namespace win32
