// A UTF-16 JSON document that the application registry is read into and written from. The
// document starts null (not an object, no members) and owns its allocator.
//
// This class shares its name with the messaging library's JSON routines (a namespace of the
// same name); the registrar therefore links nothing of that library, and a build check refuses
// an image that holds both.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/encodings.h>

namespace Messaging {

class JSONParser {
public:
    using Encoding = rapidjson::UTF16<char16_t>;
    using Document = rapidjson::GenericDocument<Encoding>;
    using Value = rapidjson::GenericValue<Encoding>;

    JSONParser();
    virtual ~JSONParser();
    JSONParser(const JSONParser&) = delete;
    JSONParser& operator=(const JSONParser&) = delete;

    // Parses the whole text (standard JSON, only white space after the value). On an error the
    // document stays as it was.
    virtual bool ParseFromString(const std::u16string& text);
    // Reads the whole stream as UTF-16LE (a leading byte-order mark skipped) and parses it as
    // above; false also when the stream cannot be read or ends in half a unit.
    virtual bool ParseFromFile(FILE* file);
    // The document without white space.
    virtual std::u16string SerializeToString();
    // Writes FF FE and the document as UTF-16LE without white space; the caller checks the
    // stream for write errors.
    virtual void SerializeToFile(FILE* file);

    // False when the document is not an object, has no such member, or the member is not of the
    // asked type. GetDouble takes only numbers written with a fraction or an exponent.
    virtual bool GetBool(const std::u16string& name, bool& value);
    virtual bool GetString(const std::u16string& name, std::u16string& value);
    virtual bool GetInt(const std::u16string& name, int32_t& value);
    virtual bool GetInt64(const std::u16string& name, int64_t& value);
    virtual bool GetUint(const std::u16string& name, uint32_t& value);
    virtual bool GetUint64(const std::u16string& name, uint64_t& value);
    virtual bool GetDouble(const std::u16string& name, double& value);
    // The strings of an array member (empty key), or the string member `key` of each of its
    // objects. The first element that does not fit ends the call with false; what was appended
    // before it stays.
    virtual bool GetArrayValues(const std::u16string& name, std::vector<std::u16string>& values,
                                const std::u16string& key);

    virtual void SetBool(const std::u16string& name, bool value);
    virtual void SetString(const std::u16string& name, const std::u16string& value);
    virtual void SetInt(const std::u16string& name, int32_t value);
    virtual void SetInt64(const std::u16string& name, int64_t value);
    virtual void SetUint(const std::u16string& name, uint32_t value);
    virtual void SetUint64(const std::u16string& name, uint64_t value);
    virtual void SetDouble(const std::u16string& name, double value);

    // Appends the value (as a string, or as {key: value} when the key is not empty) to the array
    // member (the document made an object and the member an empty array first where needed);
    // the array's new length.
    virtual size_t AddToArray(const std::u16string& name, const std::u16string& value,
                              const std::u16string& key);
    // Removes every member of an object; anything else stays as it is.
    virtual void Clear();
    // False only for an object with at least one member.
    virtual bool IsEmpty();
    // Stores the member last in the object (made an object first where needed); a member of that
    // name is removed first, the last member taking its place.
    virtual void SetMember(const std::u16string& name, Value& value);

private:
    bool Parse(const std::u16string& text);
    const Value* FindMember(const std::u16string& name) const;
    void MakeObject();

    std::unique_ptr<Document> document_;
};

}  // namespace Messaging
