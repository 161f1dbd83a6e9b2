/*
 * Reads an INI file whole into memory and feeds it piece by piece to ParseLine. ParseLine tracks
 * the current section in m_section and hands each trimmed key and value to the derived class's
 * UpdateCache without force, so the derived class decides whether a repeated key replaces the
 * first. Lookups by section and key become one "section.key" string that the derived class
 * answers. Writes go to the file through WritePrivateProfileStringW first and reach the cache,
 * forced, only when that succeeded, and only when Load kept a path.
 */
#include "foundation/ini/CBaseIniReader.h"

#include <vector>

#include "foundation/HelperFunctions.h"
#include "foundation/com/UniqueHandle.h"
#include "foundation/text/WideFormat.h"

namespace Ambertide {
namespace {

// The C runtime reads a text file with fgets into a buffer of this size, so a longer line
// arrives as several pieces.
constexpr size_t kLineBuffer = 1024;

// Only the six ASCII whitespace characters count as blanks; other Unicode spaces survive Trim.
bool IsBlank(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f';
}

// An all-blank text gives an empty string, because the second loop stops at begin.
std::u16string Trim(const std::u16string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && IsBlank(text[begin])) {
        ++begin;
    }
    while (end > begin && IsBlank(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

// The whole file, or false with the thread's last error set.
bool ReadWholeFile(LPCWSTR path, std::string& content) {
    // Other processes may still read and write the file. A null or INVALID_HANDLE_VALUE result
    // fails the test below with CreateFileW's error still set, and the owner closes the file on
    // every return without changing the last error.
    Ambertide::UniqueHandle<> file(CreateFileW(path, GENERIC_READ,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        return false;
    }
    char buffer[4096];
    DWORD read = 0;
    bool ok = true;
    // Stops when ReadFile fails or reports zero bytes at the end of the file; ok is false only on
    // a failure, so the caller reads ReadFile's own error.
    while ((ok = ReadFile(file.Get(), buffer, sizeof buffer, &read, nullptr) != FALSE) &&
           read > 0) {
        content.append(buffer, read);
    }
    return ok;
}

}  // namespace

std::u16string CBaseIniReader::JoinLookupKey(LPCWSTR section, LPCWSTR key) {
    // A null section or key counts as empty: section "net" and key "port" give "net.port", and a
    // null section with key "port" gives ".port".
    std::u16string lookup = section != nullptr ? section : u"";
    lookup += u'.';
    lookup += key != nullptr ? key : u"";
    return lookup;
}

void CBaseIniReader::SplitLookupKey(const std::u16string& lookupKey, std::u16string& section,
                                    std::u16string& key) {
    // Only the first dot splits, so "a.b.c" gives section "a" and key "b.c".
    const size_t dot = lookupKey.find(u'.');
    if (dot == std::u16string::npos) {
        section.clear();
        key.clear();
        return;
    }
    section = lookupKey.substr(0, dot);
    key = lookupKey.substr(dot + 1);
}

bool CBaseIniReader::Load(LPCWSTR path) {
    if (path == nullptr || path[0] == u'\0') {
        return false;
    }
    // The path is stored before reading so that the missing-file case below can keep it.
    m_path = path;
    std::string content;
    if (!ReadWholeFile(path, content)) {
        const DWORD error = GetLastError();
        // Only a missing file keeps the path: the writers may then create it.
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
            m_path.clear();
        }
        return false;
    }
    // Each piece ends after its newline or at the end of the content and is cut to 1023 bytes. A
    // 2500-byte line plus its newline (2501 bytes) reaches ParseLine as pieces of 1023, 1023 and
    // 455 bytes, each parsed as a line of its own.
    size_t at = 0;
    while (at < content.size()) {
        size_t end = content.find('\n', at);
        end = end == std::string::npos ? content.size() : end + 1;
        if (end - at > kLineBuffer - 1) {
            end = at + kLineBuffer - 1;
        }
        // A zero byte inside a piece ends the text ParseLine sees at that byte.
        ParseLine(content.substr(at, end - at).c_str());
        at = end;
    }
    return true;
}

void CBaseIniReader::ParseLine(const char* line) {
    if (line == nullptr) {
        return;
    }
    // Lines are in the ANSI code page: a stray byte becomes U+FFFD, the line is kept.
    const std::u16string text = Trim(helper::AnsiToWString(line));
    // The comment test comes after trimming, so indented comments are skipped too.
    if (text.empty() || text[0] == u';') {
        return;
    }
    // "[]" or "[ ]" leaves the current section unchanged; keys before any header go to whatever
    // m_section holds, empty at first.
    if (text.front() == u'[' && text.back() == u']' && text.size() >= 2) {
        const std::u16string name = Trim(text.substr(1, text.size() - 2));
        if (!name.empty()) {
            m_section = name;
        }
        return;
    }
    // Splits at the first '=', so "a=b=c" gives key "a" and value "b=c".
    const size_t equals = text.find(u'=');
    if (equals == std::u16string::npos) {
        return;
    }
    UpdateCache(m_section, Trim(text.substr(0, equals)), Trim(text.substr(equals + 1)), false);
}

bool CBaseIniReader::GetInt(LPCWSTR section, LPCWSTR key, int& value) {
    return GetInt(JoinLookupKey(section, key), value);
}

bool CBaseIniReader::GetString(LPCWSTR section, LPCWSTR key, std::u16string& value) {
    return GetString(JoinLookupKey(section, key), value);
}

bool CBaseIniReader::SetInt(LPCWSTR section, LPCWSTR key, int value) {
    // SetString is virtual, so this call reaches a derived class's override.
    return SetString(section, key, text::Format(u"%d", value).c_str());
}

bool CBaseIniReader::SetString(LPCWSTR section, LPCWSTR key, LPCWSTR text) {
    // Because the file is written first, a failed write leaves the cache untouched; force lets the
    // written value replace a cached one.
    if (m_path.empty() || section == nullptr || key == nullptr || text == nullptr ||
        !WritePrivateProfileStringW(section, key, text, m_path.c_str())) {
        return false;
    }
    return UpdateCache(section, key, text, true);
}

}  // namespace Ambertide
