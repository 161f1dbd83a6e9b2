/*
 * Loads an INI file through the base parser, setting aside each "_K" entry that looks like a
 * header text in m_headers instead of the table. Only after the whole file is read is each header
 * checked against the plain entry K of its section: magic, version, marker, type, length and the
 * MD5 of the payload. A header that passes has its payload descrambled, and K's entry becomes the
 * decoded text marked decoded. A failure leaves K as read and undecoded. Writes scramble the
 * payload, digest it, write the header and then the payload as struct text, and store the caller's
 * value as decoded.
 */
#include "foundation/ini/CObfuscatedIniReader.h"

#include <cstring>
#include <vector>

#include "foundation/HelperFunctions.h"
#include "foundation/scramble/Md5.h"
#include "foundation/scramble/Scrambler.h"
#include "foundation/scramble/StoredHeader.h"
#include "foundation/text/HexDigit.h"
#include "foundation/text/WideFormat.h"

namespace Ambertide {
namespace {

// Header layout as read and written below: bytes 0-3 magic, 4 version, 8 payload length, 12 type,
// 16 scrambled marker, 20-35 the MD5 digest (20 + 16 = 36).
constexpr size_t kHeaderSize = 36;
constexpr size_t kDigestOffset = 20;
// The struct text of the header: two hex digits per byte and two for the checksum byte.
constexpr size_t kHeaderTextLength = kHeaderSize * 2 + 2;
// The first 8 characters (4 bytes) a header text must start with for UpdateCache to set it aside.
constexpr char16_t kHeaderTextStart[] = u"514E5247";

// `count` bytes from the start of a struct text; a pair that is not hex reads as 0. The caller
// makes sure the text holds 2 * count characters.
std::vector<BYTE> ParseHex(const std::u16string& text, size_t count) {
    std::vector<BYTE> bytes(count);
    for (size_t n = 0; n < count; ++n) {
        const int high = Ambertide::text::HexDigitValue(text[2 * n]);
        const int low = Ambertide::text::HexDigitValue(text[2 * n + 1]);
        // Example: "4A" gives 0x4A = 74, and "G1" gives 0.
        bytes[n] = high < 0 || low < 0 ? 0 : static_cast<BYTE>(high * 16 + low);
    }
    return bytes;
}

// The C runtime's _wtol: optional blanks and sign, then decimal digits up to the first other
// character; 0 when there are none.
int ParseDecimal(const std::u16string& text) {
    size_t at = 0;
    while (at < text.size() && (text[at] == u' ' || text[at] == u'\t')) {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == u'-' || text[at] == u'+')) {
        negative = text[at] == u'-';
        ++at;
    }
    int64_t value = 0;
    for (; at < text.size() && text[at] >= u'0' && text[at] <= u'9'; ++at) {
        value = value * 10 + (text[at] - u'0');
        // The magnitude is capped at 2^31 while reading, so a long run of digits cannot overflow.
        // "-99999999999" then gives -2^31, and "99999999999" is cut to 0x7FFFFFFF below.
        if (value > 0x80000000ll) {
            value = 0x80000000ll;
        }
    }
    value = negative ? -value : value;
    if (value > 0x7FFFFFFFll) {
        value = 0x7FFFFFFFll;
    }
    return static_cast<int>(value);
}

}  // namespace

bool CObfuscatedIniReader::Load(LPCWSTR path) {
    // m_section is cleared too, since the base parser would otherwise start in the section an
    // earlier file ended in.
    m_headers.clear();
    m_sections.clear();
    m_section.clear();
    if (!CBaseIniReader::Load(path)) {
        m_headers.clear();
        return false;
    }
    // Decoding waits until every line is parsed, so a payload line written after its "_K" header
    // is already in the table.
    for (const auto& [lookupKey, headerText] : m_headers) {
        DecodeHeader(lookupKey, headerText);
    }
    m_headers.clear();
    return true;
}

void CObfuscatedIniReader::DecodeHeader(const std::u16string& lookupKey,
                                        const std::u16string& headerText) {
    std::u16string section;
    std::u16string key;
    // Header keys were stored as section + "." + K, so splitting at the first dot recovers them; a
    // header without a matching entry is dropped.
    SplitLookupKey(lookupKey, section, key);
    auto sectionIt = m_sections.find(section);
    if (sectionIt == m_sections.end()) {
        return;
    }
    auto entryIt = sectionIt->second.find(key);
    if (entryIt == sectionIt->second.end()) {
        return;
    }
    Entry& entry = entryIt->second;
    const std::vector<BYTE> header = ParseHex(headerText, kHeaderSize);
    if (std::memcmp(header.data(), scramble::kStoredMagic, 4) != 0 ||
        scramble::ReadDword(&header[4]) != 1 || scramble::ReadDword(&header[16]) == 0) {
        return;
    }
    const DWORD type = scramble::ReadDword(&header[12]);
    const DWORD length = scramble::ReadDword(&header[8]);
    // The payload's struct text is 2N + 2 characters; an entry too short for the length the
    // header names is refused rather than read past its end.
    const size_t available = entry.value.size() < 2 ? 0 : (entry.value.size() - 1) / 2;
    // An integer must be exactly 4 bytes; any other type leaves the entry undecoded.
    if ((type != TypeText && type != TypeInteger) || length == 0 || length != available ||
        (type == TypeInteger && length != 4)) {
        return;
    }
    std::vector<BYTE> scrambled = ParseHex(entry.value, length);
    // The digest covers the scrambled bytes, so it is checked before descrambling.
    if (!scramble::VerifyMD5(scrambled.data(), scrambled.size(), &header[kDigestOffset],
                             scramble::kMD5Size)) {
        return;
    }
    std::vector<BYTE> plain(length);
    scramble::CScrambler scrambler = scramble::CScrambler::ForKey(scramble::KeyKind::IniValue);
    if (!scrambler.Descramble(scrambled.data(), plain.data(), plain.size())) {
        return;
    }
    if (type == TypeInteger) {
        // The 4 bytes become the entry's decimal text, which GetInt parses back with ParseDecimal.
        const int value = static_cast<int>(scramble::ReadDword(plain.data()));
        entry = Entry{text::Format(u"%d", value), true, TypeInteger};
        return;
    }
    const std::u16string text =
        helper::ToWString(std::string(reinterpret_cast<const char*>(plain.data()), plain.size()));
    if (text.empty()) {
        return;  // not valid text in the ANSI code page
    }
    entry = Entry{text, true, TypeText};
}

bool CObfuscatedIniReader::GetString(const std::u16string& lookupKey, std::u16string& value) {
    std::u16string section;
    std::u16string key;
    SplitLookupKey(lookupKey, section, key);
    auto sectionIt = m_sections.find(section);
    if (sectionIt == m_sections.end()) {
        return false;
    }
    auto entryIt = sectionIt->second.find(key);
    // m_decodedOnly starts true, so plain entries read from the file are reported as missing.
    if (entryIt == sectionIt->second.end() || (m_decodedOnly && !entryIt->second.decoded)) {
        return false;
    }
    value = entryIt->second.value;
    return true;
}

bool CObfuscatedIniReader::GetInt(const std::u16string& lookupKey, int& value) {
    std::u16string text;
    if (!GetString(lookupKey, text)) {
        return false;
    }
    // Any text reads as a number and still returns true: "12abc" gives 12 and "abc" gives 0.
    value = ParseDecimal(text);
    return true;
}

bool CObfuscatedIniReader::GetSection(LPCWSTR section, IniSection& entries) {
    // A null section looks up the empty section, where keys before any section header go.
    auto sectionIt = m_sections.find(section != nullptr ? section : u"");
    if (sectionIt == m_sections.end()) {
        return false;
    }
    for (const auto& [key, entry] : sectionIt->second) {
        // Keys already in `entries` stay unless overwritten; undecoded values are copied too,
        // unlike in GetString.
        entries[key] = entry.value;
    }
    return true;
}

bool CObfuscatedIniReader::UpdateCache(const std::u16string& section, const std::u16string& key,
                                       const std::u16string& value, bool force) {
    auto sectionIt = m_sections.find(section);
    if (!force && sectionIt != m_sections.end() && sectionIt->second.count(key) != 0) {
        return false;  // the first occurrence of a key wins
    }
    // A "_" key whose value is 74 characters and starts like a header is set aside under the key
    // without "_": "_port" in section "net" becomes "net.port". It never becomes a visible entry.
    // A "_" value of another length is stored as an ordinary entry.
    if (!key.empty() && key[0] == u'_' && value.size() == kHeaderTextLength &&
        value.compare(0, 8, kHeaderTextStart) == 0) {
        m_headers[section + u'.' + key.substr(1)] = value;
        return false;
    }
    // Entries from the file start undecoded; DecodeHeader marks them decoded later.
    SetEntry(section, key, Entry{value, false, TypeText});
    return true;
}

void CObfuscatedIniReader::SetEntry(const std::u16string& section, const std::u16string& key,
                                    Entry entry) {
    m_sections[section][key] = std::move(entry);
}

bool CObfuscatedIniReader::WriteScrambled(LPCWSTR section, LPCWSTR key, const std::string& payload,
                                          DWORD type) {
    if (m_path.empty() || section == nullptr || key == nullptr) {
        return false;
    }
    std::vector<BYTE> scrambled(payload.size());
    scramble::CScrambler scrambler = scramble::CScrambler::ForKey(scramble::KeyKind::IniValue);
    BYTE header[kHeaderSize] = {};
    // The digest is taken over the scrambled bytes, the same bytes DecodeHeader checks on load.
    if (!scrambler.Scramble(reinterpret_cast<const BYTE*>(payload.data()), scrambled.data(),
                            scrambled.size()) ||
        !scramble::ComputeMD5(scrambled.data(), scrambled.size(), header + kDigestOffset,
                              scramble::kMD5Size)) {
        return false;
    }
    std::memcpy(header, scramble::kStoredMagic, 4);
    scramble::WriteDword(header + 4, 1);
    scramble::WriteDword(header + 8, static_cast<DWORD>(scrambled.size()));
    scramble::WriteDword(header + 12, type);
    scramble::WriteDword(header + 16, 1);
    // If the header write succeeds but the payload write fails, this returns false and the callers
    // leave the cache unchanged.
    const std::u16string headerKey = u"_" + std::u16string(key);
    return WritePrivateProfileStructW(section, headerKey.c_str(), header, kHeaderSize,
                                      m_path.c_str()) &&
           WritePrivateProfileStructW(section, key, scrambled.data(),
                                      static_cast<UINT>(scrambled.size()), m_path.c_str());
}

bool CObfuscatedIniReader::SetInt(LPCWSTR section, LPCWSTR key, int value) {
    // The int's bits go into the 4-byte payload in the machine's byte order; -1 becomes four 0xFF
    // bytes.
    std::string payload(4, '\0');
    const DWORD bits = static_cast<DWORD>(value);
    std::memcpy(payload.data(), &bits, 4);
    if (!WriteScrambled(section, key, payload, TypeInteger)) {
        return false;
    }
    SetEntry(section, key, Entry{text::Format(u"%d", value), true, TypeInteger});
    return true;
}

bool CObfuscatedIniReader::SetString(LPCWSTR section, LPCWSTR key, LPCWSTR text) {
    if (text == nullptr) {
        return false;
    }
    // N is the UTF-8 byte count, so "é" takes 2 bytes.
    const std::string payload = helper::ToUTF8(text);
    if (payload.empty() || !WriteScrambled(section, key, payload, TypeText)) {
        return false;  // an empty text has no payload to scramble
    }
    // The cache keeps the caller's text, not a decode of what was written.
    SetEntry(section, key, Entry{text, true, TypeText});
    return true;
}

}  // namespace Ambertide
