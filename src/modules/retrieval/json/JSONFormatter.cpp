#include "modules/retrieval/json/JSONFormatter.h"

#include <optional>
#include <type_traits>

#include <zeltext.h>

#include "diagnostics/ETWLogging.h"
#include "foundation/HelperFunctions.h"
#include "foundation/text/LogExcerpt.h"
#include "messaging/json/SequencerHelpers.h"
#include "messaging/json/Utf8Value.h"

namespace Messaging {

namespace json = Quillon::json;
using Ambertide::text::LogExcerpt;

namespace {

json::Value Text(const std::u16string& text, json::Allocator& allocator) {
    return json::Value(text.c_str(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

// A JSON value is an object exactly when its first character past white space opens one.
bool StartsAnObject(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\n\r");
    return first != std::string::npos && text[first] == '{';
}

// The lines of a refused answer; the answer may be megabytes, so they print its start.
void LogRefused(const char16_t* reason, const std::string& excerpt) {
    constexpr char16_t kFunction[] = u"Messaging::JSONFormatter::addObject";
    ZEL_LOG(ETWLogging::LevelError, kFunction, u"%s", reason);
    ZEL_LOG(ETWLogging::LevelError, kFunction,
            u"JSON Message improperly formatted: Could not create json document from \"%hs\" ",
            excerpt);
    ZEL_LOG(ETWLogging::LevelError, kFunction,
            u"failed to convert string into json value for \"%hs\" ", excerpt);
}

}  // namespace

JSONFormatter::JSONFormatter() {
    document_.SetObject();
}

void JSONFormatter::addServiceInput(const std::u16string& key, const std::u16string& value) {
    json::Allocator& allocator = document_.GetAllocator();
    // Looked up by name, not by comparing member iterators (ambiguous under C++20 in clang).
    if (!document_.HasMember(kServiceInput)) {
        document_.AddMember(json::Value(kServiceInput, allocator),
                            json::Value(rapidjson::kObjectType), allocator);
    }
    json::Value& object = document_[kServiceInput];
    const json::Value name = Text(key, allocator);
    object.RemoveMember(name);
    object.AddMember(Text(key, allocator), Text(value, allocator), allocator);
}

void JSONFormatter::addObject(const std::u16string& text) {
    if (std::optional<std::string> converted = helper::TryToUTF8(text)) {
        addObject(std::move(*converted));
        return;
    }
    // A lone surrogate: no text the parse accepts.
    LogRefused(u"Unable to parse JSON message",
               zel::text::ToUtf8(LogExcerpt(text), zel::text::Invalid::Replace).value_or(""));
}

void JSONFormatter::addObject(std::string text) {
    const std::optional<size_t> units = json::WrittenUtf8ValueUnits(text);
    if (!units) {
        LogRefused(u"Unable to parse JSON message", LogExcerpt(text));
    } else if (!StartsAnObject(text)) {
        LogRefused(u"JSON Message improperly formatted: Unable to Parse JSON String to document.",
                   LogExcerpt(text));
    } else {
        responses_.push_back({std::move(text), *units});
    }
}

template <typename Stream>
bool JSONFormatter::Write(Stream& stream) const {
    json::TextWriter<Stream> writer(stream);
    writer.StartObject();
    for (const auto& member : document_.GetObject()) {
        writer.Key(member.name.GetString(), member.name.GetStringLength());
        member.value.Accept(writer);
    }
    for (const Response& response : responses_) {
        writer.Key(kServiceResponse);
        if constexpr (std::is_same_v<Stream, json::CountingStream>) {
            // Counted when it was checked: the separator is put, the answer's length added.
            writer.RawValue(u"", 0, rapidjson::kObjectType);
            stream.count += response.units;
        } else if (!json::WriteUtf8Value(response.text, writer, stream)) {
            return false;
        }
    }
    return writer.EndObject();
}

std::u16string JSONFormatter::ToString() const {
    if (responses_.empty()) {
        return JsonValueToString(document_);
    }
    // Counted first (the answers by the length found when they were checked), so the text
    // (possibly megabytes) is written once into its final place.
    if (std::optional<std::u16string> text =
            json::WriteCounted([this](auto& stream) { return Write(stream); })) {
        return std::move(*text);
    }
    ZEL_LOG(ETWLogging::LevelError, u"Messaging::JSONFormatter::ToString",
            u"failed to write the service response");
    return JsonValueToString(document_);
}

}  // namespace Messaging
