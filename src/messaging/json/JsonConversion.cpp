#include "messaging/json/JsonConversion.h"

#include "diagnostics/ETWLogging.h"

namespace Messaging {

bool convertStringToJsonValue(const std::u16string& text, Quillon::json::Value& value,
                              Quillon::json::Allocator& allocator) {
    constexpr char16_t kFunction[] = u"Messaging::convertStringToJsonValue";
    Quillon::json::Document parsed;
    if (!Quillon::json::ParseText(parsed, text)) {
        ZEL_LOG(ETWLogging::LevelError, kFunction, u"Unable to parse JSON message");
    } else if (!parsed.IsObject()) {
        ZEL_LOG(ETWLogging::LevelError, kFunction,
                u"JSON Message improperly formatted: Unable to Parse JSON String to document.");
    } else {
        value.SetObject();
        // Const iteration: clang rejects comparing the library's mutable member iterators.
        const Quillon::json::Value& source = parsed;
        for (const auto& member : source.GetObject()) {
            value.AddMember(Quillon::json::Value(member.name, allocator),
                            Quillon::json::Value(member.value, allocator), allocator);
        }
        return true;
    }
    ZEL_LOG(ETWLogging::LevelError, kFunction,
            u"JSON Message improperly formatted: Could not create json document from \"%s\" ",
            text);
    return false;
}

}  // namespace Messaging
