#include "webservice/simulator/TestPki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>

namespace sim::webservice {

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

KeyPtr NewKey() {
    return KeyPtr(EVP_EC_gen("P-256"), &EVP_PKEY_free);
}

bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) {
        return false;
    }
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

CertPtr NewCert(EVP_PKEY* key, const std::string& commonName, long serial) {
    CertPtr cert(X509_new(), &X509_free);
    if (!cert) {
        return cert;
    }
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    return cert;
}

bool WriteCert(const std::string& path, X509* cert) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        return false;
    }
    const bool ok = PEM_write_X509(f, cert) == 1;
    return std::fclose(f) == 0 && ok;
}

bool WriteKey(const std::string& path, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        return false;
    }
    ::chmod(path.c_str(), 0600);
    const bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    return std::fclose(f) == 0 && ok;
}

}  // namespace

std::optional<PkiFiles> MakeTestPki(const std::string& folder,
                                    const std::vector<std::string>& hostNames,
                                    const std::string& caName) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        return std::nullopt;
    }
    KeyPtr caKey = NewKey();
    KeyPtr serverKey = NewKey();
    if (!caKey || !serverKey) {
        return std::nullopt;
    }
    CertPtr ca = NewCert(caKey.get(), caName, 1);
    if (!ca) {
        return std::nullopt;
    }
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    if (!AddExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
        !AddExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
        !AddExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
        X509_sign(ca.get(), caKey.get(), EVP_sha256()) == 0) {
        return std::nullopt;
    }

    const std::string commonName = hostNames.empty() ? "localhost" : hostNames.front();
    CertPtr server = NewCert(serverKey.get(), commonName, 2);
    if (!server) {
        return std::nullopt;
    }
    X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
    std::string altNames = "IP:127.0.0.1";
    for (const auto& host : hostNames) {
        altNames += ",DNS:" + host;
    }
    if (!AddExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
        !AddExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature") ||
        !AddExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
        !AddExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid") ||
        !AddExtension(server.get(), ca.get(), NID_subject_alt_name, altNames) ||
        X509_sign(server.get(), caKey.get(), EVP_sha256()) == 0) {
        return std::nullopt;
    }

    PkiFiles files{folder + "/ca.pem", folder + "/server.pem", folder + "/server-key.pem"};
    if (!WriteCert(files.caCert, ca.get()) || !WriteCert(files.serverCert, server.get()) ||
        !WriteKey(files.serverKey, serverKey.get())) {
        return std::nullopt;
    }
    return files;
}

}  // namespace sim::webservice
