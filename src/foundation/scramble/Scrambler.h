// The system's scrambler: an RC4 keystream with plaintext feedback, keyed with a 38-character
// key text, shared by the scrambled registry values and the scrambled INI entries. One object
// serves one value: build it afresh for each value written or read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <windows.h>

namespace Ambertide::scramble {

// The machine's key texts (settings of the emulated machine, see ZelGetScramblerKey); the
// automation key is that of the values outside test tools write for the retail check.
enum class KeyKind : DWORD { RegistryValue = 1, IniValue = 2, Default = 3, Automation = 4 };

// The key text, or nothing (with the Win32 error in `error`) when the machine's settings cannot
// be read by this process.
std::optional<std::string> LoadKeyText(KeyKind kind, DWORD* error = nullptr);

class CScrambler {
public:
    // `passes` below 1 counts as 1. A null key or a length of 0 or less selects the default key
    // text; when that cannot be loaded the scrambler is unkeyed and every operation fails.
    CScrambler(const BYTE* key, int keyLength, int passes);

    // A scrambler without a key, for a caller whose key text could not be loaded.
    static CScrambler Unkeyed() { return CScrambler(); }

    // A scrambler keyed with one of the machine's key texts; unkeyed when it cannot be read.
    static CScrambler ForKey(KeyKind kind, int passes = 1);

    bool IsKeyed() const { return keyed_; }

    // False for null pointers, a zero length or an unkeyed scrambler.
    bool Scramble(const BYTE* input, BYTE* output, size_t length);
    bool Descramble(const BYTE* input, BYTE* output, size_t length);

private:
    CScrambler() = default;
    void Schedule(const BYTE* key, size_t length);
    BYTE Next();

    BYTE s_[256] = {};
    BYTE i_ = 0;
    BYTE j_ = 0;
    bool keyed_ = false;
    int passes_ = 1;
    BYTE feedback_ = 0;
};

}  // namespace Ambertide::scramble
