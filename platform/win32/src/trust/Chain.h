// The machine's chain engine: builds a certificate's chain up to a trusted root at a given time
// and reports what is wrong with it in the bits of CERT_TRUST_STATUS.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "base/errors.h"
#include "trust/OpenSsl.h"
#include "wincrypt.h"

namespace win32::trust {

struct ChainElement {
    X509Ptr cert;
    DWORD errorStatus = 0;
    DWORD infoStatus = 0;
};

struct Chain {
    std::vector<ChainElement> elements;  // the certificate first, the root (or the last found) last
    DWORD errorStatus = 0;               // every element's errors together
    DWORD infoStatus = 0;
};

struct UsageRequest {
    std::vector<std::string> oids;  // empty: no usage asked for
    bool matchAll = true;           // USAGE_MATCH_TYPE_AND
};

// Builds the chain of `cert`, finding issuers among `untrusted` and trusting the build's root
// and the PEM certificates in "<machine root>/trust/roots". The certificate itself must carry
// the asked usages in its enhanced key usage; issuers that restrict their usage must allow them.
WIN32_INTERNAL Chain BuildChain(X509* cert, STACK_OF(X509) * untrusted, time_t at,
                                const UsageRequest& usage);

// The error a chain's trust status stands for (0 when it has none), in the order Windows
// reports them: signature, untrusted root, partial chain, time, usage, constraints.
WIN32_INTERNAL HRESULT TrustErrorFromChainStatus(DWORD errorStatus);

// Whether the certificate's enhanced key usage extension names `oid`.
WIN32_INTERNAL bool CertificateHasUsage(X509* cert, const std::string& oid);

// FILETIME (100 ns since 1601) ↔ seconds since 1970.
WIN32_INTERNAL time_t TimeFromFileTime(const FILETIME& fileTime);
WIN32_INTERNAL FILETIME FileTimeFromTime(time_t seconds);

}  // namespace win32::trust
