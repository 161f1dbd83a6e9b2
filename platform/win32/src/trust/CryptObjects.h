// The objects behind the CryptoAPI handles: a certificate store (the certificates of one
// signature), certificate contexts, signed messages and chain contexts. Each carries a tag, so
// a handle of the wrong kind is refused instead of misread.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "base/errors.h"
#include "trust/OpenSsl.h"
#include "wincrypt.h"

namespace win32::trust {

struct StoreObject {
    static constexpr uint32_t kTag = 0x53545245;  // "STRE"
    uint32_t tag = kTag;
    std::atomic<int> references{1};
    std::vector<X509Ptr> certificates;
};

struct CertObject : CERT_CONTEXT {
    static constexpr uint32_t kTag = 0x43455254;  // "CERT"
    uint32_t tag = kTag;
    std::atomic<int> references{1};
    X509Ptr x509;
    StoreObject* store = nullptr;  // referenced while the context lives
    CERT_INFO info{};
    std::vector<uint8_t> der, serial, issuer, subject, publicKey, publicKeyParameters;
    std::string signatureOid, publicKeyOid;
};

struct MsgObject {
    static constexpr uint32_t kTag = 0x4D534754;  // "MSGT"
    uint32_t tag = kTag;
    CmsPtr cms;                    // null while a decoding message waits for its last bytes
    std::vector<uint8_t> pending;  // bytes given to CryptMsgUpdate so far
};

struct ChainObject : CERT_CHAIN_CONTEXT {
    static constexpr uint32_t kTag = 0x43484E43;  // "CHNC"
    uint32_t tag = kTag;
    CERT_SIMPLE_CHAIN simple{};
    PCERT_SIMPLE_CHAIN simpleList[1]{};
    std::vector<CERT_CHAIN_ELEMENT> elements;
    std::vector<PCERT_CHAIN_ELEMENT> elementList;
    std::vector<CertObject*> certificates;  // one reference each
};

// A new context of `cert` (one reference); `store` (may be null) gains a reference.
WIN32_INTERNAL CertObject* NewCertObject(X509* cert, StoreObject* store);
WIN32_INTERNAL void ReleaseCertObject(CertObject* cert);
WIN32_INTERNAL void ReleaseStore(StoreObject* store);

WIN32_INTERNAL StoreObject* StoreFromHandle(HCERTSTORE handle);
WIN32_INTERNAL CertObject* CertFromContext(PCCERT_CONTEXT context);
WIN32_INTERNAL MsgObject* MsgFromHandle(HCRYPTMSG handle);
WIN32_INTERNAL ChainObject* ChainFromContext(PCCERT_CHAIN_CONTEXT context);

}  // namespace win32::trust
