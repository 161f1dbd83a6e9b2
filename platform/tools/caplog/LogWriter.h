// Copies what a service writes to its standard error into a log file of bounded size. When the
// next piece would take the file past its bound, the file becomes "<log>.1" (replacing the one
// before) and a new one starts, so the log and its one rotation together never hold much more
// than twice the bound however long the service runs or whatever floods it. A rotation waits
// for the end of the line under way, so lines stay whole; one longer than a piece is cut.
#pragma once

#include <cstdint>
#include <string>

namespace caplog {

struct LogLimits {
    uint64_t maxBytes;
};

// Opens (creating, mode 0640) the log for appending without following a link or blocking, and
// checks that it is a regular file of this process's user; the descriptor, or -1 with the reason.
int OpenLog(const std::string& path, std::string& error);

// Copies `in` to the log at `path` until `in` ends, rotating it as above. A failure to rotate
// starts the log anew in place (a line in it says why), so the bound holds all the same.
// Returns 0 when `in` ended, 1 when the log could not be opened (error says why).
int CopyToLog(int in, const std::string& path, const LogLimits& limits, std::string& error);

}  // namespace caplog
