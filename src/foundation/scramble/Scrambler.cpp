/*
 * Implements the scrambler. LoadKeyText fetches a key text from the machine, Schedule builds an
 * RC4 state from it, and Next draws one keystream byte per call. Scramble and Descramble mix every
 * byte with keystream bytes and with a feedback byte that follows the plain bytes. A value is
 * therefore recovered only by a freshly keyed object with the same key and passes, fed the same
 * bytes in the same order.
 */
#include "foundation/scramble/Scrambler.h"

#include <utility>
#include <vector>

#include <zelmachine.h>

#include "foundation/logging/DiagnosticsSink.h"

namespace Ambertide::scramble {

std::optional<std::string> LoadKeyText(KeyKind kind, DWORD* error) {
    char buffer[ZEL_SCRAMBLER_KEY_LENGTH];
    // Goes in as the buffer's capacity; the returned string is built from the size the call leaves
    // here.
    DWORD size = sizeof buffer;
    DWORD result = ZelGetScramblerKey(static_cast<DWORD>(kind), buffer, &size);
    if (error != nullptr) {
        *error = result;
    }
    if (result != ERROR_SUCCESS) {
        ZEL_FOUNDATION_LOG(Ambertide::SystemLogError, u"Ambertide::scramble::LoadKeyText",
                           u"Failed to read the scrambler key %lu of this machine, error %lu",
                           static_cast<DWORD>(kind), result);
        return std::nullopt;
    }
    return std::string(buffer, size);
}

CScrambler::CScrambler(const BYTE* key, int keyLength, int passes) {
    passes_ = passes > 1 ? passes : 1;
    if (key != nullptr && keyLength > 0) {
        Schedule(key, static_cast<size_t>(keyLength));
    } else if (auto text = LoadKeyText(KeyKind::Default)) {
        Schedule(reinterpret_cast<const BYTE*>(text->data()), text->size());
    } else {
        // The object stays unkeyed: feedback_ stays 0, and every Scramble and Descramble call
        // fails.
        return;
    }
    // The first keystream byte seeds the feedback, before any data byte is processed.
    feedback_ = Next();
}

CScrambler CScrambler::ForKey(KeyKind kind, int passes) {
    auto text = LoadKeyText(kind);
    if (!text) {
        return Unkeyed();
    }
    return CScrambler(reinterpret_cast<const BYTE*>(text->data()), static_cast<int>(text->size()),
                      passes);
}

void CScrambler::Schedule(const BYTE* key, size_t length) {
    for (int k = 0; k < 256; ++k) {
        s_[k] = static_cast<BYTE>(k);
    }
    BYTE j = 0;
    for (int k = 0; k < 256; ++k) {
        // Key bytes repeat cyclically: with a 38-byte key, step k uses byte k % 38.
        j = static_cast<BYTE>(j + key[static_cast<size_t>(k) % length] + s_[k]);
        std::swap(s_[k], s_[j]);
    }
    i_ = 0;
    j_ = 0;
    keyed_ = true;
}

BYTE CScrambler::Next() {
    i_ = static_cast<BYTE>(i_ + 1);
    BYTE a = s_[i_];
    j_ = static_cast<BYTE>(j_ + a);
    BYTE b = s_[j_];
    std::swap(s_[i_], s_[j_]);
    return s_[static_cast<BYTE>(a + b)];
}

bool CScrambler::Scramble(const BYTE* input, BYTE* output, size_t length) {
    if (input == nullptr || output == nullptr || length == 0 || !keyed_) {
        return false;
    }
    for (size_t n = 0; n < length; ++n) {
        // The plain byte enters the feedback before it is used, so each output byte depends on all
        // earlier plain bytes.
        feedback_ ^= input[n];
        BYTE k1 = Next();
        BYTE k2 = Next();
        BYTE c = static_cast<BYTE>(k2 + (k1 ^ feedback_));
        // Each further pass draws two more keystream bytes, so passes 3 use six per byte.
        for (int r = 1; r < passes_; ++r) {
            BYTE d = Next();
            BYTE e = Next();
            c = static_cast<BYTE>((c ^ d) + e);
        }
        output[n] = c;
    }
    return true;
}

bool CScrambler::Descramble(const BYTE* input, BYTE* output, size_t length) {
    if (input == nullptr || output == nullptr || length == 0 || !keyed_) {
        return false;
    }
    std::vector<BYTE> a(static_cast<size_t>(passes_));
    std::vector<BYTE> b(static_cast<size_t>(passes_));
    for (size_t n = 0; n < length; ++n) {
        // Draws this byte's keystream in the same order Scramble drew it, then undoes the passes
        // from the last one back.
        for (int r = 0; r < passes_; ++r) {
            a[static_cast<size_t>(r)] = Next();
            b[static_cast<size_t>(r)] = Next();
        }
        BYTE c = input[n];
        for (int r = passes_ - 1; r >= 1; --r) {
            c = static_cast<BYTE>(static_cast<BYTE>(c - b[static_cast<size_t>(r)]) ^
                                  a[static_cast<size_t>(r)]);
        }
        // Solves c = b[0] + (a[0] ^ feedback ^ p) for p, using the feedback from before this byte.
        BYTE p = static_cast<BYTE>(a[0] ^ feedback_ ^ static_cast<BYTE>(c - b[0]));
        feedback_ ^= p;
        output[n] = p;
    }
    return true;
}

}  // namespace Ambertide::scramble
