// The signer lists a file's signature is checked against: organisation names the signer
// certificate must carry, SHA-1 thumbprints of accepted roots and refused serial numbers.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace Ambertide::trust {

struct SignerLists {
    DWORD version = 0;
    // Absent: any signer name is accepted.
    std::optional<std::vector<std::u16string>> organisations;
    // Empty: any root is accepted. An entry shorter than a thumbprint matches nothing.
    std::vector<std::vector<BYTE>> rootDigests;
    // Hexadecimal, most significant byte first, compared without regard to case.
    std::vector<std::u16string> refusedSerials;
};

// The lists built into this build: version 7, the build's organisation and root.
const SignerLists& BuiltInSignerLists();

}  // namespace Ambertide::trust
