/*
 * Converts GUIDs to and from the 38-character braced text and provides the COM entry points that
 * format, parse and generate them. Both directions pass through a 16-byte array in text order,
 * which makes the result independent of how the GUID struct lies in memory. CoCreateGuid fills
 * that array from getrandom and then stamps the version and variant bits.
 */
#include "com/Guid.h"

#include <sys/random.h>

#include <cerrno>

#include "base/text.h"
#include "combaseapi.h"

namespace win32 {
namespace {

// Indexed by a nibble value from 0 to 15, so output digits are always upper case.
constexpr char16_t kHexDigits[] = u"0123456789ABCDEF";

// The 16 bytes of a GUID in the order its text shows them (Data1..Data3 as big-endian numbers).
void GuidToTextBytes(const GUID& guid, uint8_t* bytes) {
    for (int i = 0; i < 4; ++i) {
        // The most significant byte comes first: Data1 0x12345678 gives the bytes 12 34 56 78.
        bytes[i] = static_cast<uint8_t>(guid.Data1 >> (24 - 8 * i));
    }
    bytes[4] = static_cast<uint8_t>(guid.Data2 >> 8);
    bytes[5] = static_cast<uint8_t>(guid.Data2);
    bytes[6] = static_cast<uint8_t>(guid.Data3 >> 8);
    bytes[7] = static_cast<uint8_t>(guid.Data3);
    for (int i = 0; i < 8; ++i) {
        bytes[8 + i] = guid.Data4[i];
    }
}

// Inverse of GuidToTextBytes, so a GUID formatted and parsed again comes back unchanged.
GUID GuidFromTextBytes(const uint8_t* bytes) {
    GUID guid{};
    guid.Data1 = (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
                 (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
    guid.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
    guid.Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
    for (int i = 0; i < 8; ++i) {
        guid.Data4[i] = bytes[8 + i];
    }
    return guid;
}

// Text positions after the opening brace where a dash stands.
bool IsDashPosition(int position) {
    // Positions count from 0 after the brace; 8, 13, 18 and 23 produce the 8-4-4-4-12 digit
    // groups.
    return position == 8 || position == 13 || position == 18 || position == 23;
}

}  // namespace

void FormatGuid(const GUID& guid, char16_t* out) {
    uint8_t bytes[16];
    GuidToTextBytes(guid, bytes);
    char16_t* p = out;
    *p++ = u'{';
    for (int i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the 1 + 32 + 4 + 1 = 38 characters, and the NUL
        // follows them.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            *p++ = u'-';
        }
        *p++ = kHexDigits[bytes[i] >> 4];
        *p++ = kHexDigits[bytes[i] & 0xF];
    }
    *p++ = u'}';
    *p = u'\0';
}

std::optional<GUID> ParseGuid(const char16_t* text) {
    if (text == nullptr || text[0] != u'{') {
        return std::nullopt;
    }
    uint8_t bytes[16] = {};
    int nibble = 0;
    int position = 0;
    // Walks the 36 characters text[1] to text[36]. It returns at the first one that is neither the
    // expected dash nor a hex digit.
    for (; position < kGuidTextLength - 2; ++position) {
        const char16_t c = text[1 + position];
        if (IsDashPosition(position)) {
            if (c != u'-') {
                return std::nullopt;
            }
            continue;
        }
        const int value = win32::HexDigitValue(c);
        if (value < 0) {
            return std::nullopt;
        }
        // The first digit of each pair ends up in the high nibble: "AB" gives 0x0A and then 0xAB.
        bytes[nibble / 2] = static_cast<uint8_t>((bytes[nibble / 2] << 4) | value);
        ++nibble;
    }
    // The closing brace must be at text[37] and the NUL at text[38], so a longer text is rejected.
    if (text[kGuidTextLength - 1] != u'}' || text[kGuidTextLength] != u'\0') {
        return std::nullopt;
    }
    return GuidFromTextBytes(bytes);
}

}  // namespace win32

namespace {

HRESULT AllocGuidText(const GUID& guid, LPOLESTR* text) {
    if (text == nullptr) {
        return E_INVALIDARG;
    }
    *text = static_cast<LPOLESTR>(CoTaskMemAlloc((win32::kGuidTextLength + 1) * sizeof(OLECHAR)));
    if (*text == nullptr) {
        return E_OUTOFMEMORY;
    }
    win32::FormatGuid(guid, *text);
    return S_OK;
}

HRESULT ReadGuidText(LPCOLESTR text, GUID* guid, HRESULT badText) {
    if (guid == nullptr) {
        return E_INVALIDARG;
    }
    *guid = GUID_NULL;
    // A null text is accepted and yields GUID_NULL. Malformed text returns badText and also leaves
    // GUID_NULL.
    if (text == nullptr) {
        return S_OK;
    }
    const std::optional<GUID> parsed = win32::ParseGuid(text);
    if (!parsed) {
        return badText;
    }
    *guid = *parsed;
    return S_OK;
}

}  // namespace

WINOLEAPI_(int) StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
    // Nothing is written when the buffer is too small. On success the count returned includes the
    // NUL.
    if (lpsz == nullptr || cchMax < win32::kGuidTextLength + 1) {
        return 0;
    }
    win32::FormatGuid(rguid, lpsz);
    return win32::kGuidTextLength + 1;
}

WINOLEAPI StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz) {
    return AllocGuidText(rclsid, lplpsz);
}

WINOLEAPI StringFromIID(REFIID rclsid, LPOLESTR* lplpsz) {
    return AllocGuidText(rclsid, lplpsz);
}

WINOLEAPI CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid) {
    // CLSIDFromString and IIDFromString differ only in the error code they give for bad text.
    return ReadGuidText(lpsz, pclsid, CO_E_CLASSSTRING);
}

WINOLEAPI IIDFromString(LPCOLESTR lpsz, LPIID lpiid) {
    return ReadGuidText(lpsz, lpiid, E_INVALIDARG);
}

WINOLEAPI CoCreateGuid(GUID* pguid) {
    if (pguid == nullptr) {
        return E_INVALIDARG;
    }
    uint8_t bytes[16];
    size_t filled = 0;
    while (filled < sizeof(bytes)) {
        // getrandom may fill fewer bytes than asked, so the loop continues from where it stopped.
        // EINTR is retried and any other errno is mapped to an HRESULT.
        const ssize_t got = ::getrandom(bytes + filled, sizeof(bytes) - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return win32::HResultFromWin32(win32::Win32ErrorFromErrno(errno));
        }
        filled += static_cast<size_t>(got);
    }
    // Version 4 (random) in the high nibble of Data3, the RFC 4122 variant in Data4[0].
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
    // The top two bits become 10: 0xF3 turns into 0xB3. Likewise bytes[6] 0xB7 became 0x47.
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
    *pguid = win32::GuidFromTextBytes(bytes);
    return S_OK;
}
