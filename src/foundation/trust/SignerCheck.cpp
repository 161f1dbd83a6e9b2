/*
 * Checks Authenticode signatures. VerifyFileTrust asks WinVerifyTrust with no UI and no revocation
 * checks. VerifySigners opens the file's embedded PKCS #7 signature and accepts the file as soon
 * as any one signer passes. To pass, a signer must: not have a refused serial; have a display name
 * among the allowed organisations, when a list is given; have an error-free chain, built at its
 * countersigned time, whose root is in the digest list; pass the Authenticode timestamp policy;
 * and the whole file must pass WinVerifyTrust. Helpers read message parameters, thumbprints,
 * serials and UTC times.
 */
#include "foundation/trust/SignerCheck.h"

#include <softpub.h>
#include <wintrust.h>

#include <algorithm>
#include <cstring>

namespace Ambertide::trust {
namespace {

constexpr char kCodeSigningUsage[] = "1.3.6.1.5.5.7.3.3";
// Lower-quality chain contexts are returned too, so their roots can be tried. URLs are retrieved
// from the cache only, so building a chain fetches nothing from the network.
constexpr DWORD kChainFlags =
    CERT_CHAIN_RETURN_LOWER_QUALITY_CONTEXTS | CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL;

// Uses the two-call pattern: ask for the size, then fill the buffer. On either failure it returns
// an empty buffer and sets *error, which the callers test instead of checking for emptiness.
std::vector<BYTE> MessageParam(HCRYPTMSG msg, DWORD type, DWORD index, DWORD* error) {
    DWORD size = 0;
    *error = 0;
    if (!CryptMsgGetParam(msg, type, index, nullptr, &size)) {
        *error = GetLastError();
        return {};
    }
    std::vector<BYTE> buffer(size);
    if (!CryptMsgGetParam(msg, type, index, buffer.data(), &size)) {
        *error = GetLastError();
        return {};
    }
    return buffer;
}

// Case is folded for A to Z only; every other character must match exactly.
bool EqualsIgnoringCase(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) {
               const auto lower = [](char16_t c) {
                   return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
               };
               return lower(x) == lower(y);
           });
}

// The countersigner of a signer, from its unauthenticated attributes.
std::vector<BYTE> CountersignerInfo(HCRYPTMSG msg, DWORD index, DWORD* error, bool* none) {
    *none = false;
    const auto attributes = MessageParam(msg, CMSG_SIGNER_UNAUTH_ATTR_PARAM, index, error);
    // A signer with no unauthenticated attributes at all is reported as having no countersigner,
    // not as an error.
    if (*error == static_cast<DWORD>(CRYPT_E_ATTRIBUTES_MISSING)) {
        *error = 0;
        *none = true;
        return {};
    }
    if (*error != 0) {
        return {};
    }
    const auto* list = reinterpret_cast<const CRYPT_ATTRIBUTES*>(attributes.data());
    for (DWORD i = 0; i < list->cAttr; ++i) {
        const CRYPT_ATTRIBUTE& attribute = list->rgAttr[i];
        const CRYPT_ATTR_BLOB* value = nullptr;
        // Only the first non-empty value of each attribute is used; attributes whose values are
        // all empty are skipped.
        for (DWORD j = 0; j < attribute.cValue; ++j) {
            if (attribute.rgValue[j].cbData > 0) {
                value = &attribute.rgValue[j];
                break;
            }
        }
        if (value == nullptr) {
            continue;
        }
        // A legacy countersignature's value is itself an encoded signer info. It is decoded in two
        // steps, size and then fill, into CMSG_SIGNER_INFO layout.
        if (std::strcmp(attribute.pszObjId, szOID_RSA_counterSign) == 0) {
            DWORD size = 0;
            if (!CryptDecodeObject(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, PKCS7_SIGNER_INFO,
                                   value->pbData, value->cbData, 0, nullptr, &size)) {
                *error = GetLastError();
                return {};
            }
            std::vector<BYTE> info(size);
            if (!CryptDecodeObject(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, PKCS7_SIGNER_INFO,
                                   value->pbData, value->cbData, 0, info.data(), &size)) {
                *error = GetLastError();
                return {};
            }
            return info;
        }
        // An RFC 3161 timestamp is a whole signed message, and its first signer info belongs to
        // the timestamp signer.
        if (std::strcmp(attribute.pszObjId, szOID_RFC3161_counterSign) == 0) {
            HCRYPTMSG stamp = CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, 0,
                                                   nullptr, nullptr);
            if (stamp == nullptr || !CryptMsgUpdate(stamp, value->pbData, value->cbData, TRUE)) {
                *error = GetLastError();
                CryptMsgClose(stamp);
                return {};
            }
            auto info = MessageParam(stamp, CMSG_SIGNER_INFO_PARAM, 0, error);
            CryptMsgClose(stamp);
            return info;
        }
    }
    *none = true;
    return {};
}

// Treats the last element of each simple chain as its root. With an empty digest list, any root
// whose thumbprint can be read is accepted.
bool RootMatches(PCCERT_CHAIN_CONTEXT chain, const SignerLists& lists) {
    for (DWORD c = 0; c < chain->cChain; ++c) {
        const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[c];
        if (simple->cElement == 0) {
            continue;
        }
        const std::vector<BYTE> thumbprint =
            Thumbprint(simple->rgpElement[simple->cElement - 1]->pCertContext);
        if (thumbprint.empty()) {
            return false;  // a thumbprint that cannot be read ends the search in this context
        }
        if (lists.rootDigests.empty()) {
            return true;
        }
        for (const auto& digest : lists.rootDigests) {
            // An entry shorter than the thumbprint is never read past its end: it matches nothing.
            if (digest.size() >= thumbprint.size() &&
                std::memcmp(digest.data(), thumbprint.data(), thumbprint.size()) == 0) {
                return true;
            }
        }
    }
    return false;
}

// Runs the checks in order and stops at the first failure. Each break inside the do-while(false)
// still reaches the point where the certificate is freed.
bool SignerPasses(const WCHAR* path, HCRYPTMSG msg, HCERTSTORE store, DWORD index,
                  const SignerLists& lists) {
    DWORD error = 0;
    const auto infoBuffer = MessageParam(msg, CMSG_SIGNER_INFO_PARAM, index, &error);
    if (error != 0) {
        return false;
    }
    const auto* info = reinterpret_cast<const CMSG_SIGNER_INFO*>(infoBuffer.data());
    // SerialText produces uppercase hex, and each refused serial is compared with it ignoring
    // case.
    const std::u16string serial = SerialText(info->SerialNumber);
    for (const auto& refused : lists.refusedSerials) {
        if (EqualsIgnoringCase(serial, refused)) {
            return false;
        }
    }
    // The certificate is found in the message's store by its issuer and serial number.
    CERT_INFO id{};
    id.Issuer = info->Issuer;
    id.SerialNumber = info->SerialNumber;
    PCCERT_CONTEXT cert =
        CertGetSubjectCertificateFromStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, &id);
    if (cert == nullptr) {
        return false;
    }
    bool passed = false;
    do {
        WCHAR name[512];
        const DWORD length =
            CertGetNameStringW(cert, CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0, nullptr, name, 512);
        // The length includes the terminator, so a value of 1 means the name is empty.
        if (length <= 1) {
            break;
        }
        // A null organisations list puts no limit on the name. A non-null but empty list refuses
        // every signer, because none_of over nothing is true.
        if (lists.organisations &&
            std::none_of(
                lists.organisations->begin(), lists.organisations->end(),
                [&](const std::u16string& org) { return EqualsIgnoringCase(name, org); })) {
            break;
        }
        FILETIME signedAt{};
        bool found = false;
        // If the countersignature cannot be read, the signer is refused. If there is no signing
        // time (found is false), the chain is built at the current time.
        if (GetSigningTime(msg, index, &signedAt, &found) != 0) {
            break;
        }
        LPSTR usage[] = {const_cast<LPSTR>(kCodeSigningUsage)};
        CERT_CHAIN_PARA para{};
        para.cbSize = sizeof(para);
        para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
        para.RequestedUsage.Usage.cUsageIdentifier = 1;
        para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        if (!CertGetCertificateChain(nullptr, cert, found ? &signedAt : nullptr, store, &para,
                                     kChainFlags, nullptr, &chain)) {
            break;
        }
        bool rootAccepted = false;
        // The root is looked at only when the chain has no trust errors. When the main context's
        // root is not listed, each lower-quality context is tried in turn.
        if (chain->TrustStatus.dwErrorStatus == CERT_TRUST_NO_ERROR) {
            rootAccepted = RootMatches(chain, lists);
            for (DWORD i = 0; !rootAccepted && i < chain->cLowerQualityChainContext; ++i) {
                rootAccepted = RootMatches(chain->rgpLowerQualityChainContext[i], lists);
            }
        }
        bool policyPassed = false;
        if (rootAccepted) {
            CERT_CHAIN_POLICY_PARA policy{};
            policy.cbSize = sizeof(policy);
            CERT_CHAIN_POLICY_STATUS status{};
            status.cbSize = sizeof(status);
            policyPassed = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_AUTHENTICODE_TS,
                                                            chain, &policy, &status) &&
                           status.dwError == 0;
        }
        CertFreeCertificateChain(chain);
        // The file-wide WinVerifyTrust check runs last, and only for a signer that has passed
        // every other check.
        passed = policyPassed && VerifyFileTrust(path) == 0;
    } while (false);
    CertFreeCertificateContext(cert);
    return passed;
}

}  // namespace

OpenedSignature::OpenedSignature(const WCHAR* path) {
    DWORD encoding = 0, content = 0, format = 0;
    // If the signature cannot be opened, both handles are null, and signerCount then returns 0, so
    // VerifySigners accepts nothing.
    if (path == nullptr ||
        !CryptQueryObject(CERT_QUERY_OBJECT_FILE, path, CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                          CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, &content, &format, &store_,
                          &msg_, nullptr)) {
        store_ = nullptr;
        msg_ = nullptr;
    }
}

OpenedSignature::~OpenedSignature() {
    CryptMsgClose(msg_);
    CertCloseStore(store_, 0);
}

DWORD OpenedSignature::signerCount() const {
    DWORD count = 0;
    DWORD size = sizeof(count);
    // Returns 0 when the signature did not open or the count cannot be read.
    return ok() && CryptMsgGetParam(msg_, CMSG_SIGNER_COUNT_PARAM, 0, &count, &size) ? count : 0;
}

bool VerifySigners(const WCHAR* path, const SignerLists& lists) {
    if (path == nullptr || path[0] == u'\0') {
        return false;
    }
    const OpenedSignature signature(path);
    const DWORD count = signature.signerCount();
    for (DWORD i = 0; i < count; ++i) {
        if (SignerPasses(path, signature.msg(), signature.store(), i, lists)) {
            return true;
        }
    }
    return false;
}

LONG VerifyFileTrust(const WCHAR* path, DWORD providerFlags) {
    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof(file);
    file.pcwszFilePath = path;
    WINTRUST_DATA data{};
    data.cbStruct = sizeof(data);
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_IGNORE;
    data.dwProvFlags = providerFlags;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    // The state action is IGNORE, so there is no verification state to close afterwards. The raw
    // result is returned, and 0 means trusted.
    return WinVerifyTrust(nullptr, &action, &data);
}

// Finds a signer's certificate the same way SignerPasses does, but without the refusal lists. The
// caller must free the returned context with CertFreeCertificateContext.
PCCERT_CONTEXT SignerCertificate(HCRYPTMSG msg, HCERTSTORE store, DWORD index) {
    DWORD error = 0;
    const auto buffer = MessageParam(msg, CMSG_SIGNER_INFO_PARAM, index, &error);
    if (error != 0) {
        return nullptr;
    }
    const auto* info = reinterpret_cast<const CMSG_SIGNER_INFO*>(buffer.data());
    CERT_INFO id{};
    id.Issuer = info->Issuer;
    id.SerialNumber = info->SerialNumber;
    return CertGetSubjectCertificateFromStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, &id);
}

// Reads the certificate's SHA-1 hash property and trims it to the size the second call reports.
// Returns an empty buffer on failure.
std::vector<BYTE> Thumbprint(PCCERT_CONTEXT cert) {
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, nullptr, &size)) {
        return {};
    }
    std::vector<BYTE> digest(size);
    if (!CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, digest.data(), &size)) {
        return {};
    }
    digest.resize(size);
    return digest;
}

// The serial blob is stored least significant byte first, so the bytes are read from last to
// first. For example, bytes {0x01, 0xAB} give "AB01".
std::u16string SerialText(const CRYPT_INTEGER_BLOB& serial) {
    static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
    std::u16string text;
    for (DWORD i = serial.cbData; i > 0; --i) {
        const BYTE byte = serial.pbData[i - 1];
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0xF]);
    }
    return text;
}

// A DER UTCTime here is 15 bytes: tag, length, twelve digits YYMMDDhhmmss, and a final byte. Only
// the digits are checked. Years below 70 fall in the 2000s and the rest in the 1900s, so "49"
// gives 2049 and "70" gives 1970.
bool FileTimeFromUtcTime(const BYTE* der, DWORD size, FILETIME* time) {
    if (size != 15) {
        return false;
    }
    int digits[12];
    for (int i = 0; i < 12; ++i) {
        const BYTE c = der[2 + i];
        if (c < '0' || c > '9') {
            return false;
        }
        digits[i] = c - '0';
    }
    const int yy = digits[0] * 10 + digits[1];
    const int year = yy < 70 ? 2000 + yy : 1900 + yy;
    const unsigned month = static_cast<unsigned>(digits[2] * 10 + digits[3]);
    const unsigned day = static_cast<unsigned>(digits[4] * 10 + digits[5]);
    const int hour = digits[6] * 10 + digits[7];
    const int minute = digits[8] * 10 + digits[9];
    const int second = digits[10] * 10 + digits[11];
    static constexpr unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || hour > 23 || minute > 59 ||
        second > 59) {
        return false;
    }
    // Days since 1601-01-01 (civil calendar).
    const int y = static_cast<int>(month) <= 2 ? year - 1 : year;
    const int era = y / 400;
    const int yoe = y - era * 400;
    const int mp = (static_cast<int>(month) + 9) % 12;
    const int doy = (153 * mp + 2) / 5 + static_cast<int>(day) - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const int64_t daysFrom0000 = static_cast<int64_t>(era) * 146097 + doe;
    constexpr int64_t kDaysTo1601 = 584694;  // 0000-03-01 to 1601-01-01
    const int64_t seconds =
        (daysFrom0000 - kDaysTo1601) * 86400 + hour * 3600 + minute * 60 + second;
    // FILETIME counts 100-nanosecond ticks, which is 10,000,000 per second. The count is split
    // into low and high 32-bit halves.
    const uint64_t ticks = static_cast<uint64_t>(seconds) * 10000000ull;
    time->dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    time->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return true;
}

// Returns 0 with found still false when there is no countersigner or no 15-byte signing time.
// Returns ERROR_INVALID_PARAMETER when the time digits are invalid, and otherwise the error from
// reading the countersigner.
DWORD GetSigningTime(HCRYPTMSG msg, DWORD index, FILETIME* time, bool* found) {
    *found = false;
    DWORD error = 0;
    bool none = false;
    const auto countersigner = CountersignerInfo(msg, index, &error, &none);
    if (error != 0 || none) {
        return error;
    }
    const auto* info = reinterpret_cast<const CMSG_SIGNER_INFO*>(countersigner.data());
    for (DWORD i = 0; i < info->AuthAttrs.cAttr; ++i) {
        const CRYPT_ATTRIBUTE& attribute = info->AuthAttrs.rgAttr[i];
        if (std::strcmp(attribute.pszObjId, szOID_RSA_signingTime) == 0 && attribute.cValue > 0 &&
            attribute.rgValue[0].cbData == 15) {
            if (!FileTimeFromUtcTime(attribute.rgValue[0].pbData, 15, time)) {
                return ERROR_INVALID_PARAMETER;
            }
            *found = true;
            return 0;
        }
    }
    return 0;
}

}  // namespace Ambertide::trust
