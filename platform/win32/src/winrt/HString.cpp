// Windows Runtime strings. A reference's record lives in the caller's HSTRING_HEADER and points
// at the caller's text; a created string's record and its copy of the text are one allocation.
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/ExportGuard.h"
#include "winstring.h"

namespace {

constexpr uint32_t kReferenceMagic = 0x46455248u;  // "HREF"
constexpr uint32_t kOwnedMagic = 0x4E574F48u;      // "HOWN"

// Both kinds of string share this record; magic tells them apart so WindowsDeleteString frees only
// created strings, and text points at terminated text in either case.
struct StringRecord {
    uint32_t magic;
    uint32_t length;
    const char16_t* text;
};
// References build the record inside the caller's header, so it must fit there.
static_assert(sizeof(StringRecord) <= sizeof(HSTRING_HEADER));

const char16_t kEmpty[] = u"";

// For length 3, text[0] to text[2] must be non-null and text[3] must be null, so the caller's text
// is read one element past length.
bool TerminatedAt(PCWSTR text, UINT32 length) {
    for (UINT32 i = 0; i < length; ++i) {
        if (text[i] == u'\0') {
            return false;  // an embedded null is allowed on Windows only in created strings
        }
    }
    return text[length] == u'\0';
}

const StringRecord* RecordOf(HSTRING string) {
    return reinterpret_cast<const StringRecord*>(string);
}

}  // namespace

WINBASEAPI HRESULT WINAPI WindowsCreateStringReference(PCWSTR sourceString, UINT32 length,
                                                       HSTRING_HEADER* hstringHeader,
                                                       HSTRING* string) {
    if (string == nullptr || hstringHeader == nullptr) {
        return E_INVALIDARG;
    }
    *string = nullptr;
    // A zero length gives the null HSTRING before the source is checked, so a null source is
    // accepted then.
    if (length == 0) {
        return S_OK;  // the empty string is null
    }
    if (sourceString == nullptr || !TerminatedAt(sourceString, length)) {
        return E_INVALIDARG;
    }
    auto* record = new (hstringHeader) StringRecord{kReferenceMagic, length, sourceString};
    *string = reinterpret_cast<HSTRING>(record);
    return S_OK;
}

WINBASEAPI HRESULT WINAPI WindowsCreateString(PCWSTR sourceString, UINT32 length, HSTRING* string) {
    if (string == nullptr || (sourceString == nullptr && length != 0)) {
        return E_INVALIDARG;
    }
    *string = nullptr;
    if (length == 0) {
        return S_OK;
    }
    // Record and text are one block. For length 5 that is sizeof(StringRecord) plus 12 bytes, the
    // text following the record and ending in a terminator that length does not count.
    const size_t bytes = sizeof(StringRecord) + (size_t{length} + 1) * sizeof(char16_t);
    void* memory = std::malloc(bytes);
    if (memory == nullptr) {
        return E_OUTOFMEMORY;
    }
    auto* text = reinterpret_cast<char16_t*>(static_cast<char*>(memory) + sizeof(StringRecord));
    std::memcpy(text, sourceString, size_t{length} * sizeof(char16_t));
    text[length] = u'\0';
    auto* record = new (memory) StringRecord{kOwnedMagic, length, text};
    *string = reinterpret_cast<HSTRING>(record);
    return S_OK;
}

WINBASEAPI HRESULT WINAPI WindowsDeleteString(HSTRING string) {
    // A null string or a reference is left alone, since a reference's record lives in the caller's
    // header and its text is the caller's.
    if (string != nullptr && RecordOf(string)->magic == kOwnedMagic) {
        std::free(reinterpret_cast<void*>(string));
    }
    return S_OK;
}

WINBASEAPI PCWSTR WINAPI WindowsGetStringRawBuffer(HSTRING string, UINT32* length) {
    const StringRecord* record = RecordOf(string);
    if (length != nullptr) {
        *length = record != nullptr ? record->length : 0;
    }
    // The null HSTRING reads as an empty string of length 0, never as a null pointer.
    return record != nullptr ? record->text : kEmpty;
}
