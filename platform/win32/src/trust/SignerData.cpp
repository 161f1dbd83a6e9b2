/*
 * Converts a signer from OpenSSL, either a CMS_SignerInfo or a DER PKCS#7 SignerInfo, into a
 * SignerData of OID strings and byte vectors. It then lays that out as Windows structures in a
 * caller's buffer. Layout goes through Arena, which places each structure and the bytes it points
 * to one after another. With a null buffer, Arena only adds up the size, so a caller first asks
 * for the size and then fills a buffer at least that large. Serial numbers are kept in the byte
 * order and with the sign byte that Windows uses. Each entry point clears OpenSSL's error queue
 * before returning.
 */
#include "trust/SignerData.h"

#include <openssl/err.h>
#include <openssl/objects.h>

#include <algorithm>
#include <cstring>

namespace win32::trust {
namespace {

// The DER of an OpenSSL object, by its i2d function (empty when it cannot be encoded).
template <typename T, typename Encode>
std::vector<uint8_t> Encoded(const T* object, Encode encode) {
    // Two-pass i2d: the first call measures, the second writes. A null object or a failed measure
    // gives an empty vector.
    std::vector<uint8_t> der;
    const int size = object != nullptr ? encode(object, nullptr) : 0;
    if (size > 0) {
        der.resize(static_cast<size_t>(size));
        unsigned char* p = der.data();
        encode(object, &p);
    }
    return der;
}

std::vector<uint8_t> DerOf(const ASN1_TYPE* value) {
    return Encoded(value, i2d_ASN1_TYPE);
}

// Each value is kept as the DER of its ASN1_TYPE, in the attribute's order.
AttributeData AttributeFrom(X509_ATTRIBUTE* attribute) {
    AttributeData data;
    data.oid = ObjectIdText(X509_ATTRIBUTE_get0_object(attribute));
    for (int i = 0; i < X509_ATTRIBUTE_count(attribute); ++i) {
        data.values.push_back(DerOf(X509_ATTRIBUTE_get0_type(attribute, i)));
    }
    return data;
}

std::vector<AttributeData> AttributesFrom(const STACK_OF(X509_ATTRIBUTE) * attributes) {
    std::vector<AttributeData> list;
    for (int i = 0; i < sk_X509_ATTRIBUTE_num(attributes); ++i) {
        list.push_back(AttributeFrom(sk_X509_ATTRIBUTE_value(attributes, i)));
    }
    return list;
}

// Outputs are left untouched for a null algorithm, and the parameters are left untouched when the
// algorithm has none.
void AlgorithmFrom(const X509_ALGOR* algorithm, std::string* oid, std::vector<uint8_t>* params) {
    if (algorithm == nullptr) {
        return;
    }
    const ASN1_OBJECT* object = nullptr;
    int type = 0;
    const void* value = nullptr;
    X509_ALGOR_get0(&object, &type, &value, algorithm);
    *oid = ObjectIdText(object);
    if (algorithm->parameter != nullptr) {
        *params = DerOf(algorithm->parameter);
    }
}

// Bump allocation inside the caller's buffer; without a buffer it only counts.
class Arena {
public:
    explicit Arena(BYTE* base) : base_(base) {}

    template <typename T>
    T* Alloc(size_t count) {
        // Rounds the offset up to T's alignment, so for example 5 becomes 8 for an 8-aligned type.
        // Offsets are relative to base_, so results are aligned only if the buffer itself is.
        used_ = (used_ + alignof(T) - 1) / alignof(T) * alignof(T);
        // Returns null when counting or when count is 0, but used_ still advances. That keeps the
        // counting and filling passes at the same total and offsets, provided both make the same
        // calls in the same order.
        T* at = base_ != nullptr && count > 0 ? reinterpret_cast<T*>(base_ + used_) : nullptr;
        if (at != nullptr) {
            std::memset(static_cast<void*>(at), 0, sizeof(T) * count);
        }
        used_ += sizeof(T) * count;
        return at;
    }

    // Copies the bytes and points the blob at the copy. Without a buffer the blob gets a null
    // pointer and only the size counts. A null `blob` reserves space without recording it.
    void Blob(CRYPT_DATA_BLOB* blob, const std::vector<uint8_t>& bytes) {
        BYTE* at = Alloc<BYTE>(bytes.size());
        if (at != nullptr) {
            std::memcpy(at, bytes.data(), bytes.size());
        }
        if (blob != nullptr) {
            blob->cbData = static_cast<DWORD>(bytes.size());
            blob->pbData = at;
        }
    }

    // Reserves the text plus its NUL, so the returned string is terminated.
    LPSTR Text(const std::string& text) {
        char* at = Alloc<char>(text.size() + 1);
        if (at != nullptr) {
            std::memcpy(at, text.c_str(), text.size() + 1);
        }
        return at;
    }

    void Algorithm(CRYPT_ALGORITHM_IDENTIFIER* out, const std::string& oid,
                   const std::vector<uint8_t>& params) {
        LPSTR text = Text(oid);
        if (out != nullptr) {
            out->pszObjId = text;
        }
        Blob(out != nullptr ? &out->Parameters : nullptr, params);
    }

    // Reserves the attribute array first, then for each attribute its OID text, its value array
    // and its value bytes. The filling pass must repeat this exact order.
    void Attributes(CRYPT_ATTRIBUTES* out, const std::vector<AttributeData>& attributes) {
        CRYPT_ATTRIBUTE* list = Alloc<CRYPT_ATTRIBUTE>(attributes.size());
        if (out != nullptr) {
            out->cAttr = static_cast<DWORD>(attributes.size());
            out->rgAttr = list;
        }
        for (size_t i = 0; i < attributes.size(); ++i) {
            CRYPT_ATTRIBUTE* attribute = list != nullptr ? &list[i] : nullptr;
            LPSTR oid = Text(attributes[i].oid);
            CRYPT_ATTR_BLOB* values = Alloc<CRYPT_ATTR_BLOB>(attributes[i].values.size());
            if (attribute != nullptr) {
                attribute->pszObjId = oid;
                attribute->cValue = static_cast<DWORD>(attributes[i].values.size());
                attribute->rgValue = values;
            }
            for (size_t j = 0; j < attributes[i].values.size(); ++j) {
                Blob(values != nullptr ? &values[j] : nullptr, attributes[i].values[j]);
            }
        }
    }

    DWORD used() const { return static_cast<DWORD>(used_); }

private:
    BYTE* base_;
    size_t used_ = 0;
};

}  // namespace

// Gives the dotted numeric form, since the last argument of 1 forbids names. OBJ_obj2txt reports
// the full length even when it had to cut the text, so a length of 128 or more, or a failure,
// gives an empty string.
std::string ObjectIdText(const ASN1_OBJECT* object) {
    char text[128];
    const int n = object != nullptr ? OBJ_obj2txt(text, sizeof(text), object, 1) : 0;
    return n > 0 && static_cast<size_t>(n) < sizeof(text)
               ? std::string(text, static_cast<size_t>(n))
               : std::string();
}

// For example, serial 0x80 encodes as 02 02 00 80. Its content 00 80 reversed is 80 00, with the
// sign byte kept last. An encoding of 2 bytes or fewer has no content octets, so the result is
// empty.
std::vector<uint8_t> SerialLittleEndian(const ASN1_INTEGER* serial) {
    // The content octets of the DER integer (with its sign byte, as Windows keeps them).
    std::vector<uint8_t> der;
    const int size = serial != nullptr ? i2d_ASN1_INTEGER(serial, nullptr) : 0;
    if (size <= 2) {
        return der;
    }
    der.resize(static_cast<size_t>(size));
    unsigned char* p = der.data();
    i2d_ASN1_INTEGER(serial, &p);
    const unsigned char* content = der.data();
    long length = 0;
    int tag = 0;
    int cls = 0;
    // ASN1_get_object sets bit 0x80 of its result on a parse error.
    if (ASN1_get_object(&content, &length, &tag, &cls, size) & 0x80) {
        ERR_clear_error();
        return {};
    }
    std::vector<uint8_t> bytes(content, content + length);
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

std::vector<uint8_t> NameDer(const X509_NAME* name) {
    return Encoded(name, i2d_X509_NAME);
}

SignerData SignerDataFromCms(CMS_SignerInfo* signer) {
    SignerData data;
    ASN1_OCTET_STRING* keyId = nullptr;
    X509_NAME* issuer = nullptr;
    ASN1_INTEGER* serial = nullptr;
    if (CMS_SignerInfo_get0_signer_id(signer, &keyId, &issuer, &serial) == 1) {
        // Version 3 marks a signer named by subject key identifier. Issuer and serial are then
        // null, so they come out empty.
        data.version = keyId != nullptr ? 3 : 1;
        data.issuer = NameDer(issuer);
        data.serial = SerialLittleEndian(serial);
    }
    X509_ALGOR* digest = nullptr;
    X509_ALGOR* signature = nullptr;
    // The null outputs skip the signer's key and certificate, which are not needed here.
    CMS_SignerInfo_get0_algs(signer, nullptr, nullptr, &digest, &signature);
    AlgorithmFrom(digest, &data.hashOid, &data.hashParameters);
    AlgorithmFrom(signature, &data.encryptionOid, &data.encryptionParameters);
    if (const ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(signer)) {
        const uint8_t* bytes = ASN1_STRING_get0_data(value);
        data.encryptedHash.assign(bytes, bytes + ASN1_STRING_length(value));
    }
    for (int i = 0; i < CMS_signed_get_attr_count(signer); ++i) {
        data.authAttributes.push_back(AttributeFrom(CMS_signed_get_attr(signer, i)));
    }
    for (int i = 0; i < CMS_unsigned_get_attr_count(signer); ++i) {
        data.unauthAttributes.push_back(AttributeFrom(CMS_unsigned_get_attr(signer, i)));
    }
    ERR_clear_error();
    return data;
}

// Only the issuer-and-serial form is accepted. Unparsable DER, or a signer without that form,
// gives nullopt.
std::optional<SignerData> SignerDataFromDer(const uint8_t* der, size_t size) {
    const unsigned char* p = der;
    Pkcs7SignerInfoPtr info(d2i_PKCS7_SIGNER_INFO(nullptr, &p, static_cast<long>(size)));
    if (!info || info->issuer_and_serial == nullptr) {
        ERR_clear_error();
        return std::nullopt;
    }
    SignerData data;
    data.version = static_cast<DWORD>(ASN1_INTEGER_get(info->version));
    data.issuer = NameDer(info->issuer_and_serial->issuer);
    data.serial = SerialLittleEndian(info->issuer_and_serial->serial);
    AlgorithmFrom(info->digest_alg, &data.hashOid, &data.hashParameters);
    AlgorithmFrom(info->digest_enc_alg, &data.encryptionOid, &data.encryptionParameters);
    if (info->enc_digest != nullptr) {
        const uint8_t* bytes = ASN1_STRING_get0_data(info->enc_digest);
        data.encryptedHash.assign(bytes, bytes + ASN1_STRING_length(info->enc_digest));
    }
    data.authAttributes = AttributesFrom(info->auth_attr);
    data.unauthAttributes = AttributesFrom(info->unauth_attr);
    ERR_clear_error();
    return data;
}

// Places the CMSG_SIGNER_INFO at the buffer's start, followed by everything it points to. Returns
// the bytes used, which with a null buffer is the size the caller must provide.
DWORD LayoutSignerInfo(const SignerData& signer, BYTE* buffer) {
    Arena arena(buffer);
    CMSG_SIGNER_INFO* info = arena.Alloc<CMSG_SIGNER_INFO>(1);
    if (info != nullptr) {
        info->dwVersion = signer.version;
    }
    arena.Blob(info != nullptr ? &info->Issuer : nullptr, signer.issuer);
    arena.Blob(info != nullptr ? &info->SerialNumber : nullptr, signer.serial);
    arena.Algorithm(info != nullptr ? &info->HashAlgorithm : nullptr, signer.hashOid,
                    signer.hashParameters);
    arena.Algorithm(info != nullptr ? &info->HashEncryptionAlgorithm : nullptr,
                    signer.encryptionOid, signer.encryptionParameters);
    arena.Blob(info != nullptr ? &info->EncryptedHash : nullptr, signer.encryptedHash);
    arena.Attributes(info != nullptr ? &info->AuthAttrs : nullptr, signer.authAttributes);
    arena.Attributes(info != nullptr ? &info->UnauthAttrs : nullptr, signer.unauthAttributes);
    return arena.used();
}

// Places a CRYPT_ATTRIBUTES header first, then its attribute array and data. A null buffer only
// measures.
DWORD LayoutAttributes(const std::vector<AttributeData>& attributes, BYTE* buffer) {
    Arena arena(buffer);
    arena.Attributes(arena.Alloc<CRYPT_ATTRIBUTES>(1), attributes);
    return arena.used();
}

}  // namespace win32::trust
