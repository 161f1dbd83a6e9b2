// Certificates made at test time: roots, intermediates, code-signing and server certificates
// with the properties a test needs (expired, another organisation, a chosen serial, another
// root, the hosts a simulated service answers for), and the build's own signing credentials.
// Failures throw std::runtime_error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "signing/Signer.h"

namespace zeltrust::testing {

struct CertificateOptions {
    std::string organisation = "Quillon Build Signing";
    std::string commonName;                 // default: the organisation
    std::string serialHex;                  // most significant byte first; default: random
    bool authority = false;                 // a CA (no usage restriction) instead of an end entity
    bool codeSigning = true;                // end entity: carries the code-signing usage
    int64_t validFromSeconds = -3600;       // relative to now
    int64_t validForSeconds = 365 * 86400;  // from validFrom
    // A server's end entity (codeSigning false): the host names it serves. Given, they and
    // 127.0.0.1 become its subject alternative names.
    std::vector<std::string> hostNames;
};

// A certificate with its key; chainPem holds the issuers up to and including the root.
struct Credential : SigningCredential {};

Credential MakeRoot(const std::string& organisation);
Credential Issue(const Credential& issuer, const CertificateOptions& options);

// The build's PKI: the code-signing certificate of binaries, the list-signing certificate, and
// the intermediate CA both come from (to issue further certificates under the build's root).
Credential BuildSigner();
Credential BuildListSigner();
Credential BuildIntermediate();

// SHA-1 thumbprint and serial (hexadecimal, most significant byte first, upper case) of a PEM
// certificate.
std::vector<uint8_t> Thumbprint(const std::string& certificatePem);
std::string SerialHex(const std::string& certificatePem);
std::string HexOf(const std::vector<uint8_t>& bytes);

// Makes `root` a trusted root of the machine under `machineRoot` ("trust/roots/<name>.pem").
void TrustRoot(const std::string& machineRoot, const std::string& name, const Credential& root);

// Runs a program with its arguments (no shell) and gives its exit status (-1 when it could not
// run or did not exit).
int RunProgram(const std::vector<std::string>& argv);

}  // namespace zeltrust::testing
