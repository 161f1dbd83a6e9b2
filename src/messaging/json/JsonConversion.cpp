#include "messaging/json/JsonConversion.h"

#include "diagnostics/ETWLogging.h"

namespace Messaging {
namespace {

// Parses with `parse` (into a document drawing on the target's allocator, so that the parsed
// object moves into `value` without a copy) and logs a refusal with the original text.
template <typename Parse>
bool ConvertToObject(const std::u16string& text, Quillon::json::Value& value,
                     Quillon::json::Allocator& allocator, Parse&& parse) {
    constexpr char16_t kFunction[] = u"Messaging::convertStringToJsonValue";
    Quillon::json::Document parsed(&allocator);
    if (!parse(parsed)) {
        ZEL_LOG(ETWLogging::LevelError, kFunction, u"Unable to parse JSON message");
    } else if (!parsed.IsObject()) {
        ZEL_LOG(ETWLogging::LevelError, kFunction,
                u"JSON Message improperly formatted: Unable to Parse JSON String to document.");
    } else {
        value = static_cast<Quillon::json::Value&>(parsed);
        return true;
    }
    ZEL_LOG(ETWLogging::LevelError, kFunction,
            u"JSON Message improperly formatted: Could not create json document from \"%s\" ",
            text);
    return false;
}

}  // namespace

bool convertStringToJsonValue(const std::u16string& text, Quillon::json::Value& value,
                              Quillon::json::Allocator& allocator) {
    return ConvertToObject(text, value, allocator, [&](Quillon::json::Document& parsed) {
        return Quillon::json::ParseText(parsed, text);
    });
}

bool convertStringToJsonValue(const std::u16string& text, std::u16string& storage,
                              Quillon::json::Value& value, Quillon::json::Allocator& allocator) {
    storage = text;
    return ConvertToObject(text, value, allocator, [&](Quillon::json::Document& parsed) {
        return Quillon::json::ParseTextInPlace(parsed, storage);
    });
}

}  // namespace Messaging
