/*
 * Parses JSON text into a caller's document and finds root members by a linear scan, logging each
 * failure at error level. findDocumentField finds nothing unless the root is an object, which
 * InitJsonDocument checks.
 */
#include "messaging/json/JSONParser.h"

#include "diagnostics/ETWLogging.h"

namespace Messaging::JSONParser {

bool InitJsonDocument(const std::u16string& text, Quillon::json::Document& document) {
    if (!Quillon::json::ParseText(document, text)) {
        ZEL_LOG(ETWLogging::LevelError, u"Messaging::JSONParser::InitJsonDocument",
                u"Unable to parse JSON message");
        return false;
    }
    if (!document.IsObject()) {
        ZEL_LOG(ETWLogging::LevelError, u"Messaging::JSONParser::InitJsonDocument",
                u"JSON Message improperly formatted: Unable to Parse JSON String to document.");
        return false;
    }
    return true;
}

const Quillon::json::Value* findDocumentField(const Quillon::json::Document& document,
                                              const std::u16string& name) {
    if (document.IsObject()) {
        for (const auto& member : document.GetObject()) {
            // Names are compared with their stored length, so a name containing NUL characters is
            // matched in full. The first match wins.
            if (std::u16string(member.name.GetString(), member.name.GetStringLength()) == name) {
                return &member.value;
            }
        }
    }
    // Reached both for a non-object root and for a missing name, so every null result is logged.
    ZEL_LOG(ETWLogging::LevelError, u"Messaging::JSONParser::findDocumentField",
            u"JSON Message improperly formatted: No \"%s\" field detected. ", name);
    return nullptr;
}

}  // namespace Messaging::JSONParser
