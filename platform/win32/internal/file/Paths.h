// Path and text plumbing shared by the file, profile, known-folder and version areas: UTF-16
// Windows-style paths become Linux paths ('\' as a separator, "\\?\" stripped, no drives).
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/text.h"

namespace win32 {

// The Linux path a Windows-style path names. Fails with ERROR_INVALID_PARAMETER for null,
// ERROR_PATH_NOT_FOUND for an empty path or one that starts with a drive letter,
// ERROR_BAD_NETPATH for a UNC path and ERROR_INVALID_NAME for text that is not UTF-16.
WIN32_INTERNAL Result<std::string> ToLinuxPath(const char16_t* path);
WIN32_INTERNAL Result<std::string> ToLinuxPath(std::u16string_view path);

// False when the last component holds a character Windows refuses in file names
// (wildcards, '<', '>', '|', '"').
bool IsValidNameForCreate(const std::string& path);

// The folder part of a Linux path ("a/b" → "a", "/a" → "/", "a" → ".").
std::string ParentFolder(const std::string& path);

// The last component of a Linux path, ignoring trailing '/'.
std::string LastComponent(const std::string& path);

// The Win32 error for a path that the kernel reported missing: ERROR_PATH_NOT_FOUND when the
// folder that should hold it is missing too, else ERROR_FILE_NOT_FOUND.
[[nodiscard]] DWORD MissingPathError(const std::string& path);

// Copies text and its terminator into a caller's buffer of `capacity` characters, the way the
// length-returning Win32 functions do: the length without the terminator when it fits, else
// the size needed including the terminator (and nothing copied).
DWORD CopyOutWithTerminator(std::u16string_view text, char16_t* buffer, DWORD capacity);

}  // namespace win32
