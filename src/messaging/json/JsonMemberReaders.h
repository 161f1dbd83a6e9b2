// Readers of one member of any JSON object value, for documents parsed elsewhere (service
// messages, policy values, device information).
#pragma once

#include <cstdint>
#include <string>

#include "messaging/json/JsonText.h"

// True and the whole string when the value is an object holding a string member of that name;
// otherwise false with the output untouched.
bool getJsonStringMember(const Quillon::json::Value& value, const std::u16string& name,
                         std::u16string& out);

// True and the number when the value is an object holding a member of that name that is an
// integer in the signed 32-bit range (not one written with a fraction or an exponent);
// otherwise false with the output untouched.
bool getJsonIntMember(const Quillon::json::Value& value, const std::u16string& name, int32_t& out);

namespace Quillon::json {

// The first member of that name when the value is an object holding one; else null.
const Value* FindMember(const Value& value, const std::u16string& name);
Value* FindMember(Value& value, const std::u16string& name);

}  // namespace Quillon::json
