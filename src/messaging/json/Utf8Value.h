// UTF-8 JSON text written into UTF-16 JSON text without a document of it: a reader over the
// UTF-8 text feeds the writer, keeping each string it reads in UTF-8 until it is written, so a
// service answer of megabytes costs its own size while it is copied, not a document and a
// UTF-16 copy besides.
#pragma once

#include <optional>
#include <string>

#include <rapidjson/reader.h>
#include <rapidjson/writer.h>

#include "messaging/json/JsonText.h"

namespace Quillon::json {

// A writer of compact UTF-16 JSON text into one of the streams of JsonText.h.
template <typename Stream>
using TextWriter = rapidjson::Writer<Stream, Encoding, Encoding>;

namespace detail {

// The writer's stream as the UTF-8 value's writer writes it: the library's UTF-16 encoder puts
// a unit through PutUnsafe, found here.
template <typename Stream>
struct ForwardingStream {
    using Ch = typename Stream::Ch;
    void Put(Ch c) { stream.Put(c); }
    void Flush() {}
    friend void PutUnsafe(ForwardingStream& out, Ch c) { out.stream.Put(c); }
    Stream& stream;
};

}  // namespace detail

// Writes the UTF-8 text (up to its first NUL) as the writer's next value, in compact JSON as a
// document of it would be written; false when it is not one JSON value, its UTF-8 is malformed
// or a number is not finite (the stream then holds part of it). The writer puts the separator
// before the value and counts it as written; a writer of UTF-8 text writes the value into the
// same stream. The text's bounds (IsWithinParseBounds) are the caller's to check first.
template <typename Stream>
bool WriteUtf8Value(const std::string& text, TextWriter<Stream>& writer, Stream& stream) {
    if (!writer.RawValue(u"", 0, rapidjson::kObjectType)) {
        return false;
    }
    detail::ForwardingStream<Stream> out{stream};
    rapidjson::Writer<detail::ForwardingStream<Stream>, rapidjson::UTF8<>, Encoding> value(out);
    rapidjson::Reader reader;
    rapidjson::StringStream input(text.c_str());
    return !reader.Parse<rapidjson::kParseValidateEncodingFlag>(input, value).IsError() &&
           value.IsComplete();
}

// The length of the UTF-8 text written as UTF-16 JSON, when it is one JSON value within the
// parse's bounds; nullopt otherwise.
inline std::optional<size_t> WrittenUtf8ValueUnits(const std::string& text) {
    if (!IsWithinParseBounds(text)) {
        return std::nullopt;
    }
    CountingStream counted;
    TextWriter<CountingStream> writer(counted);
    if (!WriteUtf8Value(text, writer, counted)) {
        return std::nullopt;
    }
    return counted.count;
}

// The text `write(stream)` writes, written twice: first only counted, then into a text of that
// length, so a text of megabytes is written once into its final place. nullopt when a write
// fails.
template <typename Write>
std::optional<std::u16string> WriteCounted(Write&& write) {
    CountingStream counted;
    if (!write(counted)) {
        return std::nullopt;
    }
    std::u16string text;
    text.reserve(counted.count);
    TextStream stream{text};
    if (!write(stream)) {
        return std::nullopt;
    }
    return text;
}

}  // namespace Quillon::json
