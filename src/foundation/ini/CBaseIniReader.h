// INI files read once into memory. CBaseIniReader owns the file path and the line parser and
// writes values back through the private-profile functions; the kind of lookup table and what
// counts as a visible value are left to the class that derives from it.
#pragma once

#include <string>
#include <unordered_map>

#include <windows.h>

namespace Ambertide {

using IniSection = std::unordered_map<std::u16string, std::u16string>;

class CBaseIniReader {
public:
    CBaseIniReader() = default;
    virtual ~CBaseIniReader() = default;
    CBaseIniReader(const CBaseIniReader&) = delete;
    CBaseIniReader& operator=(const CBaseIniReader&) = delete;

    // Parses the file line by line. False for an empty path or a file that cannot be opened;
    // a missing file keeps the path (so the writers can create it), any other failure clears it.
    virtual bool Load(LPCWSTR path);
    virtual bool GetInt(LPCWSTR section, LPCWSTR key, int& value);
    virtual bool GetString(LPCWSTR section, LPCWSTR key, std::u16string& value);
    // A lookup key is the section, "." and the key.
    virtual bool GetInt(const std::u16string& lookupKey, int& value) = 0;
    virtual bool GetString(const std::u16string& lookupKey, std::u16string& value) = 0;
    // Copies every entry of the section into `entries`; false when the section is missing.
    virtual bool GetSection(LPCWSTR section, IniSection& entries) = 0;
    virtual bool SetInt(LPCWSTR section, LPCWSTR key, int value);
    virtual bool SetString(LPCWSTR section, LPCWSTR key, LPCWSTR text);
    // Adds an entry to the in-memory copy; `force` replaces one that exists.
    virtual bool UpdateCache(const std::u16string& section, const std::u16string& key,
                             const std::u16string& value, bool force) = 0;
    // One line (or one piece of a long line) of the file, in the ANSI code page.
    virtual void ParseLine(const char* line);

    const std::u16string& Path() const { return m_path; }

protected:
    static std::u16string JoinLookupKey(LPCWSTR section, LPCWSTR key);
    // Splits at the first "."; a key without one has an empty section and key.
    static void SplitLookupKey(const std::u16string& lookupKey, std::u16string& section,
                               std::u16string& key);

    std::u16string m_path;
    std::u16string m_section;
};

}  // namespace Ambertide
