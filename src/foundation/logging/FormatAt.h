// Where a report is made: a report helper takes these in place of a format (or beside the text
// it reports), so the line it logs is its caller's, not the helper's own. The line is taken
// where the helper is called, as std::source_location::current() would take it; it is read with
// __builtin_LINE(), which GCC and clang both give, because std::source_location is missing
// under clang 14 with the standard library of the machine.
#pragma once

namespace Ambertide {

// The line of the call that makes one without a line given.
struct SourceLine {
    SourceLine(int line = __builtin_LINE()) noexcept : line(line) {}  // NOLINT: implicit
    int line;
};

// A report's format and the line of the call that passes it (a literal format converts).
struct FormatAt {
    FormatAt(const char16_t* text, SourceLine where = {}) noexcept  // NOLINT: implicit
        : text(text), line(where.line) {}
    const char16_t* text;
    int line;
};

}  // namespace Ambertide
