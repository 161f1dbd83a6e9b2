/*
 * Stores registry values scrambled. SetValue turns the caller's data into a payload: texts are
 * re-encoded from UTF-16 to UTF-8 and other types are copied as given. It then scrambles the
 * payload with the scrambler for kind_ and writes one REG_BINARY blob behind a 32-byte header
 * holding the magic, version, length, caller's type and an MD5 over the whole blob. QueryValue
 * reverses this: ReadChecked fetches the blob and rejects it unless type, size, digest and magic
 * agree, then the payload is descrambled and texts are rebuilt as UTF-16 in the caller's buffer.
 * The base implementation's typed readers and writers reach storage only through these two
 * overrides.
 */
#include "foundation/registry/CObfuscatedRegKey.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "foundation/HelperFunctions.h"
#include "foundation/scramble/Md5.h"
#include "foundation/scramble/Scrambler.h"
#include "foundation/scramble/StoredHeader.h"

namespace Ambertide {

namespace {

// Header layout: bytes 0-3 magic, 4-7 version, 8-11 payload length, 12-15 caller's type, 16-31 the
// MD5 digest.
constexpr size_t kValueHeaderSize = 32;
// The digest fills the last 16 header bytes, so it must be zero while the blob is hashed, both on
// write and on check.
constexpr size_t kValueDigestOffset = 16;

// The UTF-16 text at `data`, read up to its terminator but never past `bytes` (a text without
// a terminator inside the given size ends there).
std::u16string BoundedText(const char16_t* data, size_t chars) {
    // Stops at the first terminator or at the given count, whichever comes first, so an
    // unterminated buffer is read only as far as its size.
    size_t length = 0;
    while (length < chars && data[length] != u'\0') {
        ++length;
    }
    return std::u16string(data, length);
}

// The UTF-8 form of a text, or nothing when the text is not valid UTF-16.
bool ToUtf8(const std::u16string& text, std::string& out) {
    // An empty text is valid and gives an empty result; otherwise an empty conversion of a
    // non-empty text is taken as failure.
    if (text.empty()) {
        out.clear();
        return true;
    }
    out = helper::ToUTF8(text);
    return !out.empty();
}

}  // namespace

// Null data or zero bytes is refused before anything is written, as in the plain key.
LONG CObfuscatedRegKeyImpl::SetValue(LPCWSTR valueName, DWORD type, const void* data, ULONG bytes) {
    if (data == nullptr || bytes == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    std::vector<BYTE> payload;
    const auto* text = static_cast<const char16_t*>(data);
    // Texts are read in whole UTF-16 units; an odd trailing byte is dropped.
    const size_t chars = bytes / sizeof(char16_t);
    if (type == REG_SZ) {
        std::string utf8;
        if (!ToUtf8(BoundedText(text, chars), utf8)) {
            return ERROR_NO_UNICODE_TRANSLATION;
        }
        payload.assign(utf8.begin(), utf8.end());
        payload.push_back(0);
    } else if (type == REG_MULTI_SZ) {
        // Walks the list part by part, each part ending at its terminator. For u"a\0bc\0\0" (12
        // bytes, 6 chars): "a" gives "a\0" and at becomes 2, "bc" gives "bc\0" and at becomes 5,
        // then the empty part ends the loop.
        size_t at = 0;
        while (at < chars) {
            std::u16string part = BoundedText(text + at, chars - at);
            if (part.empty()) {
                break;
            }
            std::string utf8;
            if (!ToUtf8(part, utf8)) {
                return ERROR_NO_UNICODE_TRANSLATION;
            }
            payload.insert(payload.end(), utf8.begin(), utf8.end());
            payload.push_back(0);
            at += part.size() + 1;
        }
        // Closes the list with its second terminator, so the example gives the 6-byte payload
        // "a\0bc\0\0"; an empty list gives a single zero byte.
        payload.push_back(0);
    } else {
        const auto* raw = static_cast<const BYTE*>(data);
        payload.assign(raw, raw + bytes);
    }

    // The blob is zero-filled, so the digest area is already zero when the MD5 below is computed.
    std::vector<BYTE> blob(kValueHeaderSize + payload.size());
    // A scrambler is made for each call from the key kind; no scrambler state is kept between
    // values.
    scramble::CScrambler scrambler = scramble::CScrambler::ForKey(kind_);
    if (!scrambler.Scramble(payload.data(), blob.data() + kValueHeaderSize, payload.size())) {
        return ERROR_ENCRYPTION_FAILED;
    }
    std::memcpy(blob.data(), scramble::kStoredMagic, 4);
    scramble::WriteDword(blob.data() + 4, 1);
    scramble::WriteDword(blob.data() + 8, static_cast<DWORD>(payload.size()));
    scramble::WriteDword(blob.data() + 12, type);
    // The digest covers the header and the scrambled payload and is written into the header's own
    // digest area.
    if (!scramble::ComputeMD5(blob.data(), blob.size(), blob.data() + kValueDigestOffset,
                              scramble::kMD5Size)) {
        return ERROR_ENCRYPTION_FAILED;
    }
    // The value name goes to the A-variant call as its UTF-8 form; a null name stays null and
    // addresses the key's default value.
    std::string ansiName = valueName == nullptr ? std::string() : helper::ToUTF8(valueName);
    return RegSetValueExA(m_hKey, valueName == nullptr ? nullptr : ansiName.c_str(), 0, REG_BINARY,
                          blob.data(), static_cast<DWORD>(blob.size()));
}

// Reads and validates one stored blob without descrambling it; out is filled only when every check
// passes.
LONG CObfuscatedRegKeyImpl::ReadChecked(const char* ansiName, Stored& out) {
    // A first read into 256 bytes; a larger value makes the call report its size, and the read is
    // repeated once with that size.
    std::vector<BYTE> blob(256);
    DWORD type = 0;
    DWORD size = static_cast<DWORD>(blob.size());
    LONG result = RegQueryValueExA(m_hKey, ansiName, nullptr, &type, blob.data(), &size);
    if (result == ERROR_MORE_DATA) {
        try {
            blob.resize(size);
        } catch (const std::bad_alloc&) {
            return ERROR_OUTOFMEMORY;
        }
        result = RegQueryValueExA(m_hKey, ansiName, nullptr, &type, blob.data(), &size);
    }
    if (result != ERROR_SUCCESS) {
        return result;
    }
    // Trims the buffer to the bytes actually read, so size checks see the value's true length.
    blob.resize(size);
    // Anything not REG_BINARY, or shorter than a header, was not written by SetValue.
    if (type != REG_BINARY || blob.size() < kValueHeaderSize) {
        return ERROR_INVALID_DATA;
    }
    BYTE digest[scramble::kMD5Size];
    std::memcpy(digest, blob.data() + kValueDigestOffset, sizeof digest);
    // Restores the state the blob was hashed in (digest area zero) before the digest is checked.
    std::memset(blob.data() + kValueDigestOffset, 0, sizeof digest);
    if (!scramble::VerifyMD5(blob.data(), blob.size(), digest, sizeof digest) ||
        blob.size() != kValueHeaderSize + scramble::ReadDword(blob.data() + 8) ||
        std::memcmp(blob.data(), scramble::kStoredMagic, 4) != 0) {
        return ERROR_INVALID_DATA;
    }
    out.type = scramble::ReadDword(blob.data() + 12);
    out.scrambled.assign(blob.begin() + kValueHeaderSize, blob.end());
    return ERROR_SUCCESS;
}

// Either type or bytes must be wanted. With bytes given and data null, only the needed size is
// reported.
LONG CObfuscatedRegKeyImpl::QueryValue(LPCWSTR valueName, DWORD* type, void* data, ULONG* bytes) {
    if (type == nullptr && bytes == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    std::string ansiName = valueName == nullptr ? std::string() : helper::ToUTF8(valueName);
    Stored stored;
    LONG result = ReadChecked(valueName == nullptr ? nullptr : ansiName.c_str(), stored);
    if (result != ERROR_SUCCESS) {
        return result;
    }
    if (type != nullptr) {
        *type = stored.type;
    }
    // A type-only query skips descrambling altogether.
    if (bytes == nullptr) {
        return ERROR_SUCCESS;
    }
    std::vector<BYTE> payload(stored.scrambled.size(), 0);
    // An empty payload is left as is, without calling the scrambler.
    if (!payload.empty()) {
        scramble::CScrambler scrambler = scramble::CScrambler::ForKey(kind_);
        if (!scrambler.Descramble(stored.scrambled.data(), payload.data(), payload.size())) {
            return ERROR_DECRYPTION_FAILED;
        }
    }
    auto* out = static_cast<BYTE*>(data);
    if (stored.type == REG_SZ) {
        // The text ends at the first zero byte of the payload.
        auto end = std::find(payload.begin(), payload.end(), BYTE{0});
        std::string utf8(payload.begin(), end);
        std::u16string text = utf8.empty() ? std::u16string() : helper::ToWString(utf8);
        if (!utf8.empty() && text.empty()) {
            return ERROR_INVALID_DATA;
        }
        // Size in bytes with the terminator: "abc" (payload "abc\0") gives (3 + 1) * 2 = 8.
        const ULONG needed = static_cast<ULONG>((text.size() + 1) * sizeof(char16_t));
        if (out != nullptr && *bytes < needed) {
            *bytes = needed;
            return ERROR_MORE_DATA;
        }
        if (out != nullptr) {
            std::memcpy(out, text.c_str(), needed);
        }
        *bytes = needed;
        return ERROR_SUCCESS;
    }
    if (stored.type == REG_MULTI_SZ) {
        std::u16string list;
        // Each UTF-8 part up to its zero byte becomes one UTF-16 part; an empty part ends the
        // list. Payload "a\0bc\0\0" rebuilds u"a\0bc\0\0", 6 chars, so 12 bytes are needed.
        for (size_t at = 0; at < payload.size() && payload[at] != 0;) {
            auto end = std::find(payload.begin() + static_cast<long>(at), payload.end(), BYTE{0});
            std::string utf8(payload.begin() + static_cast<long>(at), end);
            std::u16string part = helper::ToWString(utf8);
            // A part that converts to nothing is treated as a blob that is not valid text.
            if (part.empty()) {
                return ERROR_INVALID_DATA;
            }
            list += part;
            list.push_back(u'\0');
            at += utf8.size() + 1;
        }
        list.push_back(u'\0');
        const ULONG needed = static_cast<ULONG>(list.size() * sizeof(char16_t));
        if (out != nullptr && *bytes < needed) {
            std::memset(out, 0, *bytes);  // nothing half-written is left for the caller
            *bytes = needed;
            return ERROR_MORE_DATA;
        }
        if (out != nullptr) {
            std::memcpy(out, list.data(), needed);
        }
        *bytes = needed;
        return ERROR_SUCCESS;
    }
    // Other types come back as the exact payload bytes stored.
    const ULONG needed = static_cast<ULONG>(payload.size());
    if (out != nullptr && *bytes < needed) {
        *bytes = needed;
        return ERROR_MORE_DATA;
    }
    if (out != nullptr && needed > 0) {
        std::memcpy(out, payload.data(), needed);
    }
    *bytes = needed;
    return ERROR_SUCCESS;
}

CObfuscatedRegKey::CObfuscatedRegKey() : CRegKey(std::make_shared<CObfuscatedRegKeyImpl>()) {}

CObfuscatedRegKey::CObfuscatedRegKey(scramble::KeyKind kind)
    : CRegKey(std::make_shared<CObfuscatedRegKeyImpl>(kind)) {}

CObfuscatedRegKey::~CObfuscatedRegKey() = default;

}  // namespace Ambertide
