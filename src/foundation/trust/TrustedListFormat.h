// The text of "trusted.js": sections of entries ([VER], [ORG], [SER], [SHA]) between comment
// lines and a signature block whose lines are comments too.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/trust/SignerLists.h"

namespace Ambertide::trust {

// Section name → its entries in file order (a section named twice collects both).
using SectionTable = std::map<std::u16string, std::vector<std::u16string>>;

// Parses the file's 8-bit text; nothing when a header has an empty name.
std::optional<SectionTable> ParseTrustedList(std::string_view text);

// The lists of a parsed file; nothing unless [VER] has exactly one entry that is a decimal
// number (and every [SHA] entry that gives a digest is hexadecimal).
std::optional<SignerLists> BuildSignerLists(const SectionTable& table);

}  // namespace Ambertide::trust
