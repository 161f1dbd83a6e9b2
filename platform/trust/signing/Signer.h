// Signing files the way the platform's signature check reads them: a detached DER CMS
// signature "<file>.sig" (binaries), or a "// SIG //" block at a script's end (the trusted list).
#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace zeltrust {

struct SigningCredential {
    std::string certificatePem;  // the signer's certificate
    std::string keyPem;          // its private key
    std::string chainPem;  // intermediate certificates carried in the signature (may be empty)
};

struct SignOptions {
    bool embedded = false;              // a script's signature block instead of "<file>.sig"
    std::optional<time_t> signingTime;  // default: now
};

// Reads PEM files into a credential; throws std::runtime_error naming what could not be read.
SigningCredential LoadCredential(const std::string& certificateFile, const std::string& keyFile,
                                 const std::string& chainFile);

// Signs `file`. An embedded signature replaces the script's old signature block, if any.
// Throws std::runtime_error with the reason on failure; the file and its old signature are
// then unchanged.
void SignFile(const std::string& file, const SigningCredential& credential,
              const SignOptions& options = {});

}  // namespace zeltrust
