// An outbox of the machine's service stand-ins: a file under the machine root that events are
// appended to, one line each, and that an uploader (or a test) reads and empties. Appends of
// several processes never interleave (each line goes in one write under an exclusive file lock)
// and a read never sees half a line (it holds a shared lock). Failures answer an HRESULT and,
// when asked, a message ("Cannot open the outbox: <reason>" …).
//
// The outbox has a size limit, since whoever can make a process report can make it append: a
// line that would take the file past it is dropped, and counted in a file beside the outbox
// ("<outbox>.dropped", the decimal count) until the outbox is emptied. A quarter of the limit is
// root's alone: the lines of writers other than root together take at most the rest (their
// bytes are counted in "<outbox>.others" until the outbox is emptied), so another user who
// fills the outbox never crowds out root's events. A line of a writer other than root is dropped
// too when it would leave the outbox's volume less than a margin free (64 MiB by default), so
// that on a volume without blocks reserved for root another user who fills the disk through an
// outbox still leaves root's own writes their room.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include <windows.h>

namespace comserver {

class Outbox {
public:
    static constexpr uint64_t kDefaultMaxBytes = uint64_t(16) << 20;
    // What a line of a writer other than root leaves free on the volume at least.
    static constexpr uint64_t kDefaultFreeMargin = uint64_t(64) << 20;

    // Reads the free bytes of the volume holding `path` for writers other than root (statvfs
    // f_bavail); false when it cannot, and the line is then dropped.
    using VolumeFree = std::function<bool(const std::string& path, uint64_t& bytes)>;

    // Who appends: root, or anyone else (the writer's effective uid decides).
    enum class Writer { Root, Other };
    // The part of the limit that writers other than root may take together.
    static constexpr uint64_t OthersMaxBytes(uint64_t maxBytes) { return maxBytes - maxBytes / 4; }

    // relativePath: the file under the machine root, e.g. "analytics/outbox.jsonl"; volumeFree:
    // how the volume's free space is read (statvfs when empty).
    explicit Outbox(std::string relativePath, uint64_t maxBytes = kDefaultMaxBytes,
                    uint64_t freeMargin = kDefaultFreeMargin, VolumeFree volumeFree = {})
        : relativePath_(std::move(relativePath)),
          maxBytes_(maxBytes),
          freeMargin_(freeMargin),
          volumeFree_(std::move(volumeFree)) {}

    // Appends the line and a line break; the file and its folders are created as needed. A line
    // that does not fit under the limit any more is dropped and counted: the answer is then
    // HRESULT_FROM_WIN32(ERROR_DISK_FULL) with "The outbox is full: N line(s) dropped". Another
    // writer's line that would leave the volume less than the margin free is dropped and
    // counted as well, with "The volume keeps too little free space: N line(s) dropped".
    HRESULT Append(const std::string& line, std::string* error = nullptr) const;
    // As above, for the given writer (a test's stand-in for another user).
    HRESULT Append(const std::string& line, Writer writer, std::string* error) const;
    // The whole outbox, empty when nothing was stored.
    HRESULT Read(std::string& text, std::string* error = nullptr) const;
    // How many lines were dropped since the outbox was last emptied.
    HRESULT Dropped(uint64_t& count, std::string* error = nullptr) const;
    // Empties the outbox, and forgets what was dropped.
    HRESULT Clear(std::string* error = nullptr) const;

private:
    HRESULT Path(std::string& path, std::string* error) const;
    // Whether `bytes` more leave the outbox's volume the margin free.
    bool LeavesMargin(const std::string& path, uint64_t bytes) const;

    std::string relativePath_;
    uint64_t maxBytes_;
    uint64_t freeMargin_;
    VolumeFree volumeFree_;
};

}  // namespace comserver
