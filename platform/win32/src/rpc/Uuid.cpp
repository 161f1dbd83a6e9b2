/*
 * Produces random UUIDs and converts them to text. UuidCreate fills all 16 bytes from getrandom
 * and then overwrites the version and variant bits. UuidToStringA returns a lowercase string in a
 * buffer from malloc. RpcStringFreeA releases that buffer with free and clears the caller's
 * pointer.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rpcdce.h"
#include "winerror.h"

WINBASEAPI RPC_STATUS WINAPI UuidCreate(UUID* Uuid) {
    if (Uuid == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    uint8_t bytes[16];
    size_t done = 0;
    // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
    // keeps asking for the rest and retries on EINTR. Any other error ends the call with
    // ERROR_GEN_FAILURE.
    while (done < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + done, sizeof bytes - done, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return ERROR_GEN_FAILURE;
        }
        done += static_cast<size_t>(n);
    }
    std::memcpy(Uuid, bytes, sizeof bytes);
    // The version and variant go into the fields, which the text form prints as numbers.
    Uuid->Data3 = static_cast<uint16_t>((Uuid->Data3 & 0x0FFF) | 0x4000);   // version 4
    Uuid->Data4[0] = static_cast<uint8_t>((Uuid->Data4[0] & 0x3F) | 0x80);  // RFC 4122 variant
    return RPC_S_OK;
}

WINBASEAPI RPC_STATUS WINAPI UuidToStringA(const UUID* Uuid, RPC_CSTR* StringUuid) {
    if (Uuid == nullptr || StringUuid == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    // 37 bytes holds 32 hex digits, 4 dashes and the terminator.
    auto* text = static_cast<char*>(std::malloc(37));
    if (text == nullptr) {
        return ERROR_OUTOFMEMORY;
    }
    // Data4[0..1] form the fourth group and Data4[2..7] the last group of 12 digits.
    std::snprintf(text, 37, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", Uuid->Data1,
                  Uuid->Data2, Uuid->Data3, Uuid->Data4[0], Uuid->Data4[1], Uuid->Data4[2],
                  Uuid->Data4[3], Uuid->Data4[4], Uuid->Data4[5], Uuid->Data4[6], Uuid->Data4[7]);
    *StringUuid = reinterpret_cast<RPC_CSTR>(text);
    return RPC_S_OK;
}

WINBASEAPI RPC_STATUS WINAPI RpcStringFreeA(RPC_CSTR* String) {
    if (String == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    std::free(*String);
    *String = nullptr;
    return RPC_S_OK;
}
