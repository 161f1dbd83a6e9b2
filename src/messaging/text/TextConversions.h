// Text conversions of the messaging services between UTF-16 and UTF-8, and the hexadecimal
// text of a status code.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <windows.h>

namespace Messaging::Utilities {

// UTF-16 to UTF-8 and back. Characters outside the basic plane travel as surrogate pairs. Text
// that cannot be converted (an unpaired surrogate; malformed UTF-8, an encoded surrogate or a
// value past U+10FFFF) gives empty text and one exception report (error id "12000008").
std::string convertFromWide(const std::u16string& text);
std::u16string convertToWide(const std::string& text);

// A new map with every key and value converted by convertFromWide.
std::unordered_map<std::string, std::string> ConvertMapToUtf8(
    const std::unordered_map<std::u16string, std::u16string>& map);

// Most texts JoinUtf8ToWide joins.
inline constexpr size_t kMaxJoinedTexts = 524288;

// Appends each text, converted by convertToWide, to what `joined` holds, in order: 2001. An
// empty list empties `joined` (2001); more than kMaxJoinedTexts texts give 3201 and leave it as
// it was.
DWORD JoinUtf8ToWide(const std::vector<std::string>& texts, std::u16string& joined);

// Lower-case hexadecimal digits without prefix or leading zeros; a negative value gives the
// eight digits of its two's complement.
std::u16string ToHexString(int32_t value);

}  // namespace Messaging::Utilities
