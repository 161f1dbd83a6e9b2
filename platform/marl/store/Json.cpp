#include "Json.h"

#include <cmath>

#include <rapidjson/error/en.h>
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

// Walks a document and stops at the first number that is not finite. RapidJSON reads a number
// beyond the double range (1e400) as infinity, which no writer can put back as JSON.
struct FiniteNumbers : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, FiniteNumbers> {
    bool Double(double d) { return std::isfinite(d); }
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
    FiniteNumbers finite;
    if (!document.Accept(finite)) {
        return Status::Fail(E_INVALIDARG,
                            std::string("The ") + what + " holds a number too big for a double");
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
