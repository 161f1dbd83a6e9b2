// Two small routines over UTF-16 JSON documents: parse a text whose root must be an object, and
// find a member of the root by exact name.
#pragma once

#include <string>

#include "messaging/json/JsonText.h"

namespace Messaging::JSONParser {

// Parses the text into the document. A parse error logs "Unable to parse JSON message" at level
// 4; a root that is not an object logs "JSON Message improperly formatted: Unable to Parse JSON
// String to document."; both answer false.
bool InitJsonDocument(const std::u16string& text, Quillon::json::Document& document);

// The root member of that name, or null (with a level-4 line naming the field) when the root
// has none.
const Quillon::json::Value* findDocumentField(const Quillon::json::Document& document,
                                              const std::u16string& name);

}  // namespace Messaging::JSONParser
