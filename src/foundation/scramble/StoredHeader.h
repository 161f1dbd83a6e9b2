// Pieces shared by the stored forms of scrambled values (registry blobs and INI entries): the
// "QNRG" magic and little-endian 32-bit fields.
#pragma once

#include <cstring>

#include <windows.h>

namespace Ambertide::scramble {

inline constexpr BYTE kStoredMagic[4] = {'Q', 'N', 'R', 'G'};

inline DWORD ReadDword(const BYTE* p) {
    DWORD v;
    std::memcpy(&v, p, 4);
    return v;
}

inline void WriteDword(BYTE* p, DWORD v) {
    std::memcpy(p, &v, 4);
}

}  // namespace Ambertide::scramble
