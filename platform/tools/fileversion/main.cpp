// fileversion: prints the version record of a file, as the emulated machine's version
// functions read it.
//   fileversion <file>
// Exit code: 0 printed, 1 the file has no version record (or cannot be read), 2 usage.
#include <cstdio>
#include <string>
#include <vector>

#include <windows.h>

#include "file/Paths.h"

namespace {

std::string Narrow(const std::u16string& text) {
    auto utf8 = win32::Utf16ToUtf8(text);
    return utf8.ok() ? utf8.value : std::string("?");
}

std::string FixedVersion(DWORD ms, DWORD ls) {
    return std::to_string(ms >> 16) + "." + std::to_string(ms & 0xFFFF) + "." +
           std::to_string(ls >> 16) + "." + std::to_string(ls & 0xFFFF);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fileversion <file>\n");
        return 2;
    }
    auto wide = win32::Utf8ToUtf16(argv[1]);
    if (!wide.ok()) {
        std::fprintf(stderr, "fileversion: the file name is not UTF-8\n");
        return 2;
    }
    const std::u16string& path = wide.value;
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    if (size == 0) {
        std::fprintf(stderr, "%s: no version information (error %u)\n", argv[1], GetLastError());
        return 1;
    }
    std::vector<BYTE> block(size);
    if (!GetFileVersionInfoW(path.c_str(), handle, size, block.data())) {
        std::fprintf(stderr, "%s: cannot read the version information (error %u)\n", argv[1],
                     GetLastError());
        return 1;
    }
    std::printf("File: %s\n", argv[1]);
    void* data = nullptr;
    UINT length = 0;
    if (VerQueryValueW(block.data(), u"\\", &data, &length) && length >= sizeof(VS_FIXEDFILEINFO)) {
        const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(data);
        std::printf("Fixed file version: %s\n",
                    FixedVersion(fixed->dwFileVersionMS, fixed->dwFileVersionLS).c_str());
        std::printf("Fixed product version: %s\n",
                    FixedVersion(fixed->dwProductVersionMS, fixed->dwProductVersionLS).c_str());
        std::printf("File type: %s\n", fixed->dwFileType == VFT_APP   ? "application"
                                       : fixed->dwFileType == VFT_DLL ? "library"
                                                                      : "unknown");
    }
    if (!VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &data, &length)) {
        return 0;
    }
    static const char16_t* const kNames[] = {
        u"ProductName", u"ProductVersion", u"FileDescription", u"FileVersion",
        u"CompanyName", u"LegalCopyright", u"InternalName",    u"OriginalFilename"};
    const auto* pairs = static_cast<const WORD*>(data);
    for (UINT i = 0; i + 1 < length / 2; i += 2) {
        std::printf("Translation: %04x %04x\n", pairs[i], pairs[i + 1]);
        for (const char16_t* name : kNames) {
            char16_t query[64];
            std::u16string q = u"\\StringFileInfo\\";
            char hex[16];
            std::snprintf(hex, sizeof hex, "%04x%04x", pairs[i], pairs[i + 1]);
            for (const char* p = hex; *p != '\0'; ++p) {
                q.push_back(static_cast<char16_t>(*p));
            }
            q += u"\\";
            q += name;
            q.copy(query, q.size());
            query[q.size()] = u'\0';
            void* value = nullptr;
            UINT chars = 0;
            if (VerQueryValueW(block.data(), query, &value, &chars) && chars > 0) {
                std::printf("  %s: %s\n", Narrow(name).c_str(),
                            Narrow(static_cast<const char16_t*>(value)).c_str());
            }
        }
    }
    return 0;
}
