// Where a file's signature is and what it covers.
//
// A signature is a DER CMS SignedData without content. Binaries carry it beside them in
// "<file>.sig" and it covers the whole file. Scripts (the trusted list) carry it in a block of
// "// SIG //" comment lines at their end, and it covers the bytes before the block.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/UniqueFd.h"
#include "base/errors.h"

namespace win32::trust {

inline constexpr std::string_view kSignatureBlockBegin = "// SIG // Begin signature block";
inline constexpr std::string_view kSignatureBlockEnd = "// SIG // End signature block";
inline constexpr std::string_view kSignatureLinePrefix = "// SIG // ";

// A file opened for checking, with its signature read.
struct SignedFile {
    UniqueFd fd;                     // the file itself
    bool embedded = false;           // signature block inside the file
    std::vector<uint8_t> content;    // embedded: the signed bytes (the file before the block)
    std::vector<uint8_t> signature;  // DER CMS
};

// Opens `path` (which may be "/proc/self/fd/N") and reads its signature.
// Errors (HRESULT values): CRYPT_E_FILE_ERROR when the file cannot be opened or read or is not a
// regular file; TRUST_E_NOSIGNATURE when it has no signature (a malformed block, or one that
// is not at the end of the file, is no signature).
WIN32_INTERNAL Result<SignedFile> ReadSignedFile(const std::string& path);

// Offset of the line that begins the last signature block in `text`, or npos.
WIN32_INTERNAL size_t SignatureBlockStart(std::string_view text);

// The signature block that embeds `signature` at the end of a script (lines end with "\n").
WIN32_INTERNAL std::string FormatSignatureBlock(const std::vector<uint8_t>& signature);

// The path a detached signature is looked up beside: for "/proc/self/fd/N" the file that
// descriptor was opened from.
WIN32_INTERNAL std::string SignatureBasePath(const std::string& path);

}  // namespace win32::trust
