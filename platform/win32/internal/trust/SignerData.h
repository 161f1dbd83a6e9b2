// Signer information of a signed message, and its layout in the caller's buffer as
// CryptMsgGetParam and CryptDecodeObject give it (one block: the structure, then what its
// pointers point to).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "trust/OpenSsl.h"
#include "wincrypt.h"

namespace win32::trust {

struct AttributeData {
    std::string oid;
    std::vector<std::vector<uint8_t>> values;  // each the DER of one value
};

struct SignerData {
    DWORD version = 1;
    std::vector<uint8_t> issuer;  // DER name
    std::vector<uint8_t> serial;  // least significant byte first, as Windows keeps it
    std::string hashOid;
    std::vector<uint8_t> hashParameters;
    std::string encryptionOid;
    std::vector<uint8_t> encryptionParameters;
    std::vector<uint8_t> encryptedHash;
    std::vector<AttributeData> authAttributes;
    std::vector<AttributeData> unauthAttributes;
};

WIN32_INTERNAL SignerData SignerDataFromCms(CMS_SignerInfo* signer);
// A DER SignerInfo (a PKCS #9 countersignature); nothing when it does not decode.
WIN32_INTERNAL std::optional<SignerData> SignerDataFromDer(const uint8_t* der, size_t size);

WIN32_INTERNAL std::vector<uint8_t> SerialLittleEndian(const ASN1_INTEGER* serial);
WIN32_INTERNAL std::vector<uint8_t> NameDer(const X509_NAME* name);
WIN32_INTERNAL std::string ObjectIdText(const ASN1_OBJECT* object);

// Writes a CMSG_SIGNER_INFO (or CRYPT_ATTRIBUTES) with its data into `buffer` and returns the
// bytes it takes; with a null buffer only counts them.
[[nodiscard]] WIN32_INTERNAL DWORD LayoutSignerInfo(const SignerData& signer, BYTE* buffer);
[[nodiscard]] WIN32_INTERNAL DWORD LayoutAttributes(const std::vector<AttributeData>& attributes,
                                                    BYTE* buffer);

// The two-call buffer protocol: with a null pvData the size only; a buffer too small gets the
// size and ERROR_MORE_DATA.
template <typename Layout>
BOOL ReturnLaidOut(void* pvData, DWORD* pcbData, Layout&& layout);

}  // namespace win32::trust

#include "errhandlingapi.h"

namespace win32::trust {

template <typename Layout>
BOOL ReturnLaidOut(void* pvData, DWORD* pcbData, Layout&& layout) {
    const DWORD size = layout(nullptr);
    if (pvData == nullptr) {
        *pcbData = size;
        return TRUE;
    }
    if (*pcbData < size) {
        *pcbData = size;
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    layout(static_cast<BYTE*>(pvData));
    *pcbData = size;
    return TRUE;
}

}  // namespace win32::trust
