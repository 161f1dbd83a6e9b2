// A JSON object document with UTF-16 strings: parse it from text, read and add root members by
// name, write it back as compact text. Bus payloads, cache-integrity parameters and the cadence
// status are read and written with it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "messaging/json/JsonText.h"

namespace Quillon {

// Owns one document and its memory pool; a new facade holds an empty object. Members are found
// by exact name, the first of equal names counting. Adding a name that exists replaces that
// member: the root's last member takes the removed member's place and the new one goes to the
// end (adding a, b, c and then a again leaves c, b, a). A root that is not an object (after
// Parse refused an array, say) has no members: getters answer false, adds change nothing.
//
// The pool never frees single values, so replacing members grows the facade until it is
// destroyed: facades are short-lived locals, one per document. One thread at a time.
class JSONFormatter {
public:
    JSONFormatter();
    virtual ~JSONFormatter();

    // A moved-from facade holds an empty object again.
    JSONFormatter(JSONFormatter&& other);
    JSONFormatter& operator=(JSONFormatter&& other);
    JSONFormatter(const JSONFormatter&) = delete;
    JSONFormatter& operator=(const JSONFormatter&) = delete;

    // True when the text parsed and its root is an object. A parse error keeps the document as
    // it was; any other root replaces the document's root and answers false.
    virtual bool Parse(const std::u16string& text);
    virtual std::u16string Serialize() const;

    virtual bool GetString(const std::u16string& name, std::u16string& value) const;
    virtual bool GetBool(const std::u16string& name, bool& value) const;
    // The integer getters answer false for a member held as floating point, and for an integer
    // outside the getter's range.
    virtual bool GetInt(const std::u16string& name, int32_t& value) const;
    virtual bool GetUInt(const std::u16string& name, uint32_t& value) const;
    virtual bool GetInt64(const std::u16string& name, int64_t& value) const;
    virtual bool GetUInt64(const std::u16string& name, uint64_t& value) const;
    // Only a member held as floating point (written with a fraction or an exponent, too large
    // for 64 bits, or added by AddDouble): 5 gives false, 5.0 gives 5.
    virtual bool GetDouble(const std::u16string& name, double& value) const;
    // A missing member answers true and appends nothing; a member that is not an array answers
    // false. Elements are appended in order (texts up to their first NUL character); the first
    // element that is not a string ends it with false, keeping what was appended before.
    virtual bool GetStringArray(const std::u16string& name,
                                std::vector<std::u16string>& values) const;
    // The out facade's root becomes a deep copy of the object member.
    virtual bool GetObject(const std::u16string& name, JSONFormatter& value) const;
    // As GetStringArray, with objects, each appended as a new facade holding a deep copy.
    virtual bool GetObjectArray(const std::u16string& name,
                                std::vector<JSONFormatter>& values) const;

    virtual void AddString(const std::u16string& name, const std::u16string& value);
    virtual void AddBool(const std::u16string& name, bool value);
    virtual void AddInt(const std::u16string& name, int32_t value);
    virtual void AddUInt(const std::u16string& name, uint32_t value);
    virtual void AddInt64(const std::u16string& name, int64_t value);
    virtual void AddUInt64(const std::u16string& name, uint64_t value);
    // JSON has no NaN or infinity: such a value is refused (logged) and the document unchanged.
    virtual void AddDouble(const std::u16string& name, double value);
    virtual void AddStringArray(const std::u16string& name,
                                const std::vector<std::u16string>& values);
    // Appends to the array member of that name, adding it first when missing. A member of that
    // name that is not an array is left as it is and nothing is appended.
    virtual void AppendString(const std::u16string& name, const std::u16string& value);
    virtual void AddObject(const std::u16string& name, const JSONFormatter& value);
    virtual void AddObjectArray(const std::u16string& name,
                                const std::vector<JSONFormatter>& values);
    virtual void AppendObject(const std::u16string& name, const JSONFormatter& value);
    // Takes over both values, which must come from this facade's allocator (GetAllocator):
    // removes a member of the same name, then appends the new member.
    virtual void AddMember(json::Value& name, json::Value& value);

    json::Allocator& GetAllocator() { return document_.GetAllocator(); }

private:
    const json::Value* FindMember(const std::u16string& name) const;
    json::Value* FindArrayForAppend(const std::u16string& name);
    json::Value MakeText(const std::u16string& text);
    void AddValue(const std::u16string& name, json::Value& value);
    template <typename T>
    void AddScalar(const std::u16string& name, T value);

    json::Document document_;
};

}  // namespace Quillon
