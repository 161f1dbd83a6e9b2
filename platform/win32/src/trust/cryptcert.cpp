// Certificate contexts, names, thumbprints, chains and chain policies.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "base/ExportGuard.h"
#include "base/text.h"
#include "errhandlingapi.h"
#include "trust/Chain.h"
#include "trust/CryptObjects.h"
#include "trust/SignerData.h"
#include "wincrypt.h"

using namespace win32;
using namespace win32::trust;

namespace {

// Integers compare by value: high-order zero bytes (the end of a little-endian blob) do not count.
std::vector<uint8_t> Significant(const BYTE* bytes, DWORD size) {
    std::vector<uint8_t> value(bytes, bytes + size);
    while (!value.empty() && value.back() == 0) {
        value.pop_back();
    }
    return value;
}

std::string NameEntry(const X509_NAME* name, int nid) {
    const int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0) {
        return {};
    }
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    std::string text;
    if (length > 0) {
        text.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length));
    }
    OPENSSL_free(utf8);
    ERR_clear_error();
    return text;
}

std::string DisplayName(const X509_NAME* name) {
    for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName,
                    NID_pkcs9_emailAddress}) {
        std::string text = NameEntry(name, nid);
        if (!text.empty()) {
            return text;
        }
    }
    return {};
}

}  // namespace

// Finds the first store certificate whose DER issuer name equals pCertId->Issuer byte for byte and
// whose serial matches by significant bytes. It returns a new context bound to the store, or null
// with CRYPT_E_NOT_FOUND. The encoding type is ignored.
WINBASEAPI PCCERT_CONTEXT WINAPI CertGetSubjectCertificateFromStore(HCERTSTORE hCertStore,
                                                                    DWORD /*dwCertEncodingType*/,
                                                                    PCERT_INFO pCertId) {
    return GuardExport<PCCERT_CONTEXT>(nullptr, [&]() -> PCCERT_CONTEXT {
        StoreObject* store = StoreFromHandle(hCertStore);
        if (store == nullptr || pCertId == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        const std::vector<uint8_t> issuer(pCertId->Issuer.pbData,
                                          pCertId->Issuer.pbData + pCertId->Issuer.cbData);
        // Serials are little-endian blobs; trimming trailing zeros makes {0x2A, 0x00} and {0x2A}
        // equal. A serial of all zero bytes trims to empty.
        const auto serial = Significant(pCertId->SerialNumber.pbData, pCertId->SerialNumber.cbData);
        for (const auto& cert : store->certificates) {
            const auto certSerial = SerialLittleEndian(X509_get0_serialNumber(cert.get()));
            if (NameDer(X509_get_issuer_name(cert.get())) == issuer &&
                Significant(certSerial.data(), static_cast<DWORD>(certSerial.size())) == serial) {
                return NewCertObject(cert.get(), store);
            }
        }
        SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
        return nullptr;
    });
}

// Adds one atomic reference and returns the same object, so each duplicate needs its own
// CertFreeCertificateContext. An unrecognized context gives null.
WINBASEAPI PCCERT_CONTEXT WINAPI CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext) {
    CertObject* cert = CertFromContext(pCertContext);
    if (cert != nullptr) {
        cert->references.fetch_add(1);
    }
    return cert;
}

// A null context counts as success. Any other context that is not recognized fails with
// ERROR_INVALID_PARAMETER.
WINBASEAPI BOOL WINAPI CertFreeCertificateContext(PCCERT_CONTEXT pCertContext) {
    if (pCertContext == nullptr) {
        return TRUE;
    }
    CertObject* cert = CertFromContext(pCertContext);
    if (cert == nullptr) {
        return Finish(ERROR_INVALID_PARAMETER);
    }
    ReleaseCertObject(cert);
    return TRUE;
}

// Flags are ignored. A null handle succeeds and an unrecognized one fails with
// ERROR_INVALID_HANDLE.
WINBASEAPI BOOL WINAPI CertCloseStore(HCERTSTORE hCertStore, DWORD /*dwFlags*/) {
    if (hCertStore == nullptr) {
        return TRUE;
    }
    StoreObject* store = StoreFromHandle(hCertStore);
    if (store == nullptr) {
        return Finish(ERROR_INVALID_HANDLE);
    }
    ReleaseStore(store);
    return TRUE;
}

// Supports only the simple and friendly display types and CERT_NAME_ATTR_TYPE. Even on an
// unsupported type or a bad context it writes an empty string and returns 1, with the last error
// set.
WINBASEAPI DWORD WINAPI CertGetNameStringW(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags,
                                           void* pvTypePara, LPWSTR pszNameString,
                                           DWORD cchNameString) {
    return GuardExport<DWORD>(0, [&]() -> DWORD {
        std::u16string name;
        CertObject* cert = CertFromContext(pCertContext);
        if (cert != nullptr) {
            // CERT_NAME_ISSUER_FLAG switches every name type from the subject to the issuer.
            const X509_NAME* x509Name = (dwFlags & CERT_NAME_ISSUER_FLAG) != 0
                                            ? X509_get_issuer_name(cert->x509.get())
                                            : X509_get_subject_name(cert->x509.get());
            std::string text;
            if (dwType == CERT_NAME_SIMPLE_DISPLAY_TYPE ||
                dwType == CERT_NAME_FRIENDLY_DISPLAY_TYPE) {
                // Both display types use DisplayName's fallback order: common name, then
                // organizational unit, organization and email address.
                text = DisplayName(x509Name);
            } else if (dwType == CERT_NAME_ATTR_TYPE && pvTypePara != nullptr) {
                // pvTypePara is a text OID or object name that OBJ_txt2nid resolves. An unknown
                // one gives an empty name.
                const int nid = OBJ_txt2nid(static_cast<const char*>(pvTypePara));
                text = nid != NID_undef ? NameEntry(x509Name, nid) : std::string();
            } else {
                SetLastError(ERROR_NOT_SUPPORTED);
            }
            // If UTF-8 to UTF-16 conversion fails, the name stays empty.
            auto wide = Utf8ToUtf16(text);
            if (wide.ok()) {
                name = std::move(wide.value);
            }
        } else {
            SetLastError(ERROR_INVALID_PARAMETER);
        }
        // The count includes the terminator; an empty name is just the terminator.
        if (pszNameString == nullptr || cchNameString == 0) {
            return static_cast<DWORD>(name.size() + 1);
        }
        // Truncates to fit. For a 10-character name and cchNameString 5, it copies 4 characters
        // plus the terminator and returns 5; with no buffer it returns 11.
        const size_t copied = std::min<size_t>(name.size(), cchNameString - 1);
        std::copy_n(name.data(), copied, pszNameString);
        pszNameString[copied] = u'\0';
        return static_cast<DWORD>(copied + 1);
    });
}

// Only CERT_SHA1_HASH_PROP_ID, the SHA-1 thumbprint of the certificate's DER encoding, is
// supported. Every other property reports CRYPT_E_NOT_FOUND.
WINBASEAPI BOOL WINAPI CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext,
                                                         DWORD dwPropId, void* pvData,
                                                         DWORD* pcbData) {
    return GuardExport<BOOL>(FALSE, [&]() -> BOOL {
        CertObject* cert = CertFromContext(pCertContext);
        if (cert == nullptr || pcbData == nullptr) {
            return Finish(ERROR_INVALID_PARAMETER);
        }
        if (dwPropId != CERT_SHA1_HASH_PROP_ID) {
            return Finish(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        if (X509_digest(cert->x509.get(), EVP_sha1(), digest, &size) != 1) {
            ERR_clear_error();
            return Finish(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
        }
        // The lambda reports the digest size (20 bytes for SHA-1) when out is null, and copies the
        // digest when given a buffer.
        return trust::ReturnLaidOut(pvData, pcbData, [&](BYTE* out) -> DWORD {
            if (out != nullptr) {
                std::memcpy(out, digest, size);
            }
            return size;
        });
    });
}

// Builds one simple chain with the default engine. Flags are ignored. The caller frees the result
// with CertFreeCertificateChain.
WINBASEAPI BOOL WINAPI CertGetCertificateChain(HCERTCHAINENGINE hChainEngine,
                                               PCCERT_CONTEXT pCertContext, LPFILETIME pTime,
                                               HCERTSTORE hAdditionalStore,
                                               PCERT_CHAIN_PARA pChainPara, DWORD /*dwFlags*/,
                                               LPVOID pvReserved,
                                               PCCERT_CHAIN_CONTEXT* ppChainContext) {
    return GuardExport<BOOL>(FALSE, [&]() -> BOOL {
        // Cleared first so that every failure path leaves the output null.
        if (ppChainContext != nullptr) {
            *ppChainContext = nullptr;
        }
        CertObject* cert = CertFromContext(pCertContext);
        if (cert == nullptr || pChainPara == nullptr || ppChainContext == nullptr ||
            pvReserved != nullptr) {
            return Finish(ERROR_INVALID_PARAMETER);
        }
        if (hChainEngine != nullptr) {
            return Finish(ERROR_NOT_SUPPORTED);  // only the default engine exists
        }
        UsageRequest usage;
        // Any usage match type other than AND lets a single requested OID satisfy the request.
        // Null identifier entries are skipped.
        usage.matchAll = pChainPara->RequestedUsage.dwType == USAGE_MATCH_TYPE_AND;
        const CERT_ENHKEY_USAGE& requested = pChainPara->RequestedUsage.Usage;
        for (DWORD i = 0; i < requested.cUsageIdentifier; ++i) {
            if (requested.rgpszUsageIdentifier != nullptr &&
                requested.rgpszUsageIdentifier[i] != nullptr) {
                usage.oids.emplace_back(requested.rgpszUsageIdentifier[i]);
            }
        }
        X509StackPtr untrusted(sk_X509_new_null());
        if (StoreObject* additional = StoreFromHandle(hAdditionalStore)) {
            for (const auto& extra : additional->certificates) {
                // Each extra certificate enters the stack as its own shared reference, so the
                // store keeps its copies.
                sk_X509_push(untrusted.get(), ShareX509(extra.get()).release());
            }
        }
        // Without pTime the chain is judged at the current time.
        const time_t at = pTime != nullptr ? TimeFromFileTime(*pTime) : ::time(nullptr);
        const Chain built = BuildChain(cert->x509.get(), untrusted.get(), at, usage);

        auto* chain = new ChainObject();
        chain->cbSize = sizeof(CERT_CHAIN_CONTEXT);
        // Sized before any address is taken: elementList holds &elements[i], and growing the
        // vector later would move those elements.
        chain->elements.resize(built.elements.size());
        for (size_t i = 0; i < built.elements.size(); ++i) {
            // Each element gets a new context bound to no store. The chain records it in
            // certificates so that freeing the chain releases it.
            CertObject* element = NewCertObject(built.elements[i].cert.get(), nullptr);
            chain->certificates.push_back(element);
            chain->elements[i].cbSize = sizeof(CERT_CHAIN_ELEMENT);
            chain->elements[i].pCertContext = element;
            chain->elements[i].TrustStatus = {built.elements[i].errorStatus,
                                              built.elements[i].infoStatus};
            chain->elementList.push_back(&chain->elements[i]);
        }
        chain->simple.cbSize = sizeof(CERT_SIMPLE_CHAIN);
        chain->simple.TrustStatus = {built.errorStatus, built.infoStatus};
        chain->simple.cElement = static_cast<DWORD>(chain->elementList.size());
        chain->simple.rgpElement = chain->elementList.data();
        // Exactly one simple chain is exposed; rgpChain points at simpleList, whose first slot
        // holds it.
        chain->simpleList[0] = &chain->simple;
        chain->TrustStatus = {built.errorStatus, built.infoStatus};
        chain->cChain = 1;
        chain->rgpChain = chain->simpleList;
        *ppChainContext = chain;
        return TRUE;
    });
}

// Releases each certificate context the chain created, then deletes the chain. An unrecognized
// pointer is ignored.
WINBASEAPI void WINAPI CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext) {
    ChainObject* chain = ChainFromContext(pChainContext);
    if (chain == nullptr) {
        return;
    }
    for (CertObject* cert : chain->certificates) {
        ReleaseCertObject(cert);
    }
    // Zeroing the tag before delete stops ChainFromContext from matching this object through a
    // stale pointer.
    chain->tag = 0;
    delete chain;
}

// Reports a policy failure through pPolicyStatus->dwError while still returning TRUE; FALSE means
// only bad arguments or an unknown policy. The policy parameters are ignored.
WINBASEAPI BOOL WINAPI CertVerifyCertificateChainPolicy(LPCSTR pszPolicyOID,
                                                        PCCERT_CHAIN_CONTEXT pChainContext,
                                                        PCERT_CHAIN_POLICY_PARA /*pPolicyPara*/,
                                                        PCERT_CHAIN_POLICY_STATUS pPolicyStatus) {
    return GuardExport<BOOL>(FALSE, [&]() -> BOOL {
        ChainObject* chain = ChainFromContext(pChainContext);
        if (chain == nullptr || pPolicyStatus == nullptr) {
            return Finish(ERROR_INVALID_PARAMETER);
        }
        // The policy identifiers are compared as pointer values, so only the predefined constants
        // match, not equal strings.
        const bool authenticode = pszPolicyOID == CERT_CHAIN_POLICY_AUTHENTICODE ||
                                  pszPolicyOID == CERT_CHAIN_POLICY_AUTHENTICODE_TS;
        if (!authenticode && pszPolicyOID != CERT_CHAIN_POLICY_BASE) {
            return Finish(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
        }
        pPolicyStatus->dwError =
            static_cast<DWORD>(TrustErrorFromChainStatus(chain->TrustStatus.dwErrorStatus));
        // Stays -1/-1 when no element carries an error status. Otherwise it points at the first
        // failing element of chain 0.
        pPolicyStatus->lChainIndex = -1;
        pPolicyStatus->lElementIndex = -1;
        for (size_t i = 0; i < chain->elements.size(); ++i) {
            if (chain->elements[i].TrustStatus.dwErrorStatus != 0) {
                pPolicyStatus->lChainIndex = 0;
                pPolicyStatus->lElementIndex = static_cast<LONG>(i);
                break;
            }
        }
        // An error-free Authenticode chain still fails if the leaf lacks the code-signing usage.
        // The failure is then reported at element 0.
        if (authenticode && pPolicyStatus->dwError == 0 && !chain->certificates.empty() &&
            !CertificateHasUsage(chain->certificates.front()->x509.get(),
                                 szOID_PKIX_KP_CODE_SIGNING)) {
            pPolicyStatus->dwError = static_cast<DWORD>(CERT_E_WRONG_USAGE);
            pPolicyStatus->lChainIndex = 0;
            pPolicyStatus->lElementIndex = 0;
        }
        return TRUE;
    });
}
