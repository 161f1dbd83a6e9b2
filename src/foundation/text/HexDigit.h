// One hexadecimal digit's value, for the readers of hex text (stored headers, digests): the
// machine's one hex-digit reader.
#pragma once

#include <zeltext.h>

namespace Ambertide::text {

// 0 to 15 for '0'-'9', 'a'-'f' and 'A'-'F'; -1 for any other character.
using zel::text::HexDigitValue;

}  // namespace Ambertide::text
