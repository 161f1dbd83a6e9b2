// MD5 (RFC 1321), the digest of the scrambled registry values and INI entries.
#pragma once

#include <cstddef>

#include <windows.h>

namespace Ambertide::scramble {

constexpr size_t kMD5Size = 16;

// Writes the 16-byte digest of `data`. False for null pointers, a zero length or an output
// size other than 16.
bool ComputeMD5(const BYTE* data, size_t length, BYTE* digest, size_t digestSize);

// True when the digest of `data` equals `expected`; false also for the bad arguments above.
bool VerifyMD5(const BYTE* data, size_t length, const BYTE* expected, size_t expectedSize);

}  // namespace Ambertide::scramble
