// The part of a long text a log line prints: a line that shows a message or payload (which may
// be megabytes) holds its first units and a marker naming how many were left out, never a copy
// of the whole text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Ambertide::text {

// Units a log line prints of a long text. The file log cuts a line past 4160 characters to its
// first 2080, so a line holding this much and the marker keeps what is written after the text
// (a reply's name, an error code) in the file log as well.
inline constexpr size_t kLogExcerptUnits = 2048;

// The text when it has at most `limit` units; else its first `limit` units (fewer when the cut
// would split a surrogate pair) and " [... N characters left out]".
std::u16string LogExcerpt(std::u16string_view text, size_t limit = kLogExcerptUnits);

// The same for UTF-8 text: the cut never splits a character's bytes, and the marker reads
// " [... N bytes left out]".
std::string LogExcerpt(std::string_view text, size_t limit = kLogExcerptUnits);

}  // namespace Ambertide::text
