// Contract tests of the certificate, message and chain functions the trust validation reads a
// signature with.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <windows.h>
#include <wincrypt.h>

#include "TrustTestSupport.h"
#include "support/MachineRootFixture.h"
#include "testing/TestPki.h"
#include "zel_signing.h"

namespace {

using namespace trusttest;
namespace pki = zeltrust::testing;

// The signature of one file opened with CryptQueryObject; everything is released at the end.
class OpenedSignature {
public:
    // Opens only an embedded PKCS#7 signature in binary form. GetLastError is captured straight
    // after the call, before anything else can overwrite it.
    explicit OpenedSignature(const std::string& path) {
        const std::u16string wide = Wide(path);
        ok_ = CryptQueryObject(CERT_QUERY_OBJECT_FILE, wide.c_str(),
                               CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                               CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding_, &content_, &format_,
                               &store_, &msg_, nullptr);
        error_ = GetLastError();
    }
    // Releases the message and the store. Both close functions return success on null handles, as
    // WrongHandlesAreRefused checks.
    ~OpenedSignature() {
        CryptMsgClose(msg_);
        CertCloseStore(store_, 0);
    }
    bool ok() const { return ok_ == TRUE; }
    DWORD error() const { return error_; }
    HCERTSTORE store() const { return store_; }
    HCRYPTMSG msg() const { return msg_; }
    DWORD content() const { return content_; }

    // Returns 0 both when there are no signers and when the count cannot be read.
    DWORD SignerCount() const {
        DWORD count = 0;
        DWORD size = sizeof(count);
        return CryptMsgGetParam(msg_, CMSG_SIGNER_COUNT_PARAM, 0, &count, &size) ? count : 0;
    }
    // Uses the two-call protocol: the first call with a null buffer returns the size, and the
    // second fills a buffer of that size. An empty vector means either call failed.
    std::vector<BYTE> Param(DWORD type, DWORD index) const {
        DWORD size = 0;
        if (!CryptMsgGetParam(msg_, type, index, nullptr, &size)) {
            return {};
        }
        std::vector<BYTE> buffer(size);
        if (!CryptMsgGetParam(msg_, type, index, buffer.data(), &size)) {
            return {};
        }
        return buffer;
    }
    // Finds the signer's certificate among the certificates carried in the message by matching the
    // issuer and serial from its signer info. The CERT_INFO points into buffer, which lives until
    // the lookup returns. Returns null if the signer info cannot be read or no certificate
    // matches. The caller frees the context it gets.
    PCCERT_CONTEXT SignerCertificate(DWORD index) const {
        const auto buffer = Param(CMSG_SIGNER_INFO_PARAM, index);
        if (buffer.empty()) {
            return nullptr;
        }
        const auto* info = reinterpret_cast<const CMSG_SIGNER_INFO*>(buffer.data());
        CERT_INFO id{};
        id.Issuer = info->Issuer;
        id.SerialNumber = info->SerialNumber;
        return CertGetSubjectCertificateFromStore(store_, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                  &id);
    }

private:
    BOOL ok_ = FALSE;
    // This is the last error taken immediately after CryptQueryObject; ok_ holds that call's
    // result.
    DWORD error_ = 0;
    DWORD encoding_ = 0, content_ = 0, format_ = 0;
    HCERTSTORE store_ = nullptr;
    HCRYPTMSG msg_ = nullptr;
};

// The first call returns the size including the terminating null. The string is sized to that,
// filled, then shortened by one so no trailing null remains. For example, a 10-character name
// gives size 11 and ends as 10 characters.
std::u16string NameOf(PCCERT_CONTEXT cert, DWORD type, DWORD flags = 0, void* para = nullptr) {
    const DWORD size = CertGetNameStringW(cert, type, flags, para, nullptr, 0);
    std::u16string name(size, u'\0');
    CertGetNameStringW(cert, type, flags, para, name.data(), size);
    name.resize(size - 1);
    return name;
}

// Reads the certificate's SHA-1 hash property with the same size-then-fill calls. Returns an empty
// vector if the property cannot be read.
std::vector<BYTE> ThumbprintOf(PCCERT_CONTEXT cert) {
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, nullptr, &size)) {
        return {};
    }
    std::vector<BYTE> digest(size);
    CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, digest.data(), &size);
    return digest;
}

// Builds a chain that must carry the code-signing usage. The message's own store is passed as the
// extra store, so certificates carried inside the signature can complete the chain. A null time
// means now, and URL retrieval is limited to the cache. The caller frees the chain with
// CertFreeCertificateChain.
PCCERT_CHAIN_CONTEXT CodeSigningChain(PCCERT_CONTEXT cert, HCERTSTORE extra,
                                      FILETIME* at = nullptr) {
    LPSTR usage[] = {const_cast<LPSTR>(szOID_PKIX_KP_CODE_SIGNING)};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof(para);
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    CertGetCertificateChain(
        nullptr, cert, at, extra, &para,
        CERT_CHAIN_RETURN_LOWER_QUALITY_CONTEXTS | CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL, nullptr,
        &chain);
    return chain;
}

// Runs the Authenticode timestamp policy on the chain. The policy call's own success is checked as
// an expectation. Its verdict comes back in dwError and is 0 when the chain passes.
DWORD PolicyError(PCCERT_CHAIN_CONTEXT chain) {
    CERT_CHAIN_POLICY_PARA para{};
    para.cbSize = sizeof(para);
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof(status);
    EXPECT_TRUE(
        CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_AUTHENTICODE_TS, chain, &para, &status));
    return status.dwError;
}

class CryptMessageTest : public zeltest::MachineTest {
protected:
    std::string Path(const std::string& name) const { return root() + "/" + name; }
};

// A library signed by the build carries exactly one signer. That signer's certificate names the
// organisation, is issued by the organisation's code-signing CA, and chains to the known root.
TEST_F(CryptMessageTest, ReadsTheSignerOfABuildSignature) {
    OpenedSignature signature(ZEL_PATH_zel_trust_test_library);
    ASSERT_TRUE(signature.ok()) << signature.error();
    EXPECT_EQ(signature.content(), CERT_QUERY_CONTENT_PKCS7_SIGNED_EMBED);
    ASSERT_EQ(signature.SignerCount(), 1u);

    PCCERT_CONTEXT cert = signature.SignerCertificate(0);
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(NameOf(cert, CERT_NAME_FRIENDLY_DISPLAY_TYPE), zel_signing::kOrganisation);
    EXPECT_EQ(NameOf(cert, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_ORGANIZATION_NAME)),
              zel_signing::kOrganisation);
    EXPECT_EQ(NameOf(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, CERT_NAME_ISSUER_FLAG),
              std::u16string(zel_signing::kOrganisation) + u" Code Signing CA");

    // The signing time is a signed attribute; nothing is unsigned.
    const auto signerInfo = signature.Param(CMSG_SIGNER_INFO_PARAM, 0);
    const auto* info = reinterpret_cast<const CMSG_SIGNER_INFO*>(signerInfo.data());
    bool hasSigningTime = false;
    // Scans the authenticated attributes for the signing-time OID.
    for (DWORD i = 0; i < info->AuthAttrs.cAttr; ++i) {
        hasSigningTime |=
            std::strcmp(info->AuthAttrs.rgAttr[i].pszObjId, szOID_RSA_signingTime) == 0;
    }
    EXPECT_TRUE(hasSigningTime);
    EXPECT_EQ(info->UnauthAttrs.cAttr, 0u);
    DWORD size = 0;
    // Asking for unsigned attributes fails with CRYPT_E_ATTRIBUTES_MISSING instead of returning an
    // empty set. Index 1 is past the only signer, so it fails with CRYPT_E_INVALID_INDEX.
    EXPECT_FALSE(
        CryptMsgGetParam(signature.msg(), CMSG_SIGNER_UNAUTH_ATTR_PARAM, 0, nullptr, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_ATTRIBUTES_MISSING));
    EXPECT_FALSE(CryptMsgGetParam(signature.msg(), CMSG_SIGNER_INFO_PARAM, 1, nullptr, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_INVALID_INDEX));

    PCCERT_CHAIN_CONTEXT chain = CodeSigningChain(cert, signature.store());
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(chain->TrustStatus.dwErrorStatus, CERT_TRUST_NO_ERROR);
    ASSERT_EQ(chain->cChain, 1u);
    ASSERT_EQ(chain->rgpChain[0]->cElement, 3u);  // signer, intermediate, root
    // Element 2 is the last one in the simple chain, which is the root.
    const auto rootThumbprint = ThumbprintOf(chain->rgpChain[0]->rgpElement[2]->pCertContext);
    EXPECT_EQ(rootThumbprint, std::vector<BYTE>(std::begin(zel_signing::kRootSha1),
                                                std::end(zel_signing::kRootSha1)));
    EXPECT_EQ(PolicyError(chain), 0u);
    CertFreeCertificateChain(chain);
    CertFreeCertificateContext(cert);
}

// A serial given as hex 1A2B3C4D5E comes back from the signer info least significant byte first:
// 5E 4D 3C 2B 1A.
TEST_F(CryptMessageTest, SerialInTheSignerInfoIsLeastSignificantByteFirst) {
    pki::CertificateOptions options;
    options.serialHex = "1A2B3C4D5E";
    const std::string file = SignedCopy(ZEL_PATH_zel_trust_test_library, Path("serial.so"),
                                        pki::Issue(pki::BuildIntermediate(), options));
    OpenedSignature signature(file);
    ASSERT_TRUE(signature.ok());
    const auto buffer = signature.Param(CMSG_SIGNER_INFO_PARAM, 0);
    const auto* info = reinterpret_cast<const CMSG_SIGNER_INFO*>(buffer.data());
    const std::vector<BYTE> serial(info->SerialNumber.pbData,
                                   info->SerialNumber.pbData + info->SerialNumber.cbData);
    EXPECT_EQ(serial, (std::vector<BYTE>{0x5E, 0x4D, 0x3C, 0x2B, 0x1A}));
}

// Each signer fault must set its own trust-status bit on the chain and must map to a distinct
// policy error.
TEST_F(CryptMessageTest, ChainReportsWhatIsWrong) {
    const auto otherRoot = pki::MakeRoot("Elsewhere Ltd");
    pki::CertificateOptions expired;
    // The certificate became valid ten days ago for one day only, so it expired nine days ago.
    expired.validFromSeconds = -10 * 86400;
    expired.validForSeconds = 86400;
    pki::CertificateOptions serverCertificate;
    // The certificate is issued without the code-signing usage, so the usage the chain requests is
    // not met.
    serverCertificate.codeSigning = false;
    const struct {
        const char* what;
        pki::Credential signer;
        DWORD errorBit;
        DWORD policyError;
    } cases[] = {
        {"unknown root", pki::Issue(otherRoot, {}), CERT_TRUST_IS_UNTRUSTED_ROOT,
         static_cast<DWORD>(CERT_E_UNTRUSTEDROOT)},
        {"expired", pki::Issue(pki::BuildIntermediate(), expired), CERT_TRUST_IS_NOT_TIME_VALID,
         static_cast<DWORD>(CERT_E_EXPIRED)},
        {"other usage", pki::Issue(pki::BuildIntermediate(), serverCertificate),
         CERT_TRUST_IS_NOT_VALID_FOR_USAGE, static_cast<DWORD>(CERT_E_WRONG_USAGE)},
    };
    // n gives each case its own file name: case0.so, case1.so and case2.so.
    int n = 0;
    for (const auto& c : cases) {
        const std::string file = SignedCopy(ZEL_PATH_zel_trust_test_library,
                                            Path("case" + std::to_string(n++) + ".so"), c.signer);
        OpenedSignature signature(file);
        ASSERT_TRUE(signature.ok()) << c.what;
        PCCERT_CONTEXT cert = signature.SignerCertificate(0);
        ASSERT_NE(cert, nullptr) << c.what;
        PCCERT_CHAIN_CONTEXT chain = CodeSigningChain(cert, signature.store());
        ASSERT_NE(chain, nullptr) << c.what;
        EXPECT_NE(chain->TrustStatus.dwErrorStatus & c.errorBit, 0u) << c.what;
        EXPECT_EQ(PolicyError(chain), c.policyError) << c.what;
        CertFreeCertificateChain(chain);
        CertFreeCertificateContext(cert);
    }
}

TEST_F(CryptMessageTest, ChainIsBuiltForTheTimeAsked) {
    OpenedSignature signature(ZEL_PATH_zel_trust_test_library);
    ASSERT_TRUE(signature.ok());
    PCCERT_CONTEXT cert = signature.SignerCertificate(0);
    ASSERT_NE(cert, nullptr);
    // NotAfter is a FILETIME in 100 ns units. Adding one to the high word adds 2^32 units, about
    // 429.5 s, without touching the low word.
    FILETIME later = cert->pCertInfo->NotAfter;
    later.dwHighDateTime += 1;  // about seven minutes after the end of its validity
    PCCERT_CHAIN_CONTEXT chain = CodeSigningChain(cert, signature.store(), &later);
    ASSERT_NE(chain, nullptr);
    EXPECT_NE(chain->TrustStatus.dwErrorStatus & CERT_TRUST_IS_NOT_TIME_VALID, 0u);
    CertFreeCertificateChain(chain);
    CertFreeCertificateContext(cert);
}

// An unsigned file opens but holds no matching signature, giving CRYPT_E_NO_MATCH. A missing file
// fails earlier with ERROR_FILE_NOT_FOUND.
TEST_F(CryptMessageTest, QueryOfAFileWithoutSignatureFails) {
    OpenedSignature unsignedFile(
        UnsignedCopy(ZEL_PATH_zel_trust_test_library, Path("unsigned.so")));
    EXPECT_FALSE(unsignedFile.ok());
    EXPECT_EQ(unsignedFile.error(), static_cast<DWORD>(CRYPT_E_NO_MATCH));
    OpenedSignature missing(Path("missing.so"));
    EXPECT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(CryptMessageTest, BuffersFollowTheTwoCallProtocol) {
    OpenedSignature signature(ZEL_PATH_zel_trust_test_library);
    ASSERT_TRUE(signature.ok());
    DWORD size = 0;
    ASSERT_TRUE(CryptMsgGetParam(signature.msg(), CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size));
    // A buffer one byte short is refused with ERROR_MORE_DATA, and the size argument is rewritten
    // to the full size needed.
    std::vector<BYTE> small(size - 1);
    DWORD smallSize = size - 1;
    EXPECT_FALSE(
        CryptMsgGetParam(signature.msg(), CMSG_SIGNER_INFO_PARAM, 0, small.data(), &smallSize));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(smallSize, size);

    PCCERT_CONTEXT cert = signature.SignerCertificate(0);
    ASSERT_NE(cert, nullptr);
    // With room for 5 characters, the name is cut to its first 4 plus a null. The call returns 5,
    // a count that includes the null.
    WCHAR name[5];
    EXPECT_EQ(CertGetNameStringW(cert, CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0, nullptr, name, 5), 5u);
    EXPECT_EQ(std::u16string(name), std::u16string(zel_signing::kOrganisation).substr(0, 4));
    CertFreeCertificateContext(cert);
}

TEST_F(CryptMessageTest, DecodingMessageReadsASignatureGivenInParts) {
    // Reads the DER bytes of the signature from the .sig file beside the library.
    const std::string der = ReadFile(std::string(ZEL_PATH_zel_trust_test_library) + ".sig");
    HCRYPTMSG msg =
        CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, 0, nullptr, nullptr);
    ASSERT_NE(msg, nullptr);
    DWORD count = 0;
    DWORD size = sizeof(count);
    // No data has been fed yet, so parameters cannot be read, giving CRYPT_E_STREAM_MSG_NOT_READY.
    EXPECT_FALSE(CryptMsgGetParam(msg, CMSG_SIGNER_COUNT_PARAM, 0, &count, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_STREAM_MSG_NOT_READY));
    const auto* bytes = reinterpret_cast<const BYTE*>(der.data());
    const DWORD half = static_cast<DWORD>(der.size() / 2);
    // The bytes go in as two halves, with only the second marked final. This shows that the
    // decoder collects input across updates before it parses.
    ASSERT_TRUE(CryptMsgUpdate(msg, bytes, half, FALSE));
    ASSERT_TRUE(CryptMsgUpdate(msg, bytes + half, static_cast<DWORD>(der.size()) - half, TRUE));
    EXPECT_TRUE(CryptMsgGetParam(msg, CMSG_SIGNER_COUNT_PARAM, 0, &count, &size));
    EXPECT_EQ(count, 1u);
    EXPECT_TRUE(CryptMsgClose(msg));

    // A second decoder is given only the first 10 bytes, marked as the whole message, and must
    // fail to parse them.
    msg = CryptMsgOpenToDecode(PKCS_7_ASN_ENCODING, 0, 0, 0, nullptr, nullptr);
    EXPECT_FALSE(CryptMsgUpdate(msg, bytes, 10, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
    CryptMsgClose(msg);
}

// Pointers that are not handles from the layer are refused. Null is accepted by the close and free
// functions.
TEST_F(CryptMessageTest, WrongHandlesAreRefused) {
    int notAnObject[16] = {};
    DWORD size = 0;
    EXPECT_FALSE(CryptMsgGetParam(notAnObject, CMSG_SIGNER_COUNT_PARAM, 0, nullptr, &size));
    EXPECT_FALSE(CertCloseStore(notAnObject, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(CertCloseStore(nullptr, 0));
    EXPECT_TRUE(CryptMsgClose(nullptr));
    EXPECT_TRUE(CertFreeCertificateContext(nullptr));
}

}  // namespace
