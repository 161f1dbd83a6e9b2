// Runs the signature check on arbitrary detached signature files: the bytes given are
// "<file>.sig" beside a small fixed file, as the loader and COM check module libraries. They are
// also parsed directly as a CMS signature and as the signer information the crypt message
// functions hand out. Nothing given here is signed by a trusted publisher, so no check may pass.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The layer's OpenSSL headers come before the Windows headers, whose names would clash.
#include "trust/SignerData.h"
#include "trust/Verify.h"

#include "FuzzSupport.h"
#include "winerror.h"

using zelfuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string file = [] {
        const std::string path = zelfuzz::Machine::Get(false).Scratch("module.so");
        static const uint8_t kContent[] =
            "\x7f"
            "ELF module bytes";
        zelfuzz::WriteBytes(path, kContent, sizeof(kContent) - 1);
        return path;
    }();
    const std::vector<uint8_t> der(data, data + size);
    if (auto cms = win32::trust::ParseSignature(der)) {
        (void)cms;
    }
    (void)win32::trust::SignerDataFromDer(data, size);

    zelfuzz::WriteBytes(file + ".sig", data, size);
    Check(win32::trust::VerifyFileSignature(file) != S_OK);
    return 0;
}
