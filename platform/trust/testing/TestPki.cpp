/*
 * Makes throwaway certificate authorities and leaf certificates in memory for tests, and loads the
 * build's fixed signing PKI from ZEL_SIGNING_DIR. Make does the work: it creates a fresh P-256
 * key, a serial, a validity window relative to now, a subject, and extensions chosen by role. The
 * result is signed with the issuer's key or, for a root, its own. Credentials travel as PEM
 * strings, so Issue re-parses the issuer each time. The remaining helpers hash and read
 * certificates, install a trusted root into a machine folder and run a program. Each failure
 * throws std::runtime_error prefixed "test PKI: ".
 */
#include "testing/TestPki.h"

#include <spawn.h>
#include <sys/wait.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "trust/OpenSsl.h"

// This is the process environment that RunProgram hands to the spawned child.
extern char** environ;

namespace zeltrust::testing {
namespace {

using win32::trust::BignumPtr;
using win32::trust::BioPtr;
using win32::trust::KeyPtr;
using win32::trust::X509Ptr;

// The OpenSSL queue is cleared so no stale error reaches a later check. The thrown message carries
// only what, not the library's reason.
void Check(bool ok, const char* what) {
    if (!ok) {
        ERR_clear_error();
        throw std::runtime_error(std::string("test PKI: ") + what);
    }
}

// Only the first certificate in pem is read, and any later ones are ignored.
X509Ptr ReadCert(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    Check(cert != nullptr, "certificate is not PEM");
    return cert;
}

KeyPtr ReadKey(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    Check(key != nullptr, "key is not PEM");
    return key;
}

// The pointer refers into the BIO's buffer, so the text is copied into the string before the BIO
// is freed.
std::string CertPem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(size));
}

std::string KeyPem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(size));
}

// The context's issuer supplies the key identifier that "keyid" copies. "hash" is computed from
// the subject's public key, so the key must be set first.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    Check(extension != nullptr, "bad extension");
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// Makes a certificate; a null issuer makes it self-signed.
Credential Make(const CertificateOptions& options, X509* issuerCert, EVP_PKEY* issuerKey,
                const std::string& issuerChain) {
    // Every certificate gets a new key, and even a reissued name never shares one.
    KeyPtr key(EVP_EC_gen("P-256"));
    Check(key != nullptr, "cannot make a key");
    X509Ptr cert(X509_new());
    // The value 2 means X.509 v3, which is what allows extensions.
    X509_set_version(cert.get(), 2);

    BignumPtr serial(BN_new());
    if (options.serialHex.empty()) {
        unsigned char bytes[8];
        RAND_bytes(bytes, sizeof(bytes));
        // Clearing the top bit keeps the serial positive with no DER sign byte. Setting 0x10 makes
        // the first byte nonzero, so the serial keeps all 8 bytes. For example, 0xFF becomes 0x7F
        // and 0x00 becomes 0x10.
        bytes[0] = static_cast<unsigned char>((bytes[0] & 0x7F) | 0x10);
        BN_bin2bn(bytes, sizeof(bytes), serial.get());
    } else {
        BIGNUM* parsed = serial.get();
        // BN_hex2bn fills the existing number through parsed and returns the count of hex digits
        // read, which is 0 when none are read.
        Check(BN_hex2bn(&parsed, options.serialHex.c_str()) > 0, "bad serial");
    }
    BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()));
    // Both ends are offsets in seconds from now. For MakeRoot that is -365 days, and the end is
    // -365 + 7300 days, 19 years ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(options.validFromSeconds));
    X509_gmtime_adj(X509_getm_notAfter(cert.get()),
                    static_cast<long>(options.validFromSeconds + options.validForSeconds));

    X509_NAME* name = X509_get_subject_name(cert.get());
    // An empty common name falls back to the organisation.
    const std::string common =
        options.commonName.empty() ? options.organisation : options.commonName;
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(options.organisation.c_str()),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(common.c_str()), -1, -1, 0);
    // A self-signed certificate names its own subject, which must already be filled in above.
    X509_set_issuer_name(cert.get(),
                         issuerCert != nullptr ? X509_get_subject_name(issuerCert) : name);
    X509_set_pubkey(cert.get(), key.get());

    // The issuer, or the certificate itself for a root, is what AddExtension reads identifiers
    // from.
    X509* signerCert = issuerCert != nullptr ? issuerCert : cert.get();
    AddExtension(cert.get(), signerCert, NID_subject_key_identifier, "hash");
    if (options.authority) {
        AddExtension(cert.get(), signerCert, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(cert.get(), signerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExtension(cert.get(), signerCert, NID_basic_constraints, "critical,CA:FALSE");
        AddExtension(cert.get(), signerCert, NID_key_usage, "critical,digitalSignature");
        AddExtension(cert.get(), signerCert, NID_ext_key_usage,
                     options.codeSigning ? "codeSigning" : "serverAuth");
        if (!options.codeSigning && !options.hostNames.empty()) {
            std::string altNames = "IP:127.0.0.1";
            for (const std::string& host : options.hostNames) {
                altNames += ",DNS:" + host;
            }
            AddExtension(cert.get(), signerCert, NID_authority_key_identifier, "keyid");
            AddExtension(cert.get(), signerCert, NID_subject_alt_name, altNames.c_str());
        }
    }
    // A root signs itself with its own new key. Otherwise the issuer's key signs.
    Check(X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key.get(), EVP_sha256()) > 0,
          "cannot sign the certificate");

    Credential credential;
    credential.certificatePem = CertPem(cert.get());
    credential.keyPem = KeyPem(key.get());
    // The chain runs from the issuer upward. For example, a leaf under an intermediate that was
    // issued by a root gets the intermediate then the root, while a root gets none.
    credential.chainPem = issuerCert != nullptr ? CertPem(issuerCert) + issuerChain : std::string();
    return credential;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    Check(static_cast<bool>(in), "cannot read a file of the build's PKI");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads <name>.pem and <name>.key from the compiled-in folder. The intermediate's chain is
// root.pem, every other name's is chain.pem, and any missing file throws.
Credential FromBuild(const std::string& name) {
    const std::string dir = ZEL_SIGNING_DIR;
    Credential credential;
    credential.certificatePem = ReadFile(dir + "/" + name + ".pem");
    credential.keyPem = ReadFile(dir + "/" + name + ".key");
    credential.chainPem =
        name == "intermediate" ? ReadFile(dir + "/root.pem") : ReadFile(dir + "/chain.pem");
    return credential;
}

}  // namespace

// The root is valid from a year ago for twenty years, so it is already valid whenever a test
// starts.
Credential MakeRoot(const std::string& organisation) {
    CertificateOptions options;
    options.organisation = organisation;
    options.commonName = organisation + " Root";
    options.authority = true;
    options.validFromSeconds = -365 * 86400LL;
    options.validForSeconds = 20 * 365 * 86400LL;
    return Make(options, nullptr, nullptr, {});
}

// The issuer's PEM is parsed again here, and its chain is carried into the new credential's chain.
Credential Issue(const Credential& issuer, const CertificateOptions& options) {
    X509Ptr cert = ReadCert(issuer.certificatePem);
    KeyPtr key = ReadKey(issuer.keyPem);
    return Make(options, cert.get(), key.get(), issuer.chainPem);
}

Credential BuildSigner() {
    return FromBuild("signer");
}

Credential BuildListSigner() {
    return FromBuild("list-signer");
}

Credential BuildIntermediate() {
    return FromBuild("intermediate");
}

// Hashes the certificate's DER with SHA-1, so the result is 20 bytes.
std::vector<uint8_t> Thumbprint(const std::string& certificatePem) {
    X509Ptr cert = ReadCert(certificatePem);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    Check(X509_digest(cert.get(), EVP_sha1(), digest, &size) == 1, "cannot hash");
    return std::vector<uint8_t>(digest, digest + size);
}

std::string SerialHex(const std::string& certificatePem) {
    X509Ptr cert = ReadCert(certificatePem);
    BignumPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
    std::vector<uint8_t> bytes(static_cast<size_t>(BN_num_bytes(serial.get())));
    BN_bn2bin(serial.get(), bytes.data());
    // For example, serial 0x8001 becomes "008001". A zero serial has no bytes and gives "".
    if (!bytes.empty() && (bytes.front() & 0x80) != 0) {
        bytes.insert(bytes.begin(), 0);  // the DER sign byte, as the serial is stored
    }
    return HexOf(bytes);
}

// Writes two uppercase digits per byte with no separators. For example, {0x0A, 0xFF} gives "0AFF".
std::string HexOf(const std::vector<uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (uint8_t byte : bytes) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0xF]);
    }
    return text;
}

// Writes <machineRoot>/trust/roots/<name>.pem and replaces any file of that name.
void TrustRoot(const std::string& machineRoot, const std::string& name, const Credential& root) {
    const std::filesystem::path folder = std::filesystem::path(machineRoot) / "trust" / "roots";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / (name + ".pem"), std::ios::binary) << root.certificatePem;
}

// argv[0] must be a path, since posix_spawn does not search PATH. The result is the child's exit
// code. It is -1 for an empty argv, a failed spawn or wait, or a child ended by a signal.
int RunProgram(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    // The size is below 2 only when argv was empty, leaving just the terminating null.
    if (args.size() < 2 ||
        posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace zeltrust::testing
