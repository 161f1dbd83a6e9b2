// Runs the trusted list file ("trusted.js") through everything that reads it: the section parser
// and the signer lists built from it, the embedded signature block of the file (read as the
// signature check reads it) and the store's load, which checks that signature before it uses the
// lists. Input bytes are the file as stored.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The layer's OpenSSL headers come before the Windows headers, whose names would clash.
#include "trust/SignedFile.h"
#include "trust/Verify.h"

#include "FuzzSupport.h"
#include "foundation/trust/TrustedListFormat.h"
#include "foundation/trust/TrustedListStore.h"

using zelfuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zelfuzz::QuietLogs();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto table = Ambertide::trust::ParseTrustedList(text)) {
        if (auto lists = Ambertide::trust::BuildSignerLists(*table)) {
            // Every digest a list accepts is a whole number of bytes of what was written.
            for (const auto& digest : lists->rootDigests) {
                Check(digest.size() <= size / 2);
            }
        }
    }
    const size_t block = win32::trust::SignatureBlockStart(text);
    Check(block == std::string_view::npos || block < size);

    static const std::string path = zelfuzz::Machine::Get(false).Scratch("trusted.js");
    zelfuzz::WriteBytes(path, data, size);
    auto signedFile = win32::trust::ReadSignedFile(path);
    if (signedFile.ok()) {
        Check(signedFile.value.embedded && signedFile.value.content.size() <= size);
        (void)win32::trust::ParseSignature(signedFile.value.signature);
    }
    // Nothing is signed by a trusted publisher here, so the store never loads.
    static const std::u16string widePath(path.begin(), path.end());
    Ambertide::trust::TrustedListStore store(reinterpret_cast<const WCHAR*>(widePath.c_str()));
    Check(!store.load());
    return 0;
}
