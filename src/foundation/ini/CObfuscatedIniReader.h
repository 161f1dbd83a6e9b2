// An INI reader whose visible values are stored scrambled. A value K of section S is kept as
// two entries: "_K" holds a 36-byte header in the private-profile struct text form ("QNRG",
// version 1, payload length N, type 1 text or 4 integer, scrambled marker 1, MD5 of the
// scrambled payload) and K holds the N scrambled payload bytes in the same form. Load decodes
// them; GetString and GetInt answer only values that decoded (or were written here), so plain
// entries of the file stay invisible to them. The payload is scrambled with the machine's INI
// key text, one pass, and texts are stored as UTF-8 (N is their byte count).
#pragma once

#include <unordered_map>

#include "foundation/ini/CBaseIniReader.h"

namespace Ambertide {

class CObfuscatedIniReader : public CBaseIniReader {
public:
    enum ValueType : DWORD { TypeText = 1, TypeInteger = 4 };

    struct Entry {
        std::u16string value;
        bool decoded = false;
        DWORD type = TypeText;
    };

    CObfuscatedIniReader() = default;

    using CBaseIniReader::GetInt;
    using CBaseIniReader::GetString;

    bool Load(LPCWSTR path) override;
    bool GetInt(const std::u16string& lookupKey, int& value) override;
    bool GetString(const std::u16string& lookupKey, std::u16string& value) override;
    bool GetSection(LPCWSTR section, IniSection& entries) override;
    // Both refuse while the path is empty, and write the header before the payload.
    bool SetInt(LPCWSTR section, LPCWSTR key, int value) override;
    bool SetString(LPCWSTR section, LPCWSTR key, LPCWSTR text) override;
    bool UpdateCache(const std::u16string& section, const std::u16string& key,
                     const std::u16string& value, bool force) override;

private:
    bool WriteScrambled(LPCWSTR section, LPCWSTR key, const std::string& payload, DWORD type);
    void DecodeHeader(const std::u16string& lookupKey, const std::u16string& headerText);
    void SetEntry(const std::u16string& section, const std::u16string& key, Entry entry);

    std::unordered_map<std::u16string, std::u16string> m_headers;
    std::unordered_map<std::u16string, std::unordered_map<std::u16string, Entry>> m_sections;
    bool m_decodedOnly = true;
};

}  // namespace Ambertide
