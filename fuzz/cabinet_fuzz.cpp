// Runs the cabinet reader on arbitrary files, in a private machine: one member is looked up by
// name and extracted into a folder of its own, which is removed again. Whatever the cabinet
// says, the extracted file lies under the machine's temporary folder.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "foundation/HelperFunctions.h"
#include "zelcabinet.h"

using zelfuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = zelfuzz::Machine::Get(true).Scratch("content.cab");
    static const std::u16string widePath = helper::ToWString(path);
    zelfuzz::WriteBytes(path, data, size);
    for (const char16_t* member : {u"content.db", u"../escape"}) {
        WCHAR extracted[1024];
        const DWORD result = ZelExtractCabinetMemberW(reinterpret_cast<LPCWSTR>(widePath.c_str()),
                                                      member, extracted, 1024);
        if (result == ERROR_SUCCESS) {
            // No part of the path climbs out: a stored "../escape" is only a file name.
            const std::u16string out(extracted);
            Check(out.find(u"/../") == std::u16string::npos && !out.ends_with(u"/.."));
            Check(ZelRemoveExtractedFileW(extracted) != FALSE);
        }
    }
    return 0;
}
