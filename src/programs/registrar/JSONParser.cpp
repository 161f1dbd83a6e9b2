/*
 * Holds one rapidjson UTF-16 document behind a unique_ptr and maps the registry's reads and writes
 * onto it. Text and files are parsed into a fresh document that replaces the held one only when
 * the whole parse succeeds. Getters go through FindMember and answer false on any mismatch.
 * Setters and AddToArray go through SetMember and MakeObject, so writing turns a null document
 * into an object. Strings written into the document are copied into its own allocator.
 */
#include "programs/registrar/JSONParser.h"

#include <rapidjson/encodedstream.h>
#include <rapidjson/filewritestream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "messaging/json/JsonFinite.h"

namespace Messaging {
namespace {

// Iterative parsing keeps a deeply nested file from exhausting the stack; invalid UTF-16 (a
// lone surrogate) is a parse error rather than text carried on.
constexpr unsigned kParseFlags =
    rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag;
// Chunk size for reading a file and buffer size for writing one; it changes only how many calls
// are made, never the result.
constexpr size_t kBufferBytes = 256;

using Name = rapidjson::GenericStringRef<char16_t>;

// A non-owning reference to the string's units, valid only while that string lives; used for
// lookups and removals that do not store the name.
Name RefOf(const std::u16string& text) {
    return Name(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

}  // namespace

// The document starts null, so IsEmpty is true and every getter is false until a parse or a
// setter.
JSONParser::JSONParser() : document_(std::make_unique<Document>()) {}

JSONParser::~JSONParser() = default;

bool JSONParser::ParseFromString(const std::u16string& text) {
    return Parse(text);
}

bool JSONParser::ParseFromFile(FILE* file) {
    if (file == nullptr) {
        return false;
    }
    // The whole stream is read before parsing: a streamed parse takes a NUL unit for the end of
    // the text, so a NUL after a valid document would hide whatever follows it.
    std::string bytes;
    char buffer[kBufferBytes];
    size_t got = 0;
    // fread returning 0 ends the loop both at end of file and on an error; ferror below tells them
    // apart.
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) {
        bytes.append(buffer, got);
    }
    // A last odd byte is half a UTF-16 unit: the file is not UTF-16LE.
    if (ferror(file) != 0 || bytes.size() % 2 != 0) {
        return false;
    }
    // Worked example: bytes FF FE 7B 00 7D 00 skip the mark (start 2) and give units 0x007B and
    // 0x007D, the text "{}". Fewer than two bytes compare unequal, so start stays 0.
    const size_t start = bytes.compare(0, 2, "\xFF\xFE") == 0 ? 2 : 0;
    std::u16string text;
    text.reserve((bytes.size() - start) / 2);
    for (size_t i = start; i < bytes.size(); i += 2) {
        // Low byte first. Casting each byte to unsigned char before the shift keeps a byte of 0x80
        // or more from sign-extending; 41 00 gives u'A'.
        text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                             static_cast<unsigned char>(bytes[i + 1]) << 8));
    }
    return Parse(text);
}

bool JSONParser::Parse(const std::u16string& text) {
    // Parsing into a new document is what leaves document_ unchanged when the text is refused.
    auto parsed = std::make_unique<Document>();
    rapidjson::GenericStringStream<Encoding> stream(text.c_str());
    // Without kParseStopWhenDoneFlag, rapidjson reports anything but white space after the root
    // value as an error.
    parsed->ParseStream<kParseFlags, Encoding>(stream);
    // A NUL inside the text would end the parse early as if the text ended there.
    if (parsed->HasParseError() || stream.Tell() < text.size() ||
        !ZelJson::AllNumbersFinite(*parsed)) {
        return false;
    }
    document_ = std::move(parsed);
    return true;
}

std::u16string JSONParser::SerializeToString() {
    rapidjson::GenericStringBuffer<Encoding> buffer;
    rapidjson::Writer<decltype(buffer), Encoding, Encoding> writer(buffer);
    document_->Accept(writer);
    // GetSize counts bytes, so halving it by sizeof(char16_t) gives units: "{}" is 4 bytes, 2
    // units.
    return std::u16string(buffer.GetString(), buffer.GetSize() / sizeof(char16_t));
}

void JSONParser::SerializeToFile(FILE* file) {
    if (file == nullptr) {
        return;
    }
    char buffer[kBufferBytes];
    rapidjson::FileWriteStream bytes(file, buffer, sizeof buffer);
    // The true argument makes the stream write the byte-order mark FF FE before the first unit,
    // and each unit follows as two bytes, low first.
    rapidjson::EncodedOutputStream<rapidjson::UTF16LE<char16_t>, rapidjson::FileWriteStream> units(
        bytes, true);
    rapidjson::Writer<decltype(units), Encoding, Encoding> writer(units);
    document_->Accept(writer);
    // Pushes whatever the 256-byte buffer still holds into the FILE; without it the tail of the
    // document could be left unwritten. Getting it to the disk is left to the caller.
    units.Flush();
}

const JSONParser::Value* JSONParser::FindMember(const std::u16string& name) const {
    const Document& document = *document_;
    if (!document.IsObject()) {
        return nullptr;
    }
    // The key only borrows name's units for the lookup, which compares member names one by one in
    // order.
    const Value key(RefOf(name));
    const auto it = document.FindMember(key);
    return it == document.MemberEnd() ? nullptr : &it->value;
}

bool JSONParser::GetBool(const std::u16string& name, bool& value) {
    const Value* member = FindMember(name);
    if (member == nullptr || !member->IsBool()) {
        return false;
    }
    value = member->GetBool();
    return true;
}

bool JSONParser::GetString(const std::u16string& name, std::u16string& value) {
    const Value* member = FindMember(name);
    if (member == nullptr || !member->IsString()) {
        return false;
    }
    value.assign(member->GetString(), member->GetStringLength());
    return true;
}

bool JSONParser::GetInt(const std::u16string& name, int32_t& value) {
    const Value* member = FindMember(name);
    // IsInt is true only for values that fit in int32: 3000000000 makes GetInt false while GetUint
    // and GetInt64 succeed.
    if (member == nullptr || !member->IsInt()) {
        return false;
    }
    value = member->GetInt();
    return true;
}

bool JSONParser::GetInt64(const std::u16string& name, int64_t& value) {
    const Value* member = FindMember(name);
    if (member == nullptr || !member->IsInt64()) {
        return false;
    }
    value = member->GetInt64();
    return true;
}

bool JSONParser::GetUint(const std::u16string& name, uint32_t& value) {
    const Value* member = FindMember(name);
    if (member == nullptr || !member->IsUint()) {
        return false;
    }
    value = member->GetUint();
    return true;
}

bool JSONParser::GetUint64(const std::u16string& name, uint64_t& value) {
    const Value* member = FindMember(name);
    if (member == nullptr || !member->IsUint64()) {
        return false;
    }
    value = member->GetUint64();
    return true;
}

bool JSONParser::GetDouble(const std::u16string& name, double& value) {
    const Value* member = FindMember(name);
    if (member == nullptr || !member->IsDouble()) {
        return false;
    }
    value = member->GetDouble();
    return true;
}

bool JSONParser::GetArrayValues(const std::u16string& name, std::vector<std::u16string>& values,
                                const std::u16string& key) {
    const Value* member = FindMember(name);
    if (member == nullptr || !member->IsArray()) {
        return false;
    }
    const Value keyName(RefOf(key));
    // Values are appended to what the caller passed in, not put in its place. With key "appcode",
    // [{"appcode":"X"}] appends "X"; a plain string element there fails the object check.
    for (const Value& element : member->GetArray()) {
        const Value* text = &element;
        if (!key.empty()) {
            if (!element.IsObject()) {
                return false;
            }
            const auto found = element.FindMember(keyName);
            if (found == element.MemberEnd()) {
                return false;
            }
            text = &found->value;
        }
        if (!text->IsString()) {
            return false;
        }
        values.emplace_back(text->GetString(), text->GetStringLength());
    }
    return true;
}

void JSONParser::SetBool(const std::u16string& name, bool value) {
    Value v(value);
    SetMember(name, v);
}

void JSONParser::SetString(const std::u16string& name, const std::u16string& value) {
    // The string is copied into the document's allocator, so the document never refers to the
    // caller's string.
    Value v(value.data(), static_cast<rapidjson::SizeType>(value.size()),
            document_->GetAllocator());
    SetMember(name, v);
}

void JSONParser::SetInt(const std::u16string& name, int32_t value) {
    Value v(value);
    SetMember(name, v);
}

void JSONParser::SetInt64(const std::u16string& name, int64_t value) {
    Value v(value);
    SetMember(name, v);
}

void JSONParser::SetUint(const std::u16string& name, uint32_t value) {
    Value v(value);
    SetMember(name, v);
}

void JSONParser::SetUint64(const std::u16string& name, uint64_t value) {
    Value v(value);
    SetMember(name, v);
}

void JSONParser::SetDouble(const std::u16string& name, double value) {
    Value v(value);
    SetMember(name, v);
}

size_t JSONParser::AddToArray(const std::u16string& name, const std::u16string& value,
                              const std::u16string& key) {
    MakeObject();
    auto& allocator = document_->GetAllocator();
    const Value* member = FindMember(name);
    if (member == nullptr || !member->IsArray()) {
        // A member of that name that is not an array is replaced rather than appended to.
        Value empty(rapidjson::kArrayType);
        SetMember(name, empty);
    }
    // The reference is taken only after any SetMember call, because that call removes and adds
    // members and can move them.
    Value& array = (*document_)[Value(RefOf(name))];
    Value text(value.data(), static_cast<rapidjson::SizeType>(value.size()), allocator);
    if (key.empty()) {
        array.PushBack(text, allocator);
    } else {
        Value entry(rapidjson::kObjectType);
        entry.AddMember(Value(key.data(), static_cast<rapidjson::SizeType>(key.size()), allocator),
                        text, allocator);
        array.PushBack(entry, allocator);
    }
    // Counts the new element: the first value added to a fresh document returns 1.
    return array.Size();
}

void JSONParser::Clear() {
    if (document_->IsObject()) {
        document_->RemoveAllMembers();
    }
}

bool JSONParser::IsEmpty() {
    return !document_->IsObject() || document_->MemberCount() == 0;
}

void JSONParser::SetMember(const std::u16string& name, Value& value) {
    MakeObject();
    // Removing first keeps names unique, since AddMember does not check for an existing member of
    // the same name.
    document_->RemoveMember(Value(RefOf(name)));
    auto& allocator = document_->GetAllocator();
    // The name is copied into the document's allocator. rapidjson moves value in, so the caller's
    // Value is left null after the call.
    document_->AddMember(
        Value(name.data(), static_cast<rapidjson::SizeType>(name.size()), allocator), value,
        allocator);
}

void JSONParser::MakeObject() {
    if (!document_->IsObject()) {
        document_->SetObject();
    }
}

}  // namespace Messaging
