/*
 * Reads the Windows-style version record of a file through the version-info API and prints it as
 * plain text. It prints the path, the fixed file and product versions with the file type, then
 * each translation with its named strings. The Win32 error code is returned when the record cannot
 * be read, and nothing is printed then. OwnProgramPath finds the running executable through
 * /proc/self/exe, so a tool can print its own record.
 */
#include "zeltool/VersionRecord.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <vector>

#include <zeltext.h>

namespace zeltool {
namespace {

std::string Narrow(std::u16string_view text) {
    // Invalid UTF-16 is replaced, and a conversion that still fails gives an empty string.
    return zel::text::ToUtf8(text, zel::text::Invalid::Replace).value_or(std::string());
}

std::string FixedVersion(DWORD ms, DWORD ls) {
    return std::to_string(ms >> 16) + "." + std::to_string(ms & 0xFFFF) + "." +
           std::to_string(ls >> 16) + "." + std::to_string(ls & 0xFFFF);
}

const char* FileTypeName(DWORD type) {
    // Any type other than application or library prints as "unknown".
    return type == VFT_APP ? "application" : type == VFT_DLL ? "library" : "unknown";
}

// The strings of one translation ("040904b0") that the record holds, in a fixed order.
void PrintStrings(const std::vector<BYTE>& block, WORD language, WORD codePage, std::FILE* out) {
    static const char16_t* const kNames[] = {
        u"ProductName", u"ProductVersion", u"FileDescription", u"FileVersion",
        u"CompanyName", u"LegalCopyright", u"InternalName",    u"OriginalFilename"};
    char hex[16];
    // Eight lowercase hex digits: language 0x0409 and code page 0x04b0 give "040904b0".
    std::snprintf(hex, sizeof hex, "%04x%04x", language, codePage);
    for (const char16_t* name : kNames) {
        std::u16string query = u"\\StringFileInfo\\";
        // The ASCII hex digits are widened one by one to build the UTF-16 query path.
        for (const char* p = hex; *p != '\0'; ++p) {
            query.push_back(static_cast<char16_t>(*p));
        }
        query += u"\\";
        query += name;
        void* value = nullptr;
        UINT chars = 0;
        // A string that is missing or has zero length is skipped, not printed as empty.
        if (VerQueryValueW(block.data(), query.c_str(), &value, &chars) && chars > 0) {
            std::fprintf(out, "  %s: %s\n", Narrow(name).c_str(),
                         Narrow(static_cast<const char16_t*>(value)).c_str());
        }
    }
}

}  // namespace

DWORD PrintVersionRecord(const std::string& path, std::FILE* out) {
    // A path that is not valid UTF-8 is refused rather than replaced, giving ERROR_INVALID_NAME.
    const auto wide = zel::text::ToUtf16(path, zel::text::Invalid::Refuse);
    if (!wide) {
        return ERROR_INVALID_NAME;
    }
    DWORD handle = 0;
    // A size of 0 means there is no readable record; GetLastError gives the reason.
    const DWORD size = GetFileVersionInfoSizeW(wide->c_str(), &handle);
    if (size == 0) {
        return GetLastError();
    }
    std::vector<BYTE> block(size);
    if (!GetFileVersionInfoW(wide->c_str(), handle, size, block.data())) {
        return GetLastError();
    }
    // The header is printed only after the whole block was read, so a failure prints nothing.
    std::fprintf(out, "File: %s\n", path.c_str());
    void* data = nullptr;
    UINT length = 0;
    // The fixed part is used only when the returned length covers the whole structure.
    if (VerQueryValueW(block.data(), u"\\", &data, &length) && length >= sizeof(VS_FIXEDFILEINFO)) {
        const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(data);
        std::fprintf(out, "Fixed file version: %s\n",
                     FixedVersion(fixed->dwFileVersionMS, fixed->dwFileVersionLS).c_str());
        std::fprintf(out, "Fixed product version: %s\n",
                     FixedVersion(fixed->dwProductVersionMS, fixed->dwProductVersionLS).c_str());
        std::fprintf(out, "File type: %s\n", FileTypeName(fixed->dwFileType));
    }
    if (VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &data, &length)) {
        const auto* pairs = static_cast<const WORD*>(data);
        // length counts bytes, and each translation is two WORDs: a length of 8 is 4 WORDs, giving
        // i = 0 and i = 2, so two translations.
        for (UINT i = 0; i + 1 < length / 2; i += 2) {
            std::fprintf(out, "Translation: %04x %04x\n", pairs[i], pairs[i + 1]);
            PrintStrings(block, pairs[i], pairs[i + 1], out);
        }
    }
    return ERROR_SUCCESS;
}

std::string OwnProgramPath() {
    char path[PATH_MAX];
    // readlink does not add a terminator, so its returned length sizes the string; on failure the
    // path is empty.
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

}  // namespace zeltool
