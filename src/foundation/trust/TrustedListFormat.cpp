/*
 * Turns the 8-bit text of a trusted list into signer lists in two steps. ParseTrustedList splits
 * the lines into named sections, and BuildSignerLists reads the VER, ORG, SER and SHA sections of
 * that table into a SignerLists. Lines that start with a comment marker are skipped by the first
 * step and reach neither. Either step returns nothing to reject the whole file.
 */
#include "foundation/trust/TrustedListFormat.h"

#include <cstdint>

#include "foundation/text/HexDigit.h"

namespace Ambertide::trust {
namespace {

// Strips only spaces and tabs; the caller removes a trailing '\r' before this.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// Each byte is one character.
std::u16string Widen(std::string_view text) {
    // Maps each byte to the code unit of the same value, so bytes 0x80 to 0xFF become the Latin-1
    // characters of those values, with no UTF-8 decoding.
    std::u16string wide;
    for (unsigned char c : text) {
        wide.push_back(static_cast<char16_t>(c));
    }
    return wide;
}

}  // namespace

std::optional<SectionTable> ParseTrustedList(std::string_view text) {
    SectionTable table;
    std::u16string currentName;
    bool inSection = false;
    // Lines before the first header are dropped, because inSection is still false.
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = end == std::string_view::npos ? text : text.substr(0, end);
        // Consumes the line and its '\n'; the last line needs no newline.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        line = Trim(line);
        // Comment lines are recognised one at a time by their first two characters after trimming;
        // no state carries from one line to the next.
        if (line.empty() || line.substr(0, 2) == "/*" || line.substr(0, 2) == "//" ||
            line.substr(0, 2) == "*/") {
            continue;
        }
        // A header needs '[' first and ']' last after trimming: "[ ORG ]" names ORG, while "[]" or
        // "[  ]" rejects the whole file.
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            const std::string_view name = Trim(line.substr(1, line.size() - 2));
            if (name.empty()) {
                return std::nullopt;
            }
            currentName = Widen(name);
            table[currentName];  // a section without entries still exists
            inSection = true;
            continue;
        }
        if (inSection) {
            // Entries keep their trimmed text, widened byte by byte like the names.
            table[currentName].push_back(Widen(line));
        }
    }
    return table;
}

// Example: the VER entry "12" gives 1*10+2 = 12. An entry of 11 digits is refused before the loop,
// and "4294967296" (ten digits) is refused by the range test.
std::optional<SignerLists> BuildSignerLists(const SectionTable& table) {
    const auto version = table.find(u"VER");
    // The ten-digit cap keeps the 64-bit accumulator far from overflow, since at most 9999999999
    // can build up.
    if (version == table.end() || version->second.size() != 1 || version->second[0].empty() ||
        version->second[0].size() > 10) {
        return std::nullopt;
    }
    uint64_t number = 0;
    for (char16_t c : version->second[0]) {
        if (c < u'0' || c > u'9') {
            return std::nullopt;
        }
        number = number * 10 + static_cast<uint64_t>(c - u'0');
    }
    if (number > 0xFFFFFFFFu) {
        return std::nullopt;
    }
    SignerLists lists;
    lists.version = static_cast<DWORD>(number);
    // A present ORG section sets organisations even when it has no entries; CompletedBy in the
    // validator treats that like an absent one.
    if (const auto org = table.find(u"ORG"); org != table.end()) {
        lists.organisations = org->second;
    }
    if (const auto ser = table.find(u"SER"); ser != table.end()) {
        lists.refusedSerials = ser->second;
    }
    // Each SHA entry adds one digest, in order. Example: "0aFF" gives bytes 0x0A 0xFF, "abc" gives
    // an empty digest, and "zz" rejects the whole file.
    if (const auto sha = table.find(u"SHA"); sha != table.end()) {
        for (const auto& entry : sha->second) {
            std::vector<BYTE> digest;
            // Odd or empty: no digest (an empty entry matches no thumbprint).
            if (!entry.empty() && entry.size() % 2 == 0) {
                for (size_t i = 0; i < entry.size(); i += 2) {
                    const int high = Ambertide::text::HexDigitValue(entry[i]);
                    const int low = Ambertide::text::HexDigitValue(entry[i + 1]);
                    if (high < 0 || low < 0) {
                        return std::nullopt;
                    }
                    digest.push_back(static_cast<BYTE>(high * 16 + low));
                }
            }
            lists.rootDigests.push_back(std::move(digest));
        }
    }
    return lists;
}

}  // namespace Ambertide::trust
