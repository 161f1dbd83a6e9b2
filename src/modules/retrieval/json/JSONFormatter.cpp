#include "modules/retrieval/json/JSONFormatter.h"

#include "diagnostics/ETWLogging.h"
#include "messaging/json/JsonConversion.h"
#include "messaging/json/SequencerHelpers.h"

namespace Messaging {

namespace json = Quillon::json;

namespace {

json::Value Text(const std::u16string& text, json::Allocator& allocator) {
    return json::Value(text.c_str(), static_cast<rapidjson::SizeType>(text.size()), allocator);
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
    json::Allocator& allocator = document_.GetAllocator();
    json::Value parsed;
    std::u16string& storage = texts_.emplace_back();
    if (!convertStringToJsonValue(text, storage, parsed, allocator)) {
        texts_.pop_back();
        ZEL_LOG(ETWLogging::LevelError, u"Messaging::JSONFormatter::addObject",
                u"failed to convert string into json value for \"%s\" ", text);
        return;
    }
    document_.AddMember(json::Value(kServiceResponse, allocator), parsed, allocator);
}

std::u16string JSONFormatter::ToString() const {
    return JsonValueToString(document_);
}

}  // namespace Messaging
