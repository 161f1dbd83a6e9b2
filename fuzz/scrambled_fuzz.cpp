// Runs the readers of scrambled values on arbitrary stored forms, in a private machine whose key
// texts are set up. Bit 0 of the first byte chooses:
//   0  a scrambled INI file (input bytes are the file), loaded and every section's values read;
//   1  a scrambled registry value (input bytes are the stored REG_BINARY blob), read back
//      through every typed reader of the scrambled key.
// A value that reads back must have passed the stored checksum, so nothing read here may
// differ between two reads.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "foundation/HelperFunctions.h"
#include "foundation/ini/CObfuscatedIniReader.h"
#include "foundation/registry/CObfuscatedRegKey.h"

using zelfuzz::Check;

namespace {

constexpr char16_t kKey[] = u"Software\\Quillon\\Fuzz";

void FuzzIni(const uint8_t* data, size_t size) {
    static const std::string path = zelfuzz::Machine::Get(true).Scratch("scrambled.ini");
    static const std::u16string widePath = helper::ToWString(path);
    zelfuzz::WriteBytes(path, data, size);
    Ambertide::CObfuscatedIniReader reader;
    if (!reader.Load(widePath.c_str())) {
        return;
    }
    for (const char16_t* section : {u"Logging", u"Settings", u""}) {
        Ambertide::IniSection entries;
        if (!reader.GetSection(section, entries)) {
            continue;
        }
        for (const auto& [name, value] : entries) {
            std::u16string text;
            if (reader.GetString(section, name.c_str(), text)) {
                Check(text == value);
            }
            int number = 0;
            (void)reader.GetInt(section, name.c_str(), number);
        }
    }
}

void FuzzRegistry(const uint8_t* data, size_t size) {
    zelfuzz::Machine::Get(true);
    static Ambertide::CRegKey plain;
    static Ambertide::CObfuscatedRegKey scrambled;
    static const bool opened = [] {
        Check(plain.Create(HKEY_LOCAL_MACHINE, kKey) == ERROR_SUCCESS);
        Check(scrambled.Open(HKEY_LOCAL_MACHINE, kKey) == ERROR_SUCCESS);
        return true;
    }();
    (void)opened;
    if (plain.SetBinaryValue(u"Value", data, static_cast<ULONG>(size)) != ERROR_SUCCESS) {
        Check(size == 0);  // an empty value is refused; every other one is stored
        return;
    }

    std::u16string text;
    if (scrambled.QueryString(u"Value", text) == ERROR_SUCCESS) {
        std::u16string again;
        Check(scrambled.QueryString(u"Value", again) == ERROR_SUCCESS && again == text);
    }
    DWORD number = 0;
    (void)scrambled.QueryDWORDValue(u"Value", number);
    ULONGLONG wide = 0;
    (void)scrambled.QueryQWORDValue(u"Value", wide);
    GUID guid{};
    (void)scrambled.QueryGUIDValue(u"Value", guid);
    WCHAR chars[64];
    ULONG count = 64;
    (void)scrambled.QueryMultiStringValue(u"Value", chars, &count);
    count = 64;
    (void)scrambled.QueryStringValue(u"Value", chars, &count);
    uint8_t bytes[64];
    ULONG length = sizeof(bytes);
    (void)scrambled.QueryBinaryValue(u"Value", bytes, &length);
    DWORD type = 0;
    ULONG needed = 0;
    (void)scrambled.QueryValue(u"Value", &type, nullptr, &needed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zelfuzz::QuietLogs();
    if (size == 0) {
        return 0;
    }
    if ((data[0] & 1) == 0) {
        FuzzIni(data + 1, size - 1);
    } else {
        FuzzRegistry(data + 1, size - 1);
    }
    return 0;
}
