#include "modules/retrieval/json/JSONFormatter.h"

#include <optional>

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

// Whether the text is one JSON value the parse accepts, written aside only to be counted.
bool IsJsonValue(const std::string& text) {
    if (!json::IsWithinParseBounds(text)) {
        return false;
    }
    json::CountingStream counted;
    json::TextWriter<json::CountingStream> writer(counted);
    return json::WriteUtf8Value(text, writer, counted);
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
    if (!IsJsonValue(text)) {
        LogRefused(u"Unable to parse JSON message", LogExcerpt(text));
    } else if (!StartsAnObject(text)) {
        LogRefused(u"JSON Message improperly formatted: Unable to Parse JSON String to document.",
                   LogExcerpt(text));
    } else {
        responses_.push_back(std::move(text));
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
    for (const std::string& response : responses_) {
        writer.Key(kServiceResponse);
        if (!json::WriteUtf8Value(response, writer, stream)) {
            return false;
        }
    }
    return writer.EndObject();
}

std::u16string JSONFormatter::ToString() const {
    if (responses_.empty()) {
        return JsonValueToString(document_);
    }
    // Written twice, first only counted, so the text (possibly megabytes) is written once into
    // its final place. The answers were checked when they were added.
    json::CountingStream counted;
    std::u16string text;
    if (Write(counted)) {
        text.reserve(counted.count);
        json::TextStream stream{text};
        if (Write(stream)) {
            return text;
        }
    }
    ZEL_LOG(ETWLogging::LevelError, u"Messaging::JSONFormatter::ToString",
            u"failed to write the service response");
    return JsonValueToString(document_);
}

}  // namespace Messaging
