#include "Json.h"

#include <cmath>

#include <rapidjson/encodings.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace marl {
namespace {

// Deepest nesting of arrays and objects accepted, the messaging parser's limit: parsing, writing
// and freeing a document recurse once per level, so stored text must not choose the stack depth.
constexpr size_t kMaxNestingDepth = 256;

bool NestingWithinLimit(const std::string& text) {
    size_t depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > kMaxNestingDepth) {
                return false;
            }
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
    return true;
}

// Whether the bytes are UTF-8 (no encoded surrogate, no overlong form).
bool IsUtf8(const char* text, rapidjson::SizeType length) {
    struct Discard {
        void Put(char) {}
    } discard;
    rapidjson::MemoryStream stream(text, length);
    while (stream.Tell() < length) {
        if (!rapidjson::UTF8<>::Validate(stream, discard)) {
            return false;
        }
    }
    return true;
}

// Walks a document and stops at the first number that is not finite or text that is not UTF-8.
// RapidJSON reads a number beyond the double range (1e400) as infinity, which no writer can put
// back as JSON, and an escaped unpaired surrogate (a lone DC00) as bytes that are not UTF-8, which
// no reader takes back.
struct WritableValues : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, WritableValues> {
    bool Double(double d) {
        if (!std::isfinite(d)) {
            reason = "a number too big for a double";
            return false;
        }
        return true;
    }
    bool String(const char* text, rapidjson::SizeType length, bool) {
        if (!IsUtf8(text, length)) {
            reason = "text that is not UTF-8 (an unpaired surrogate escape)";
            return false;
        }
        return true;
    }
    bool Key(const char* text, rapidjson::SizeType length, bool copy) {
        return String(text, length, copy);
    }
    const char* reason = "";
};

}  // namespace

Status ParseJson(const std::string& text, const char* what, rapidjson::Document& document) {
    if (!NestingWithinLimit(text)) {
        return Status::Fail(E_INVALIDARG, std::string("The ") + what + " is nested deeper than " +
                                              std::to_string(kMaxNestingDepth) + " levels");
    }
    // Text that is not UTF-8 is refused: the platform hands its documents on as UTF-16.
    document.Parse<rapidjson::kParseValidateEncodingFlag>(text.data(), text.size());
    if (document.HasParseError()) {
        return Status::Fail(
            E_INVALIDARG, std::string("The ") + what + " is not valid JSON: " +
                              rapidjson::GetParseError_En(document.GetParseError()) + " (offset " +
                              std::to_string(document.GetErrorOffset()) + ")");
    }
    WritableValues writable;
    if (!document.Accept(writable)) {
        return Status::Fail(E_INVALIDARG, std::string("The ") + what + " holds " + writable.reason);
    }
    return Status::Ok();
}

std::string WriteCompact(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::optional<std::string> FindDottedPath(const rapidjson::Value& root, const std::string& path) {
    const rapidjson::Value* current = &root;
    size_t begin = 0;
    while (true) {
        const size_t dot = path.find('.', begin);
        const std::string step = path.substr(begin, dot == std::string::npos ? dot : dot - begin);
        if (!current->IsObject()) {
            return std::nullopt;
        }
        const auto member = current->FindMember(
            rapidjson::Value(step.data(), static_cast<rapidjson::SizeType>(step.size())));
        if (member == current->MemberEnd()) {
            return std::nullopt;
        }
        current = &member->value;
        if (dot == std::string::npos) {
            break;
        }
        begin = dot + 1;
    }
    if (current->IsString()) {
        return std::string(current->GetString(), current->GetStringLength());
    }
    return WriteCompact(*current);
}

std::string LookupDottedPath(const rapidjson::Value& root, const std::string& path) {
    return FindDottedPath(root, path).value_or(std::string());
}

}  // namespace marl
