// Text to a JSON object value inside another document: the text is parsed with the target
// document's allocator and, when its root is an object, becomes the value.
#pragma once

#include <string>

#include "messaging/json/JsonText.h"

namespace Messaging {

// True with `value` an object holding copies of the text's members. False for text that does
// not parse or whose root is not an object (both logged at level 4); `value` is then unchanged.
bool convertStringToJsonValue(const std::u16string& text, Quillon::json::Value& value,
                              Quillon::json::Allocator& allocator);

}  // namespace Messaging
