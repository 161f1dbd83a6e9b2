// The version record of our ELF files and the block the version functions hand out.
//
// The record is an ELF note (owner "ZelVersion", type 1) in the section ".note.zel.version",
// written at build time by cmake/ZelVersion.cmake. Its descriptor is a list of UTF-8
// "Name=Value" texts, each ending in a zero byte, ended by an empty text. "Translation" holds the
// language and code page as two groups of four hex digits ("0409 04B0"; several pairs separated
// by ','), "FileType" is "app" or "dll"; every other name is a string of the string table
// ("FileVersion", "ProductVersion", "ProductName", "FileDescription", …), listed under every
// translation. A name of the form "<lang><codepage>/Name" (eight hex digits, "040904B0/…") gives
// the string for that one translation only, in place of an unscoped string of the same name.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "winver.h"

#include "base/errors.h"

namespace win32 {

struct VersionRecord {
    std::vector<std::pair<std::string, std::string>> entries;  // in record order
};

// The record of a file: ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND for a missing file,
// ERROR_RESOURCE_DATA_NOT_FOUND for a file that is not a 64-bit ELF file,
// ERROR_RESOURCE_TYPE_NOT_FOUND for an ELF file without a record (a Windows file without a
// version resource), ERROR_BAD_FORMAT for a damaged one, ERROR_ACCESS_DENIED for what is not a
// regular file (a folder, a FIFO, a device), without waiting on it.
WIN32_INTERNAL Result<VersionRecord> ReadVersionRecord(const std::string& path);

// Parses a note descriptor; ERROR_BAD_FORMAT when it is not a list of "Name=Value" texts.
WIN32_INTERNAL Result<VersionRecord> ParseVersionDescriptor(const std::string& descriptor);

// The block GetFileVersionInfoW hands out: a header, the fixed file information, the
// translations and the string table, all in one piece of memory that VerQueryValueW reads.
WIN32_INTERNAL std::vector<uint8_t> BuildVersionBlock(const VersionRecord& record);

// Finds a query path in a block; ERROR_RESOURCE_TYPE_NOT_FOUND when the path names nothing,
// ERROR_INVALID_DATA when the block is not one of ours.
struct QueryAnswer {
    const void* data = nullptr;
    UINT length = 0;
};
WIN32_INTERNAL Result<QueryAnswer> QueryVersionBlock(const void* block, std::u16string_view path);

// "a.b.c.d" into the two 32-bit halves of a fixed version (missing or non-numeric parts are 0).
void ParseFixedVersion(const std::string& text, DWORD* ms, DWORD* ls);

}  // namespace win32
