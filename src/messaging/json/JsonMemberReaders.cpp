/*
 * Looks up members by exact UTF-16 name on an object value. Two readers built on that lookup copy
 * a string or a 32-bit integer member out only when the member has that type. A non-object value,
 * a missing name or a wrong type gives null or false, and the output is left unchanged.
 */
#include "messaging/json/JsonMemberReaders.h"

namespace Quillon::json {

const Value* FindMember(const Value& value, const std::u16string& name) {
    if (!value.IsObject()) {
        return nullptr;
    }
    // StringRef wraps name without copying it; the key is used only inside this call, while name
    // lives.
    const Value key(
        rapidjson::StringRef(name.data(), static_cast<rapidjson::SizeType>(name.size())));
    const auto found = value.FindMember(key);
    return found == value.MemberEnd() ? nullptr : &found->value;
}

Value* FindMember(Value& value, const std::u16string& name) {
    // The non-const overload reuses the const search. The const_cast removes only the const added
    // just before, since value itself is mutable.
    return const_cast<Value*>(FindMember(static_cast<const Value&>(value), name));
}

}  // namespace Quillon::json

bool getJsonStringMember(const Quillon::json::Value& value, const std::u16string& name,
                         std::u16string& out) {
    const Quillon::json::Value* member = Quillon::json::FindMember(value, name);
    if (member == nullptr || !member->IsString()) {
        return false;
    }
    // Copies with the stored length, so embedded NUL characters survive.
    out.assign(member->GetString(), member->GetStringLength());
    return true;
}

bool getJsonIntMember(const Quillon::json::Value& value, const std::u16string& name, int32_t& out) {
    const Quillon::json::Value* member = Quillon::json::FindMember(value, name);
    // IsInt is false for floating-point values and for integers outside the 32-bit range, such as
    // 3000000000.
    if (member == nullptr || !member->IsInt()) {
        return false;
    }
    out = member->GetInt();
    return true;
}
