// Private-profile (INI) files as Windows reads and writes them: sections and keys compare
// without regard to ASCII case, the first occurrence of a section or key wins, values are
// trimmed and lose one pair of surrounding quotes when read, a write replaces the key's line in
// place or appends it to its section (or a new section at the end). Files are UTF-8 (the "ANSI"
// code page here) with CRLF line ends; lines the layer does not change keep their bytes.
//
// A write replaces the file atomically (a new file renamed over it) while holding an exclusive
// lock on it, so concurrent writers in any process never lose each other's changes and readers
// never see half a file. A read-only file (see Files.h) is never written.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"

namespace win32::profile {

// The Linux path of a profile file name: a name without a folder lies in the machine's
// Windows folder (created for a write), a null name is "win.ini" there.
WIN32_INTERNAL Result<std::string> ProfilePath(const char16_t* fileName, bool forWrite);

// The value of a key (trimmed, one pair of quotes removed); ERROR_FILE_NOT_FOUND when the file,
// the section or the key is missing.
WIN32_INTERNAL Result<std::u16string> ReadValue(const std::string& path,
                                                std::u16string_view section,
                                                std::u16string_view key);
// The section names, or the key names of one section, in file order without repeats.
WIN32_INTERNAL Result<std::vector<std::u16string>> SectionNames(const std::string& path);
WIN32_INTERNAL Result<std::vector<std::u16string>> KeyNames(const std::string& path,
                                                            std::u16string_view section);

// Sets a key (value given), deletes a key (no value) or deletes a section (no key). Names and
// values holding a line break, a key holding '=' and a section holding ']' are refused with
// ERROR_INVALID_PARAMETER, so a value can never add lines of its own to the file.
[[nodiscard]] WIN32_INTERNAL DWORD WriteEntry(const std::string& path, std::u16string_view section,
                                              std::optional<std::u16string_view> key,
                                              std::optional<std::u16string_view> value);

// The struct text form: two upper-case hex digits per byte, then two for the checksum byte
// (the sum of the bytes modulo 256).
WIN32_INTERNAL std::u16string EncodeStruct(const uint8_t* data, size_t size);
// ERROR_BAD_LENGTH when the text is not 2 * size + 2 characters, ERROR_INVALID_DATA when a digit
// is not hex or the checksum does not match.
[[nodiscard]] WIN32_INTERNAL DWORD DecodeStruct(std::u16string_view text, uint8_t* out,
                                                size_t size);

}  // namespace win32::profile
