// Signed messages: CryptQueryObject on a signed file, decoding messages and their signers.
#include <openssl/err.h>

#include <cstring>

#include "base/ExportGuard.h"
#include "file/Paths.h"
#include "errhandlingapi.h"
#include "trust/CryptObjects.h"
#include "trust/SignedFile.h"
#include "trust/SignerData.h"
#include "trust/Verify.h"
#include "wincrypt.h"

using namespace win32;
using namespace win32::trust;

namespace {

// Returns null when the message has no signer list or the index is past its end. The check is done
// as a DWORD, so any index is range-checked.
CMS_SignerInfo* SignerAt(MsgObject* msg, DWORD index) {
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(msg->cms.get());
    if (signers == nullptr || index >= static_cast<DWORD>(sk_CMS_SignerInfo_num(signers))) {
        return nullptr;
    }
    return sk_CMS_SignerInfo_value(signers, static_cast<int>(index));
}

}  // namespace

// Accepts only a file path whose signature parses as CMS signed data, and reports it as embedded
// PKCS#7 in binary form. The store and message it creates go to the caller, or are released at
// once when the caller did not ask for them. dwFlags is ignored.
WINBASEAPI BOOL WINAPI CryptQueryObject(DWORD dwObjectType, const void* pvObject,
                                        DWORD dwExpectedContentTypeFlags,
                                        DWORD dwExpectedFormatTypeFlags, DWORD /*dwFlags*/,
                                        DWORD* pdwMsgAndCertEncodingType, DWORD* pdwContentType,
                                        DWORD* pdwFormatType, HCERTSTORE* phCertStore,
                                        HCRYPTMSG* phMsg, const void** ppvContext) {
    return GuardExport<BOOL>(FALSE, [&]() -> BOOL {
        // Outputs are cleared first, so every failure leaves them null.
        if (phCertStore != nullptr) {
            *phCertStore = nullptr;
        }
        if (phMsg != nullptr) {
            *phMsg = nullptr;
        }
        if (dwObjectType != CERT_QUERY_OBJECT_FILE || pvObject == nullptr ||
            ppvContext != nullptr) {
            // A non-file object type is reported as unsupported. A file with a null path or a
            // non-null context pointer is reported as an invalid parameter.
            return Finish(dwObjectType == CERT_QUERY_OBJECT_FILE ? ERROR_INVALID_PARAMETER
                                                                 : ERROR_NOT_SUPPORTED);
        }
        // The caller's accepted content and format flags must include embedded PKCS#7 signed
        // content and binary format. Otherwise nothing here can match.
        if ((dwExpectedContentTypeFlags & CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED) == 0 ||
            (dwExpectedFormatTypeFlags & CERT_QUERY_FORMAT_FLAG_BINARY) == 0) {
            return Finish(static_cast<DWORD>(CRYPT_E_NO_MATCH));
        }
        const auto path = ToLinuxPath(static_cast<LPCWSTR>(pvObject));
        if (!path.ok()) {
            return Finish(ERROR_FILE_NOT_FOUND);
        }
        auto signedFile = ReadSignedFile(path.value);
        if (!signedFile.ok()) {
            // Only a file-access failure maps to ERROR_FILE_NOT_FOUND; every other ReadSignedFile
            // error means the file holds no matching signature.
            return Finish(signedFile.error == static_cast<DWORD>(CRYPT_E_FILE_ERROR)
                              ? ERROR_FILE_NOT_FOUND
                              : static_cast<DWORD>(CRYPT_E_NO_MATCH));
        }
        CmsPtr cms = ParseSignature(signedFile.value.signature);
        if (!cms) {
            return Finish(static_cast<DWORD>(CRYPT_E_NO_MATCH));
        }
        auto* store = new StoreObject();
        // CMS_get1_certs hands over a new stack holding its own reference to each certificate. The
        // store adopts those references, so only the stack is freed.
        if (STACK_OF(X509)* certs = CMS_get1_certs(cms.get())) {
            for (int i = 0; i < sk_X509_num(certs); ++i) {
                store->certificates.emplace_back(sk_X509_value(certs, i));
            }
            sk_X509_free(certs);  // the certificates now belong to the store
        }
        auto* msg = new MsgObject();
        msg->cms = std::move(cms);
        ERR_clear_error();
        if (pdwMsgAndCertEncodingType != nullptr) {
            *pdwMsgAndCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
        }
        if (pdwContentType != nullptr) {
            *pdwContentType = CERT_QUERY_CONTENT_PKCS7_SIGNED_EMBED;
        }
        if (pdwFormatType != nullptr) {
            *pdwFormatType = CERT_QUERY_FORMAT_BINARY;
        }
        if (phCertStore != nullptr) {
            *phCertStore = store;
        } else {
            ReleaseStore(store);
        }
        if (phMsg != nullptr) {
            *phMsg = msg;
        } else {
            delete msg;
        }
        return TRUE;
    });
}

// Returns an empty message that CryptMsgUpdate fills. It supports only PKCS#7 encoding, signed or
// unspecified type, and no recipient or streaming.
WINBASEAPI HCRYPTMSG WINAPI CryptMsgOpenToDecode(DWORD dwMsgEncodingType, DWORD /*dwFlags*/,
                                                 DWORD dwMsgType, HCRYPTPROV_LEGACY /*hCryptProv*/,
                                                 PCERT_INFO pRecipientInfo, void* pStreamInfo) {
    return GuardExport<HCRYPTMSG>(nullptr, [&]() -> HCRYPTMSG {
        if ((dwMsgEncodingType & PKCS_7_ASN_ENCODING) == 0 || pRecipientInfo != nullptr ||
            pStreamInfo != nullptr || (dwMsgType != 0 && dwMsgType != CMSG_SIGNED)) {
            SetLastError(ERROR_NOT_SUPPORTED);
            return nullptr;
        }
        return new MsgObject();
    });
}

// Collects bytes until the call with fFinal set, then parses all of them at once. For example, 300
// bytes non-final plus 200 bytes final are parsed as one 500-byte buffer.
WINBASEAPI BOOL WINAPI CryptMsgUpdate(HCRYPTMSG hCryptMsg, const BYTE* pbData, DWORD cbData,
                                      BOOL fFinal) {
    return GuardExport<BOOL>(FALSE, [&]() -> BOOL {
        MsgObject* msg = MsgFromHandle(hCryptMsg);
        if (msg == nullptr || (pbData == nullptr && cbData != 0)) {
            return Finish(ERROR_INVALID_PARAMETER);
        }
        if (msg->cms) {
            // Once a message has parsed, further updates are refused.
            return Finish(static_cast<DWORD>(CRYPT_E_INVALID_MSG_TYPE));  // already complete
        }
        msg->pending.insert(msg->pending.end(), pbData, pbData + cbData);
        if (!fFinal) {
            return TRUE;
        }
        msg->cms = ParseSignature(msg->pending);
        // The buffer is cleared even when parsing fails. A failed message has no cms, so later
        // updates start a fresh collection.
        msg->pending.clear();
        return msg->cms ? TRUE : Finish(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
    });
}

// Gives CRYPT_E_STREAM_MSG_NOT_READY until a final update has parsed. It supports the signer
// count, one signer's info, and that signer's authenticated or unauthenticated attributes.
WINBASEAPI BOOL WINAPI CryptMsgGetParam(HCRYPTMSG hCryptMsg, DWORD dwParamType, DWORD dwIndex,
                                        void* pvData, DWORD* pcbData) {
    return GuardExport<BOOL>(FALSE, [&]() -> BOOL {
        MsgObject* msg = MsgFromHandle(hCryptMsg);
        if (msg == nullptr || pcbData == nullptr) {
            return Finish(ERROR_INVALID_PARAMETER);
        }
        if (!msg->cms) {
            return Finish(static_cast<DWORD>(CRYPT_E_STREAM_MSG_NOT_READY));
        }
        if (dwParamType == CMSG_SIGNER_COUNT_PARAM) {
            STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(msg->cms.get());
            // The count is written as a DWORD, and a message without a signer list reports 0.
            const DWORD count = signers != nullptr ? sk_CMS_SignerInfo_num(signers) : 0;
            return ReturnLaidOut(pvData, pcbData, [&](BYTE* out) -> DWORD {
                if (out != nullptr) {
                    std::memcpy(out, &count, sizeof(count));
                }
                return sizeof(count);
            });
        }
        if (dwParamType != CMSG_SIGNER_INFO_PARAM && dwParamType != CMSG_SIGNER_AUTH_ATTR_PARAM &&
            dwParamType != CMSG_SIGNER_UNAUTH_ATTR_PARAM) {
            return Finish(ERROR_NOT_SUPPORTED);
        }
        CMS_SignerInfo* signer = SignerAt(msg, dwIndex);
        if (signer == nullptr) {
            return Finish(static_cast<DWORD>(CRYPT_E_INVALID_INDEX));
        }
        const SignerData data = SignerDataFromCms(signer);
        if (dwParamType == CMSG_SIGNER_INFO_PARAM) {
            return ReturnLaidOut(pvData, pcbData,
                                 [&](BYTE* out) { return LayoutSignerInfo(data, out); });
        }
        const auto& attributes = dwParamType == CMSG_SIGNER_AUTH_ATTR_PARAM ? data.authAttributes
                                                                            : data.unauthAttributes;
        // An empty attribute set is reported as CRYPT_E_ATTRIBUTES_MISSING rather than returned as
        // an empty block.
        if (attributes.empty()) {
            return Finish(static_cast<DWORD>(CRYPT_E_ATTRIBUTES_MISSING));
        }
        return ReturnLaidOut(pvData, pcbData,
                             [&](BYTE* out) { return LayoutAttributes(attributes, out); });
    });
}

// A null handle succeeds and an unrecognized one fails. The tag is zeroed before delete so
// MsgFromHandle stops matching this object.
WINBASEAPI BOOL WINAPI CryptMsgClose(HCRYPTMSG hCryptMsg) {
    if (hCryptMsg == nullptr) {
        return TRUE;
    }
    MsgObject* msg = MsgFromHandle(hCryptMsg);
    if (msg == nullptr) {
        return Finish(ERROR_INVALID_HANDLE);
    }
    msg->tag = 0;
    delete msg;
    return TRUE;
}

// Decodes only a PKCS#7 signer-info structure, named by its integer identifier cast to a pointer.
// Either the X.509 or the PKCS#7 encoding bit is accepted, and flags are ignored.
WINBASEAPI BOOL WINAPI CryptDecodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                         const BYTE* pbEncoded, DWORD cbEncoded, DWORD /*dwFlags*/,
                                         void* pvStructInfo, DWORD* pcbStructInfo) {
    return GuardExport<BOOL>(FALSE, [&]() -> BOOL {
        if (pcbStructInfo == nullptr || (pbEncoded == nullptr && cbEncoded != 0)) {
            return Finish(ERROR_INVALID_PARAMETER);
        }
        if (reinterpret_cast<uintptr_t>(lpszStructType) != ZEL_CRYPT_PKCS7_SIGNER_INFO ||
            (dwCertEncodingType & (X509_ASN_ENCODING | PKCS_7_ASN_ENCODING)) == 0) {
            return Finish(ERROR_NOT_SUPPORTED);
        }
        const auto data = SignerDataFromDer(pbEncoded, cbEncoded);
        if (!data) {
            return Finish(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
        }
        return ReturnLaidOut(pvStructInfo, pcbStructInfo,
                             [&](BYTE* out) { return LayoutSignerInfo(*data, out); });
    });
}
