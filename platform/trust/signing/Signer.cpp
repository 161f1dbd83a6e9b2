#include "signing/Signer.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <vector>

#include "trust/OpenSsl.h"
#include "trust/SignedFile.h"

namespace zeltrust {
namespace {

using win32::trust::Asn1TimePtr;
using win32::trust::BioPtr;
using win32::trust::CmsPtr;
using win32::trust::KeyPtr;
using win32::trust::X509Ptr;
using win32::trust::X509StackPtr;

// Only the oldest queued OpenSSL error is named. The queue is then emptied so that a later failure
// does not report this one's reason.
[[noreturn]] void Fail(const std::string& what) {
    std::string reason = what;
    if (const unsigned long error = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(error, text, sizeof(text));
        reason += ": ";
        reason += text;
    }
    ERR_clear_error();
    throw std::runtime_error(reason);
}

// Returns the whole file as raw bytes and throws only when it cannot be opened.
std::string ReadText(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + file);
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The BIO reads text's buffer in place, so the string must outlive it. Every caller here passes a
// string that lives longer than the BIO.
BioPtr MemoryBio(const std::string& text) {
    return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::vector<uint8_t> Sign(const std::string& content, const SigningCredential& credential,
                          const SignOptions& options) {
    BioPtr certBio = MemoryBio(credential.certificatePem);
    X509Ptr cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    BioPtr keyBio = MemoryBio(credential.keyPem);
    KeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    if (!cert || !key) {
        Fail("the signing certificate or key is not PEM");
    }
    // An empty chainPem gives an empty stack. The loop then stops at the first read that finds no
    // certificate, and that read's leftover error is cleared so Fail cannot report it later.
    X509StackPtr chain(sk_X509_new_null());
    BioPtr chainBio = MemoryBio(credential.chainPem);
    while (X509* extra = PEM_read_bio_X509(chainBio.get(), nullptr, nullptr, nullptr)) {
        sk_X509_push(chain.get(), extra);
    }
    ERR_clear_error();

    // CMS_PARTIAL lets the signer be added after CMS_sign and finished by CMS_final. CMS_DETACHED
    // keeps the content out of the signature. CMS_BINARY signs the bytes without line-ending
    // translation. CMS_NOSMIMECAP leaves out the capabilities attribute.
    const unsigned flags = CMS_BINARY | CMS_DETACHED | CMS_PARTIAL | CMS_NOSMIMECAP;
    // No signer is given here, only the chain certificates, which the signature carries.
    CmsPtr cms(CMS_sign(nullptr, nullptr, chain.get(), nullptr, flags));
    if (!cms) {
        Fail("cannot start a signature");
    }
    CMS_SignerInfo* signer = CMS_add1_signer(cms.get(), cert.get(), key.get(), EVP_sha256(), flags);
    if (signer == nullptr) {
        Fail("cannot add the signer");
    }
    if (options.signingTime) {
        Asn1TimePtr at(ASN1_TIME_set(nullptr, *options.signingTime));
        if (!at || CMS_signed_add1_attr_by_NID(signer, NID_pkcs9_signingTime, at->type, at.get(),
                                               -1) != 1) {
            Fail("cannot set the signing time");
        }
    }
    BioPtr data = MemoryBio(content);
    if (CMS_final(cms.get(), data.get(), nullptr, flags) != 1) {
        Fail("cannot sign");
    }
    // Encoding takes two passes: the first call returns the length, and the second writes through
    // p. p advances as it writes, so der keeps the start. A non-positive size is rejected only
    // after the empty vector is made.
    const int size = i2d_CMS_ContentInfo(cms.get(), nullptr);
    std::vector<uint8_t> der(static_cast<size_t>(size > 0 ? size : 0));
    unsigned char* p = der.data();
    if (size <= 0 || i2d_CMS_ContentInfo(cms.get(), &p) != size) {
        Fail("cannot encode the signature");
    }
    return der;
}

// Writes beside the target and renames over it, so a failed write leaves the old file.
void WriteFileAtomically(const std::string& path, const std::string& bytes) {
    // The temporary sits beside the target, so the rename stays on one filesystem. A leftover
    // ".signing" file is truncated.
    const std::string temporary = path + ".signing";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // A failed open also surfaces here, because the stream is already bad.
        if (!out.flush()) {
            std::remove(temporary.c_str());
            throw std::runtime_error("cannot write " + temporary);
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        throw std::runtime_error("cannot replace " + path);
    }
}

}  // namespace

// An empty chainFile leaves chainPem empty, which Sign turns into a signature carrying no extra
// certificates.
SigningCredential LoadCredential(const std::string& certificateFile, const std::string& keyFile,
                                 const std::string& chainFile) {
    SigningCredential credential;
    credential.certificatePem = ReadText(certificateFile);
    credential.keyPem = ReadText(keyFile);
    if (!chainFile.empty()) {
        credential.chainPem = ReadText(chainFile);
    }
    return credential;
}

void SignFile(const std::string& file, const SigningCredential& credential,
              const SignOptions& options) {
    std::string content = ReadText(file);
    if (!options.embedded) {
        const auto der = Sign(content, credential, options);
        WriteFileAtomically(file + ".sig", std::string(der.begin(), der.end()));
        return;
    }
    // Re-signing a script replaces its block: the signature covers what precedes it.
    const size_t at = win32::trust::SignatureBlockStart(content);
    // npos means the script has no block yet, so all of it is signed.
    if (at != std::string::npos) {
        content.resize(at);
    }
    // The newline becomes part of the signed text, so the block starts on its own line. For
    // example, "echo hi" is signed as "echo hi\n". An empty script stays empty.
    if (!content.empty() && content.back() != '\n') {
        content.push_back('\n');
    }
    const auto der = Sign(content, credential, options);
    WriteFileAtomically(file, content + win32::trust::FormatSignatureBlock(der));
}

}  // namespace zeltrust
