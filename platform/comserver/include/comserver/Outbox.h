// An outbox of the machine's service stand-ins: a file under the machine root that events are
// appended to, one line each, and that an uploader (or a test) reads and empties. Appends of
// several processes never interleave (each line goes in one write under an exclusive file lock)
// and a read never sees half a line (it holds a shared lock). Failures answer an HRESULT and,
// when asked, a message ("Cannot open the outbox: <reason>" …).
#pragma once

#include <string>
#include <utility>

#include <windows.h>

namespace comserver {

class Outbox {
public:
    // relativePath: the file under the machine root, e.g. "analytics/outbox.jsonl".
    explicit Outbox(std::string relativePath) : relativePath_(std::move(relativePath)) {}

    // Appends the line and a line break; the file and its folders are created as needed.
    HRESULT Append(const std::string& line, std::string* error = nullptr) const;
    // The whole outbox, empty when nothing was stored.
    HRESULT Read(std::string& text, std::string* error = nullptr) const;
    // Empties the outbox.
    HRESULT Clear(std::string* error = nullptr) const;

private:
    HRESULT Path(std::string& path, std::string* error) const;

    std::string relativePath_;
};

}  // namespace comserver
