// Runs the private-profile (INI file) reader on arbitrary files: section and key names, every
// value, and the struct text form of each value. Input bytes are the file as stored. Every name
// listed must be found again, and every value read is one line's text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "profile/Profile.h"

using zelfuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = zelfuzz::Machine::Get(false).Scratch("profile.ini");
    zelfuzz::WriteBytes(path, data, size);

    auto sections = win32::profile::SectionNames(path);
    if (!sections.ok()) {
        return 0;
    }
    size_t keysRead = 0;
    for (const std::u16string& section : sections.value) {
        auto keys = win32::profile::KeyNames(path, section);
        Check(keys.ok());
        for (const std::u16string& key : keys.value) {
            if (++keysRead > 64) {
                return 0;
            }
            auto value = win32::profile::ReadValue(path, section, key);
            Check(value.ok());
            Check(value.value.find(u'\n') == std::u16string::npos);
            uint8_t decoded[16];
            const size_t bytes = value.value.size() >= 2 ? (value.value.size() - 2) / 2 : 0;
            if (bytes <= sizeof(decoded)) {
                (void)win32::profile::DecodeStruct(value.value, decoded, bytes);
            }
        }
    }
    return 0;
}
