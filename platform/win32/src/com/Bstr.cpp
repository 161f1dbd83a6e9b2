// BSTR allocation. A BSTR points at its first character; the 32-bit byte length sits in the
// four bytes before it and a NUL character follows the text. The block starts 8 bytes before
// the text, so the text is aligned as Windows aligns it on 64-bit machines.
#include "oleauto.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

constexpr size_t kHeaderBytes = 8;
constexpr size_t kLengthOffset = 4;

char* BlockOf(BSTR text) {
    return reinterpret_cast<char*>(text) - kHeaderBytes;
}

// Allocates a BSTR of byteLength bytes, copies source (when given) and zeroes the rest,
// terminating NUL included. Null when memory runs out or the length does not fit 32 bits.
BSTR AllocateBytes(const void* source, size_t byteLength) {
    if (byteLength > std::numeric_limits<UINT>::max() - kHeaderBytes - sizeof(OLECHAR) - 1) {
        return nullptr;
    }
    // Room for a NUL character even after an odd byte length.
    const size_t blockSize = kHeaderBytes + byteLength + sizeof(OLECHAR) + (byteLength & 1);
    auto* block = static_cast<char*>(std::calloc(1, blockSize));
    if (block == nullptr) {
        return nullptr;
    }
    const auto length = static_cast<UINT>(byteLength);
    std::memcpy(block + kLengthOffset, &length, sizeof(length));
    if (source != nullptr && byteLength > 0) {
        std::memcpy(block + kHeaderBytes, source, byteLength);
    }
    return reinterpret_cast<BSTR>(block + kHeaderBytes);
}

size_t TextLength(const OLECHAR* text) {
    size_t length = 0;
    while (text[length] != 0) {
        ++length;
    }
    return length;
}

}  // namespace

WINOLEAUTAPI_(BSTR) SysAllocString(const OLECHAR* psz) {
    if (psz == nullptr) {
        return nullptr;
    }
    return AllocateBytes(psz, TextLength(psz) * sizeof(OLECHAR));
}

WINOLEAUTAPI_(BSTR) SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
    return AllocateBytes(strIn, static_cast<size_t>(ui) * sizeof(OLECHAR));
}

WINOLEAUTAPI_(BSTR) SysAllocStringByteLen(LPCSTR psz, UINT len) {
    return AllocateBytes(psz, len);
}

WINOLEAUTAPI_(INT) SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len) {
    if (pbstr == nullptr) {
        return FALSE;
    }
    // A new block first: the source may be the old string itself.
    BSTR replacement = SysAllocStringLen(psz, len);
    if (replacement == nullptr) {
        return FALSE;
    }
    SysFreeString(*pbstr);
    *pbstr = replacement;
    return TRUE;
}

WINOLEAUTAPI_(INT) SysReAllocString(BSTR* pbstr, const OLECHAR* psz) {
    if (psz == nullptr) {
        return SysReAllocStringLen(pbstr, nullptr, 0);
    }
    const size_t length = TextLength(psz);
    if (length > std::numeric_limits<UINT>::max()) {
        return FALSE;
    }
    return SysReAllocStringLen(pbstr, psz, static_cast<UINT>(length));
}

WINOLEAUTAPI_(void) SysFreeString(BSTR bstrString) {
    if (bstrString != nullptr) {
        std::free(BlockOf(bstrString));
    }
}

WINOLEAUTAPI_(UINT) SysStringByteLen(BSTR bstr) {
    if (bstr == nullptr) {
        return 0;
    }
    UINT length = 0;
    std::memcpy(&length, BlockOf(bstr) + kLengthOffset, sizeof(length));
    return length;
}

WINOLEAUTAPI_(UINT) SysStringLen(BSTR pbstr) {
    return SysStringByteLen(pbstr) / sizeof(OLECHAR);
}
