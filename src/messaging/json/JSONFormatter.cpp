/*
 * Facade over one JSON document kept as an object root. Getters look up a root member by name and
 * accept it only when it has the wanted kind. Every add builds its value in this document's
 * allocator and goes through AddValue and AddMember, which drop a same-named member before
 * appending. Appends go through FindArrayForAppend, which creates the array when it is missing.
 * Objects going in or out are deep-copied into the receiving facade's allocator, so no value
 * points into another facade's memory. Moves swap documents and leave the source an empty object.
 */
#include "messaging/json/JSONFormatter.h"

#include <cmath>

#include "diagnostics/ETWLogging.h"
#include "messaging/json/JsonMemberReaders.h"

namespace Quillon {
namespace {

using json::Value;

// Shared walk of the two array getters: appends each element that `accept` takes, in order,
// and stops with false at the first one it refuses.
template <typename Accept>
bool ReadArray(const Value* member, Accept accept) {
    // A missing member counts as an empty array.
    if (member == nullptr) {
        return true;
    }
    if (!member->IsArray()) {
        return false;
    }
    for (const Value& element : member->GetArray()) {
        if (!accept(element)) {
            return false;
        }
    }
    return true;
}

// Reads a member of one scalar kind: false, with the output untouched, when it is missing or of
// another kind.
template <typename T>
bool ReadScalar(const Value* member, bool (Value::*is)() const, T (Value::*get)() const, T& value) {
    // is and get are member pointers passed as a pair, for example &Value::IsUint with
    // &Value::GetUint, so a value is read only after its kind has been checked.
    if (member == nullptr || !(member->*is)()) {
        return false;
    }
    value = (member->*get)();
    return true;
}

}  // namespace

JSONFormatter::JSONFormatter() {
    // A new facade starts as an empty object, so adds work at once.
    document_.SetObject();
}

JSONFormatter::~JSONFormatter() = default;

// Delegating first gives this facade an empty object, which the swap then hands to other.
JSONFormatter::JSONFormatter(JSONFormatter&& other) : JSONFormatter() {
    document_.Swap(other.document_);
}

JSONFormatter& JSONFormatter::operator=(JSONFormatter&& other) {
    if (this != &other) {
        // Moving into a temporary leaves other empty. The swap then puts this facade's old
        // document into the temporary, which destroys it on leaving the block.
        JSONFormatter taken(std::move(other));
        document_.Swap(taken.document_);
    }
    return *this;
}

bool JSONFormatter::Parse(const std::u16string& text) {
    // The object check runs after ParseText, so a text that parses to an array or scalar answers
    // false. FindMember refuses a non-object root, so getters then find nothing.
    return json::ParseText(document_, text) && document_.IsObject();
}

std::u16string JSONFormatter::Serialize() const {
    return json::WriteCompact(document_);
}

const Value* JSONFormatter::FindMember(const std::u16string& name) const {
    return json::FindMember(document_, name);
}

bool JSONFormatter::GetString(const std::u16string& name, std::u16string& value) const {
    // String and int reads use the shared helpers in JsonMemberReaders; the other kinds go through
    // ReadScalar.
    return getJsonStringMember(document_, name, value);
}

bool JSONFormatter::GetBool(const std::u16string& name, bool& value) const {
    return ReadScalar(FindMember(name), &Value::IsBool, &Value::GetBool, value);
}

bool JSONFormatter::GetInt(const std::u16string& name, int32_t& value) const {
    return getJsonIntMember(document_, name, value);
}

bool JSONFormatter::GetUInt(const std::u16string& name, uint32_t& value) const {
    return ReadScalar(FindMember(name), &Value::IsUint, &Value::GetUint, value);
}

bool JSONFormatter::GetInt64(const std::u16string& name, int64_t& value) const {
    return ReadScalar(FindMember(name), &Value::IsInt64, &Value::GetInt64, value);
}

bool JSONFormatter::GetUInt64(const std::u16string& name, uint64_t& value) const {
    return ReadScalar(FindMember(name), &Value::IsUint64, &Value::GetUint64, value);
}

bool JSONFormatter::GetDouble(const std::u16string& name, double& value) const {
    return ReadScalar(FindMember(name), &Value::IsDouble, &Value::GetDouble, value);
}

bool JSONFormatter::GetStringArray(const std::u16string& name,
                                   std::vector<std::u16string>& values) const {
    return ReadArray(FindMember(name), [&](const Value& element) {
        if (!element.IsString()) {
            return false;
        }
        values.emplace_back(element.GetString());  // up to the first NUL character
        return true;
    });
}

bool JSONFormatter::GetObject(const std::u16string& name, JSONFormatter& value) const {
    const Value* member = FindMember(name);
    if (member == nullptr || !member->IsObject()) {
        return false;
    }
    // Copied before the root is replaced, so a facade may copy its own member into itself.
    Value copy(*member, value.GetAllocator());
    // Assigning through the Value base replaces only the root and keeps the out facade's
    // allocator. RapidJSON assignment moves copy in.
    static_cast<Value&>(value.document_) = copy;
    return true;
}

bool JSONFormatter::GetObjectArray(const std::u16string& name,
                                   std::vector<JSONFormatter>& values) const {
    return ReadArray(FindMember(name), [&](const Value& element) {
        if (!element.IsObject()) {
            return false;
        }
        JSONFormatter item;
        // The copy lives in item's own allocator, so it stays valid after this facade is gone.
        // Moving item into the vector keeps that pairing.
        Value copy(element, item.GetAllocator());
        static_cast<Value&>(item.document_) = copy;
        values.push_back(std::move(item));
        return true;
    });
}

Value JSONFormatter::MakeText(const std::u16string& text) {
    // Copies the text into this allocator with its explicit length, so embedded NUL characters are
    // kept.
    return Value(text.data(), static_cast<rapidjson::SizeType>(text.size()), GetAllocator());
}

void JSONFormatter::AddValue(const std::u16string& name, Value& value) {
    Value key = MakeText(name);
    AddMember(key, value);
}

template <typename T>
void JSONFormatter::AddScalar(const std::u16string& name, T value) {
    Value v(value);
    AddValue(name, v);
}

void JSONFormatter::AddMember(Value& name, Value& value) {
    // A non-object root or a non-string name changes nothing.
    if (!document_.IsObject() || !name.IsString()) {
        return;
    }
    // Removing first keeps one member per name, where AddMember alone would leave both.
    document_.RemoveMember(name);
    document_.AddMember(name, value, GetAllocator());
}

void JSONFormatter::AddString(const std::u16string& name, const std::u16string& value) {
    Value text = MakeText(value);
    AddValue(name, text);
}

void JSONFormatter::AddBool(const std::u16string& name, bool value) {
    AddScalar(name, value);
}

void JSONFormatter::AddInt(const std::u16string& name, int32_t value) {
    AddScalar(name, value);
}

void JSONFormatter::AddUInt(const std::u16string& name, uint32_t value) {
    AddScalar(name, value);
}

void JSONFormatter::AddInt64(const std::u16string& name, int64_t value) {
    AddScalar(name, value);
}

void JSONFormatter::AddUInt64(const std::u16string& name, uint64_t value) {
    AddScalar(name, value);
}

void JSONFormatter::AddDouble(const std::u16string& name, double value) {
    if (!std::isfinite(value)) {
        ZEL_LOG(ETWLogging::LevelError, u"Quillon::JSONFormatter::AddDouble",
                u"The value of %s is not a finite number and cannot be written as JSON.", name);
        return;
    }
    AddScalar(name, value);
}

void JSONFormatter::AddStringArray(const std::u16string& name,
                                   const std::vector<std::u16string>& values) {
    Value array(rapidjson::kArrayType);
    for (const std::u16string& text : values) {
        // Each text is copied into this facade's allocator before it is pushed.
        array.PushBack(MakeText(text), GetAllocator());
    }
    AddValue(name, array);
}

void JSONFormatter::AddObject(const std::u16string& name, const JSONFormatter& value) {
    // The copy is made before AddValue changes the root, so value may be this facade itself.
    Value copy(value.document_, GetAllocator());
    AddValue(name, copy);
}

void JSONFormatter::AddObjectArray(const std::u16string& name,
                                   const std::vector<JSONFormatter>& values) {
    Value array(rapidjson::kArrayType);
    for (const JSONFormatter& item : values) {
        // Each item is deep-copied into this allocator, so the array outlives the source facades.
        array.PushBack(Value(item.document_, GetAllocator()), GetAllocator());
    }
    AddValue(name, array);
}

Value* JSONFormatter::FindArrayForAppend(const std::u16string& name) {
    if (!document_.IsObject()) {
        return nullptr;
    }
    // When the name is missing, an empty array is added at the end of the root.
    if (FindMember(name) == nullptr) {
        Value empty(rapidjson::kArrayType);
        AddValue(name, empty);
    }
    // The member is looked up again through the non-const overload after any add. A member of that
    // name that is not an array yields null, so nothing is appended.
    Value* member = json::FindMember(document_, name);
    return member != nullptr && member->IsArray() ? member : nullptr;
}

void JSONFormatter::AppendString(const std::u16string& name, const std::u16string& value) {
    // The text is made before the lookup. When the name holds a non-array, the text is dropped and
    // its memory stays in the pool.
    Value text = MakeText(value);
    if (Value* array = FindArrayForAppend(name)) {
        array->PushBack(text, GetAllocator());
    }
}

void JSONFormatter::AppendObject(const std::u16string& name, const JSONFormatter& value) {
    // Copied first: the other facade may be this one, and the append may grow the root.
    Value copy(value.document_, GetAllocator());
    if (Value* array = FindArrayForAppend(name)) {
        array->PushBack(copy, GetAllocator());
    }
}

}  // namespace Quillon
