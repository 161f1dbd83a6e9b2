// The telemetry outbox: every reported event appended as one line of compact JSON to a file
// under the machine root, where an uploader (or a test) picks it up. The file has a size limit;
// events beyond it are dropped and counted.
#pragma once

#include <cstdint>
#include <string>

#include "Status.h"

namespace marl {

// Checks that the event is a JSON object and appends it as one line. Appends of several
// processes never interleave: each line goes in one write under an exclusive file lock.
Status AppendEvent(const std::string& eventJson);
// The whole outbox (empty when nothing was reported).
Status ReadOutbox(std::string& text);
// How many events were dropped because the outbox was full, since it was last emptied.
Status OutboxDropped(uint64_t& count);
// Empties the outbox.
Status ClearOutbox();

}  // namespace marl
