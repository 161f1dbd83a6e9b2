/*
 * Checks a file's detached CMS signature and the certificate chain of its first signer, returning
 * an HRESULT. VerifyFileSignature reads the file with ReadSignedFile and parses the signature
 * bytes with ParseSignature. It then feeds the signed content to CMS_verify, either from memory or
 * buffered from the file descriptor. If that passes, it builds a chain for the first signer's
 * certificate at the time SigningTime reports, or at the current time. The chain status becomes
 * the result, and the OpenSSL error queue is cleared on each exit path.
 */
#include "trust/Verify.h"

#include <unistd.h>

#include <openssl/err.h>
#include <openssl/objects.h>

#include <ctime>

#include "trust/Chain.h"
#include "trust/SignedFile.h"
#include "wincrypt.h"

namespace win32::trust {

// Returns null unless the bytes decode as a CMS signed-data structure that uses the whole buffer.
CmsPtr ParseSignature(const std::vector<uint8_t>& der) {
    const unsigned char* p = der.data();
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    // d2i advances p past what it decoded. With a 100-byte buffer holding a 90-byte structure, p
    // ends at data()+90, so the trailing 10 bytes cause a rejection.
    if (cms && (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed ||
                p != der.data() + der.size())) {
        cms.reset();
    }
    // Cleared on success as well as failure, so a failed decode leaves no stale entries for later
    // OpenSSL calls on this thread.
    ERR_clear_error();
    return cms;
}

// Gives nullopt when the signer has no signing-time attribute, when the value is not a UTC or
// generalized time, or when it cannot be converted.
std::optional<time_t> SigningTime(CMS_SignerInfo* signer) {
    const int index = CMS_signed_get_attr_by_NID(signer, NID_pkcs9_signingTime, -1);
    if (index < 0) {
        return std::nullopt;
    }
    X509_ATTRIBUTE* attribute = CMS_signed_get_attr(signer, index);
    ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, 0);
    if (value == nullptr ||
        (value->type != V_ASN1_UTCTIME && value->type != V_ASN1_GENERALIZEDTIME)) {
        return std::nullopt;
    }
    struct tm broken {};
    if (ASN1_TIME_to_tm(reinterpret_cast<ASN1_TIME*>(value->value.asn1_string), &broken) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    // timegm reads the broken-down time as UTC, and ASN.1 signing times are UTC.
    return ::timegm(&broken);
}

namespace {

// OpenSSL's signature check asks for the content 4 KB at a time: through a 64 KB buffer, a
// library of several megabytes takes a few dozen reads instead of thousands of system calls.
constexpr long kContentReadBytes = 64 * 1024;

// BIO_NOCLOSE leaves the descriptor open, so the caller's fd owner still closes it. If either BIO
// cannot be made, the result is null; on success the returned buffer BIO heads the chain holding
// both.
BioPtr BufferedFileBio(int fd) {
    BioPtr file(BIO_new_fd(fd, BIO_NOCLOSE));
    BioPtr buffered(BIO_new(BIO_f_buffer()));
    if (!file || !buffered || BIO_set_read_buffer_size(buffered.get(), kContentReadBytes) != 1) {
        return nullptr;
    }
    return BioPtr(BIO_push(buffered.release(), file.release()));
}

}  // namespace

HRESULT VerifyFileSignature(const std::string& path) {
    auto file = ReadSignedFile(path);
    if (!file.ok()) {
        return static_cast<HRESULT>(file.error);
    }
    CmsPtr cms = ParseSignature(file.value.signature);
    // Only detached signatures are accepted; the signed bytes come from the file itself, never
    // from inside the CMS structure.
    if (!cms || CMS_is_detached(cms.get()) != 1) {
        return TRUST_E_NOSIGNATURE;
    }
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
    if (signers == nullptr || sk_CMS_SignerInfo_num(signers) == 0) {
        return TRUST_E_NOSIGNATURE;
    }
    BioPtr content;
    // Embedded content is already in memory. Otherwise the descriptor is rewound to offset 0, and
    // a failed seek leaves content null, which becomes CRYPT_E_FILE_ERROR.
    if (file.value.embedded) {
        content.reset(BIO_new_mem_buf(file.value.content.data(),
                                      static_cast<int>(file.value.content.size())));
    } else if (::lseek(file.value.fd.get(), 0, SEEK_SET) == 0) {
        content = BufferedFileBio(file.value.fd.get());
    }
    if (!content) {
        return CRYPT_E_FILE_ERROR;
    }
    // Digest and signature of every signer; the chain is checked below, at the signing time.
    if (CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr,
                   CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
        ERR_clear_error();
        return TRUST_E_BAD_DIGEST;
    }
    // Borrowed certificates in a new stack: only the stack is freed.
    STACK_OF(X509)* borrowed = CMS_get0_signers(cms.get());
    // Only the first signer's certificate is chained, although CMS_verify above checked the
    // signature of every signer.
    X509* signerCert = sk_X509_num(borrowed) > 0 ? sk_X509_value(borrowed, 0) : nullptr;
    X509StackPtr certs(CMS_get1_certs(cms.get()));
    // Kept when CMS_get0_signers yields no certificate.
    HRESULT result = TRUST_E_NOSIGNATURE;
    if (signerCert != nullptr) {
        // Without a signing-time attribute the chain is judged at the current time.
        const time_t at =
            SigningTime(sk_CMS_SignerInfo_value(signers, 0)).value_or(::time(nullptr));
        const Chain chain =
            BuildChain(signerCert, certs.get(), at, UsageRequest{{"1.3.6.1.5.5.7.3.3"}, true});
        result = TrustErrorFromChainStatus(chain.errorStatus);
    }
    sk_X509_free(borrowed);
    ERR_clear_error();
    return result;
}

}  // namespace win32::trust
