// JSON documents with UTF-16 strings (RapidJSON) and the two ways the messaging services turn
// them to and from text: a strict parse and a compact write.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <rapidjson/document.h>
#include <rapidjson/encodings.h>

namespace Quillon::json {

using Encoding = rapidjson::UTF16<char16_t>;
using Document = rapidjson::GenericDocument<Encoding>;
using Value = rapidjson::GenericValue<Encoding>;
using Allocator = Document::AllocatorType;

// Deepest nesting of arrays and objects accepted from text. The parser, the writer and deep
// copies recurse once per level, so text from outside must not choose the stack depth.
inline constexpr size_t kMaxNestingDepth = 256;

// Most values (objects, arrays, members and array elements) accepted from text. A document
// costs about 32 bytes a value besides its text, and the parser's stack as much again while it
// reads a large array, so a text of small values would cost twelve times its size; a message
// holds some hundreds of values. With this bound a document costs at most about 4 MiB.
inline constexpr size_t kMaxValues = 1 << 16;

// Whether the text, up to its first NUL character, is within the bounds ParseText keeps: nesting
// of at most kMaxNestingDepth, at most kMaxValues values, no \u escape of a low surrogate that no
// high surrogate precedes. Lets a caller refuse a text before it copies it, and lets a reader
// that does not build a document (a SAX handler over UTF-8 text) keep the same bounds.
bool IsWithinParseBounds(std::u16string_view text);
bool IsWithinParseBounds(std::string_view text);

// Parses the text, up to its first NUL character, with RapidJSON's default rules: one value,
// white space around it and nothing else. On success the value replaces the document's root
// and the result is true; on failure the document keeps what it held and the result is false.
// Text nested deeper than kMaxNestingDepth, holding more than kMaxValues values, holding a \u
// escape of a low surrogate that no high surrogate precedes, or a number too large for a double,
// is refused as a parse error, the first two before a document is built.
bool ParseText(Document& document, const std::u16string& text);

// ParseText without copying the text's strings: the parse decodes them in place, in the text's
// own storage, and the document's strings point there. The text is used up (after the call it
// holds no meaningful text) and must outlive the document, unchanged, when the parse succeeded.
// For texts of megabytes, which ParseText would hold twice more while it parses.
bool ParseTextInPlace(Document& document, std::u16string& text);

// RapidJSON output streams of UTF-16 text: one that only counts what is written (to size a
// text before it is written), one that appends to a text.
struct CountingStream {
    using Ch = char16_t;
    void Put(Ch) { ++count; }
    void Flush() {}
    size_t count = 0;
};

struct TextStream {
    using Ch = char16_t;
    void Put(Ch c) { text.push_back(c); }
    void Flush() {}
    std::u16string& text;
};

// The value as compact JSON text: no blanks between tokens, members in document order,
// integers in decimal and floating-point numbers in shortest round-trip form.
std::u16string WriteCompact(const Value& value);

}  // namespace Quillon::json
