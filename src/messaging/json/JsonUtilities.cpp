/*
 * Splits text at a delimiter and reads a one-level object of quoted text into a map by plain
 * string cuts. ParsePlaneJsonToMap strips the outer characters, splits the rest into pieces with
 * Split, and cleans each key and value with removeQuotes and trimming.
 */
#include "messaging/json/JsonUtilities.h"

#include <algorithm>

#include "diagnostics/ETWLogging.h"
#include "messaging/text/TextHelpers.h"

namespace Messaging::JsonUtilities {

std::vector<std::u16string> Split(const std::u16string& text, char16_t delimiter, bool dropEmpty) {
    std::vector<std::u16string> pieces;
    if (text.empty()) {
        return pieces;
    }
    size_t start = 0;
    while (true) {
        const size_t end = text.find(delimiter, start);
        const size_t stop = end == std::u16string::npos ? text.size() : end;
        // With dropEmpty off, "a,,b" at ',' gives "a", "", "b", and "a," gives "a", ""; with it
        // on, both give only the non-empty pieces.
        if (!dropEmpty || stop > start) {
            pieces.push_back(text.substr(start, stop - start));
        }
        if (end == std::u16string::npos) {
            return pieces;
        }
        start = end + 1;
    }
}

void removeQuotes(std::u16string& text) {
    std::erase(text, u'"');
}

bool ParsePlaneJsonToMap(const std::u16string& text,
                         std::map<std::u16string, std::u16string>& map) {
    // The outer characters are cut without checking that they are braces; e.g. {"k": "v"} gives
    // the one piece "k": "v", then key k and value v.
    const std::u16string inner =
        text.size() < 2 ? std::u16string() : text.substr(1, text.size() - 2);
    const std::vector<std::u16string> pieces = Split(inner, u',', true);
    if (pieces.empty()) {
        ZEL_LOG(ETWLogging::LevelNormal, u"Messaging::JsonUtilities::ParsePlaneJsonToMap",
                u"Empty json, returning.");
        return false;
    }
    for (const std::u16string& piece : pieces) {
        std::vector<std::u16string> parts = Split(piece, u':', true);
        if (parts.size() < 2) {
            continue;  // the format has no way to say what a piece without a pair means
        }
        std::u16string& key = parts[0];
        std::u16string& value = parts[1];
        removeQuotes(key);
        removeQuotes(value);
        map[Messaging::text::TrimWhitespace(key)] = Messaging::text::TrimWhitespace(value);
    }
    return true;
}

}  // namespace Messaging::JsonUtilities
