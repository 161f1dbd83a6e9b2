// The local signature check: a file's signers against one set of signer lists, over the
// certificate, message and chain functions of the platform.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <string>
#include <vector>

#include "foundation/trust/SignerLists.h"

namespace Ambertide::trust {

// A file's signature opened with CryptQueryObject: its message and certificate store, released
// at the end.
class OpenedSignature {
public:
    explicit OpenedSignature(const WCHAR* path);
    ~OpenedSignature();
    OpenedSignature(const OpenedSignature&) = delete;
    OpenedSignature& operator=(const OpenedSignature&) = delete;

    bool ok() const { return msg_ != nullptr; }
    HCRYPTMSG msg() const { return msg_; }
    HCERTSTORE store() const { return store_; }
    // The number of signers (0 when it cannot be read).
    DWORD signerCount() const;

private:
    HCERTSTORE store_ = nullptr;
    HCRYPTMSG msg_ = nullptr;
};

// Whether one signer of the file passes every test against the lists (refused serial,
// organisation, chain for code signing at the signing time, root digest, Authenticode policy)
// and the file passes WinVerifyTrust.
bool VerifySigners(const WCHAR* path, const SignerLists& lists);

// WinVerifyTrust on a file, without UI, revocation or network (provider flags as given).
LONG VerifyFileTrust(const WCHAR* path, DWORD providerFlags = 0x1214);

// The certificate of signer `index` in its message's store (null when not found); free it with
// CertFreeCertificateContext.
PCCERT_CONTEXT SignerCertificate(HCRYPTMSG msg, HCERTSTORE store, DWORD index);

// SHA-1 thumbprint of a certificate (empty when it cannot be read).
std::vector<BYTE> Thumbprint(PCCERT_CONTEXT cert);

// Serial number as hexadecimal text, most significant byte first, from a blob that holds it
// least significant byte first.
std::u16string SerialText(const CRYPT_INTEGER_BLOB& serial);

// The time of signing a countersignature of signer `index` carries: 0 with `found` false when
// there is none, else the error that stopped the search.
DWORD GetSigningTime(HCRYPTMSG msg, DWORD index, FILETIME* time, bool* found);

// A 15-byte DER UTCTime as a file time (YYMMDDHHMMSSZ; years below 70 are 20YY).
bool FileTimeFromUtcTime(const BYTE* der, DWORD size, FILETIME* time);

}  // namespace Ambertide::trust
