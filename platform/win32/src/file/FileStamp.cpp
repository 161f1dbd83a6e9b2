/*
 * Records a path's identity and timestamps from stat and compares two records to tell whether a
 * file changed; a path stat cannot read leaves a default stamp.
 */
#include "file/FileStamp.h"

#include <sys/stat.h>

namespace win32 {
namespace {

bool SameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

FileStamp StampOfFile(const std::string& path) {
    FileStamp stamp;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        stamp = {true,       S_ISREG(st.st_mode), st.st_dev, st.st_ino,
                 st.st_size, st.st_mtim,          st.st_ctim};
    }
    return stamp;
}

bool SameFileState(const FileStamp& a, const FileStamp& b, bool withChangeTime) {
    return a.exists == b.exists && a.regular == b.regular && a.device == b.device &&
           a.inode == b.inode && a.size == b.size && SameTime(a.modified, b.modified) &&
           (!withChangeTime || SameTime(a.changed, b.changed));
}

// Seconds decide first and nanoseconds break a tie, so time plus kStampSettleTime equal to now
// already counts as settled.
bool SettledBy(const timespec& time, const timespec& now) {
    const time_t settledAt = time.tv_sec + static_cast<time_t>(kStampSettleTime.count());
    return settledAt < now.tv_sec || (settledAt == now.tv_sec && time.tv_nsec <= now.tv_nsec);
}

}  // namespace win32
