#include "Json.h"

#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace marl {

Status ParseJson(const std::string& text, const char* what, rapidjson::Document& document) {
    document.Parse(text.data(), text.size());
    if (document.HasParseError()) {
        return Status::Fail(
            E_INVALIDARG, std::string("The ") + what + " is not valid JSON: " +
                              rapidjson::GetParseError_En(document.GetParseError()) + " (offset " +
                              std::to_string(document.GetErrorOffset()) + ")");
    }
    return Status::Ok();
}

std::string WriteCompact(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::string LookupDottedPath(const rapidjson::Value& root, const std::string& path) {
    const rapidjson::Value* current = &root;
    size_t begin = 0;
    while (true) {
        const size_t dot = path.find('.', begin);
        const std::string step = path.substr(begin, dot == std::string::npos ? dot : dot - begin);
        if (!current->IsObject()) {
            return {};
        }
        const auto member = current->FindMember(
            rapidjson::Value(step.data(), static_cast<rapidjson::SizeType>(step.size())));
        if (member == current->MemberEnd()) {
            return {};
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

}  // namespace marl
