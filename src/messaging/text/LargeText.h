// Service answers may be megabytes of text, copied a few times while they are handled (decoded,
// parsed, written into the next message). Once one is handled, the memory those copies took
// goes back to the system instead of staying with the process.
#pragma once

#include <cstddef>

namespace Messaging::Utilities {

// Texts from this many characters on count as large.
inline constexpr size_t kLargeTextUnits = 256 * 1024;

// Gives the heap's free memory back to the system when a text of `units` characters, just
// handled, counts as large; does nothing otherwise.
void ReleaseMemoryAfter(size_t units);

}  // namespace Messaging::Utilities
