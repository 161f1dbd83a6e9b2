// Values in the system's scrambled registry form (the form the policy state and the logging
// switch are kept in), for `reg add /scrambled` and `reg query /v Name /scrambled`.
#pragma once

#include <string>

#include "RegData.h"
#include "RegKeys.h"
#include "foundation/scramble/Scrambler.h"

namespace regtool {

// Creates the key when missing and writes the value scrambled with the machine key text of kind.
LSTATUS WriteScrambled(const KeyPath& path, REGSAM view, const std::u16string& name,
                       const Data& data, Ambertide::scramble::KeyKind kind);
// Reads one scrambled value back as its type and plain bytes.
LSTATUS ReadScrambled(const KeyPath& path, REGSAM view, const std::u16string& name, Data& data,
                      Ambertide::scramble::KeyKind kind);

}  // namespace regtool
