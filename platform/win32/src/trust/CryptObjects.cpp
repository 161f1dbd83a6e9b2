/*
 * Builds the objects behind CryptoAPI handles and finds them again from a handle. NewCertObject
 * copies a certificate's DER, serial, names and key bytes into vectors the object owns, then
 * points the CERT_CONTEXT and CERT_INFO fields at those vectors, so the context's pointers stay
 * valid exactly as long as the object. Certificate contexts and stores are reference counted, and
 * releasing a context's last reference also gives back the reference it held on its store. The
 * handle lookups cast the handle, then accept it only if it is non-null and carries the tag of the
 * expected kind.
 */
#include "trust/CryptObjects.h"

#include <openssl/err.h>

#include "trust/Chain.h"
#include "trust/SignerData.h"

namespace win32::trust {
namespace {

// Reads the time as UTC broken-down time and converts it with timegm, which takes the fields as
// UTC. A null or unparsable time gives a zeroed FILETIME, and the queued OpenSSL error is cleared
// so no later error check picks it up.
FILETIME FileTimeOf(const ASN1_TIME* time) {
    struct tm broken {};
    if (time == nullptr || ASN1_TIME_to_tm(time, &broken) != 1) {
        ERR_clear_error();
        return FILETIME{};
    }
    return FileTimeFromTime(::timegm(&broken));
}

// An empty vector gives a null pointer with size 0. The blob holds a raw pointer into the vector,
// so the vector must not be resized afterwards.
template <typename Blob>
void Point(Blob* blob, std::vector<uint8_t>& bytes) {
    blob->cbData = static_cast<DWORD>(bytes.size());
    blob->pbData = bytes.empty() ? nullptr : bytes.data();
}

}  // namespace

CertObject* NewCertObject(X509* cert, StoreObject* store) {
    auto* object = new CertObject();
    object->x509 = ShareX509(cert);
    // The first call, with a null output, only measures the encoding. The second call writes it
    // into the sized buffer. If the measure fails, der stays empty.
    const int size = i2d_X509(cert, nullptr);
    if (size > 0) {
        object->der.resize(static_cast<size_t>(size));
        unsigned char* p = object->der.data();
        i2d_X509(cert, &p);
    }
    object->serial = SerialLittleEndian(X509_get0_serialNumber(cert));
    object->issuer = NameDer(X509_get_issuer_name(cert));
    object->subject = NameDer(X509_get_subject_name(cert));
    object->signatureOid = ObjectIdText(X509_get0_tbs_sigalg(cert)->algorithm);
    if (X509_PUBKEY* key = X509_get_X509_PUBKEY(cert)) {
        ASN1_OBJECT* algorithm = nullptr;
        const unsigned char* bytes = nullptr;
        int length = 0;
        if (X509_PUBKEY_get0_param(&algorithm, &bytes, &length, nullptr, key) == 1) {
            object->publicKeyOid = ObjectIdText(algorithm);
            object->publicKey.assign(bytes, bytes + length);
        }
    }
    // Every pointer set below refers to a vector or string inside `object`.
    CERT_INFO& info = object->info;
    info.dwVersion = static_cast<DWORD>(X509_get_version(cert));
    Point(&info.SerialNumber, object->serial);
    info.SignatureAlgorithm.pszObjId = object->signatureOid.data();
    Point(&info.Issuer, object->issuer);
    info.NotBefore = FileTimeOf(X509_get0_notBefore(cert));
    info.NotAfter = FileTimeOf(X509_get0_notAfter(cert));
    Point(&info.Subject, object->subject);
    info.SubjectPublicKeyInfo.Algorithm.pszObjId = object->publicKeyOid.data();
    Point(&info.SubjectPublicKeyInfo.PublicKey, object->publicKey);

    object->dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    object->pbCertEncoded = object->der.data();
    object->cbCertEncoded = static_cast<DWORD>(object->der.size());
    object->pCertInfo = &object->info;
    // The context takes its own reference on the store. ReleaseCertObject gives it back once the
    // context's last reference goes.
    if (store != nullptr) {
        store->references.fetch_add(1);
        object->store = store;
    }
    object->hCertStore = store;
    // Clears any errors the OpenSSL calls above queued, for instance from a key that could not be
    // read, so a later error check does not see them.
    ERR_clear_error();
    return object;
}

void ReleaseCertObject(CertObject* cert) {
    // fetch_sub returns the count before the decrement, so 1 means this call dropped the last
    // reference. The store pointer is read before the delete because it is gone afterwards.
    if (cert != nullptr && cert->references.fetch_sub(1) == 1) {
        StoreObject* store = cert->store;
        cert->tag = 0;
        delete cert;
        ReleaseStore(store);
    }
}

void ReleaseStore(StoreObject* store) {
    if (store != nullptr && store->references.fetch_sub(1) == 1) {
        store->tag = 0;
        delete store;
    }
}

StoreObject* StoreFromHandle(HCERTSTORE handle) {
    auto* store = static_cast<StoreObject*>(handle);
    return store != nullptr && store->tag == StoreObject::kTag ? store : nullptr;
}

CertObject* CertFromContext(PCCERT_CONTEXT context) {
    auto* cert = static_cast<CertObject*>(const_cast<CERT_CONTEXT*>(context));
    return cert != nullptr && cert->tag == CertObject::kTag ? cert : nullptr;
}

MsgObject* MsgFromHandle(HCRYPTMSG handle) {
    auto* msg = static_cast<MsgObject*>(handle);
    return msg != nullptr && msg->tag == MsgObject::kTag ? msg : nullptr;
}

ChainObject* ChainFromContext(PCCERT_CHAIN_CONTEXT context) {
    auto* chain = static_cast<ChainObject*>(const_cast<CERT_CHAIN_CONTEXT*>(context));
    return chain != nullptr && chain->tag == ChainObject::kTag ? chain : nullptr;
}

}  // namespace win32::trust
