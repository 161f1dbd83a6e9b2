// Reading of flat JSON objects of text values without a JSON parser, for stored data whose
// format is known to be one level deep with no escapes (the cohort record).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace Messaging::JsonUtilities {

// Splits at every delimiter; the run after the last delimiter is the final piece. With
// dropEmpty set, empty pieces are left out. An empty text gives no pieces.
std::vector<std::u16string> Split(const std::u16string& text, char16_t delimiter, bool dropEmpty);

// Removes every quotation mark character.
void removeQuotes(std::u16string& text);

// Reads "{key: value, ...}" by dropping the first and last characters, splitting at "," and
// each piece at ":", removing quotation marks and trimming white space; sets map[key] = value.
// A piece that yields no key and value is skipped. Entries already in the map stay unless
// replaced. False, with a level-1 log line, when the text holds no pieces.
bool ParsePlaneJsonToMap(const std::u16string& text, std::map<std::u16string, std::u16string>& map);

}  // namespace Messaging::JsonUtilities
