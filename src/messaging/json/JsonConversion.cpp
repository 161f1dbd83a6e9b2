#include "messaging/json/JsonConversion.h"

#include "diagnostics/ETWLogging.h"

namespace Messaging {

bool convertStringToJsonValue(const std::u16string& text, Quillon::json::Value& value,
                              Quillon::json::Allocator& allocator) {
    constexpr char16_t kFunction[] = u"Messaging::convertStringToJsonValue";
    // Parsed into a document drawing on the target's allocator, so that the parsed object moves
    // into `value` without a copy.
    Quillon::json::Document parsed(&allocator);
    if (!Quillon::json::ParseText(parsed, text)) {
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

}  // namespace Messaging
