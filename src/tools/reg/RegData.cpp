/*
 * Converts registry values between their raw bytes and three text forms. Command-line text is
 * turned into the stored bytes according to the value's type, a display form is produced for
 * queries, and export lines of the form name=data are both written and read back. Strings are held
 * as UTF-16 bytes with a NUL terminator, and DWORD and QWORD values as their in-memory bytes
 * copied with memcpy. ParseNumber underlies every number and hex parse, and Quote and Unquote are
 * inverses used for export names and strings.
 */
#include "RegData.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/text.h"
#include "winnt.h"

namespace regtool {

namespace {

// The table is searched in both directions. A type missing from it is shown by TypeName as
// REG_UNKNOWN(n), which TypeFromName does not accept back.
const struct {
    DWORD type;
    const char* name;
} kTypes[] = {
    {REG_NONE, "REG_NONE"},     {REG_SZ, "REG_SZ"},       {REG_EXPAND_SZ, "REG_EXPAND_SZ"},
    {REG_BINARY, "REG_BINARY"}, {REG_DWORD, "REG_DWORD"}, {REG_MULTI_SZ, "REG_MULTI_SZ"},
    {REG_QWORD, "REG_QWORD"},
};

// Accepts decimal digits, or hex digits after a 0x or 0X prefix; signs and blanks are refused, and
// empty text gives nullopt. A bare "0x" is too short to count as hex, so it is read as decimal and
// fails at the x.
std::optional<uint64_t> ParseNumber(const std::string& text, uint64_t max) {
    if (text.empty()) {
        return std::nullopt;
    }
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    uint64_t value = 0;
    for (size_t i = hex ? 2 : 0; i < text.size(); ++i) {
        int digit;
        char c = text[i];
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (hex && ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')) {
            digit = (c | 0x20) - 'a' + 10;
        } else {
            return std::nullopt;
        }
        uint64_t base = hex ? 16 : 10;
        // value*base+digit stays at or below max exactly when value <= (max-digit)/base, so
        // overflow is caught before it can happen. For example, with max 0xFF, value 0xF and digit
        // 0xF give 240/16 = 15, which still passes (255), but one more digit fails. Every caller
        // passes a max of at least 15, so max-digit cannot wrap.
        if (value > (max - static_cast<uint64_t>(digit)) / base) {
            return std::nullopt;
        }
        value = value * base + static_cast<uint64_t>(digit);
    }
    return value;
}

// With commas set, commas, blanks and tabs are dropped wherever they appear, and the remaining
// digits are then paired, so "a,bc,d" gives 0xab 0xcd. Without commas set, any separator fails as
// a non-hex digit. An odd digit count fails, and empty text gives zero bytes.
std::optional<std::vector<BYTE>> ParseHex(const std::string& text, bool commas) {
    std::vector<BYTE> out;
    std::string digits;
    for (char c : text) {
        if (commas && (c == ',' || c == ' ' || c == '\t')) {
            continue;
        }
        digits.push_back(c);
    }
    if (digits.size() % 2 != 0) {
        return std::nullopt;
    }
    for (size_t i = 0; i < digits.size(); i += 2) {
        auto byte = ParseNumber("0x" + digits.substr(i, 2), 0xFF);
        if (!byte) {
            return std::nullopt;
        }
        out.push_back(static_cast<BYTE>(*byte));
    }
    return out;
}

// The separator goes only between bytes. The four-char buffer holds two digits plus a NUL.
std::string Hex(const std::vector<BYTE>& bytes, const char* separator, bool upper) {
    std::string out;
    char buffer[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buffer, sizeof buffer, upper ? "%02X" : "%02x", bytes[i]);
        if (i > 0) {
            out += separator;
        }
        out += buffer;
    }
    return out;
}

// Backslash and double quote are each prefixed with a backslash, so a"b becomes "a\"b". Unquote
// undoes this.
std::string Quote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out + "\"";
}

// Reads a quoted text at `pos`; moves `pos` past the closing quote.
std::optional<std::string> Unquote(const std::string& line, size_t& pos) {
    if (pos >= line.size() || line[pos] != '"') {
        return std::nullopt;
    }
    std::string out;
    for (++pos; pos < line.size(); ++pos) {
        char c = line[pos];
        // A backslash takes the next char literally. A backslash that is the line's last char is
        // kept as is, and the text then fails for lacking a closing quote.
        if (c == '\\' && pos + 1 < line.size()) {
            out.push_back(line[++pos]);
        } else if (c == '"') {
            ++pos;
            return out;
        } else {
            out.push_back(c);
        }
    }
    return std::nullopt;
}

// True when the bytes are one UTF-16 text with exactly one terminator at the end.
bool IsPlainString(const std::vector<BYTE>& bytes) {
    // Requires an even length, a final 00 00 unit and no zero unit before it. For example, 61 00
    // 00 00 passes, while a value with two strings does not.
    if (bytes.size() < 2 || bytes.size() % 2 != 0 || bytes[bytes.size() - 1] != 0 ||
        bytes[bytes.size() - 2] != 0) {
        return false;
    }
    for (size_t i = 0; i + 2 < bytes.size(); i += 2) {
        if (bytes[i] == 0 && bytes[i + 1] == 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<DWORD> TypeFromName(const std::string& name) {
    for (const auto& t : kTypes) {
        if (strcasecmp(name.c_str(), t.name) == 0) {
            return t.type;
        }
    }
    return std::nullopt;
}

std::string TypeName(DWORD type) {
    for (const auto& t : kTypes) {
        if (t.type == type) {
            return t.name;
        }
    }
    return "REG_UNKNOWN(" + std::to_string(type) + ")";
}

// Invalid UTF-8 gives empty text, so only the terminator (if asked for) remains. The UTF-16 units
// are copied in memory order (little-endian on Windows): "ab" with a terminator gives 61 00 62 00
// 00 00.
std::vector<BYTE> Utf16Bytes(const std::string& utf8, bool terminator) {
    auto wide = win32::Utf8ToUtf16(utf8);
    std::u16string text = wide.ok() ? wide.value : std::u16string();
    std::vector<BYTE> out(reinterpret_cast<const BYTE*>(text.data()),
                          reinterpret_cast<const BYTE*>(text.data()) + text.size() * 2);
    if (terminator) {
        out.push_back(0);
        out.push_back(0);
    }
    return out;
}

namespace {

// The UTF-16 units of a value's bytes (an odd last byte is left out).
std::u16string UnitsOf(const std::vector<BYTE>& bytes) {
    // The unit count is the byte count divided by two, so an odd trailing byte is dropped.
    std::u16string text(bytes.size() / 2, u'\0');
    if (!text.empty()) {  // an empty value has no buffer to copy from
        std::memcpy(text.data(), bytes.data(), text.size() * 2);
    }
    return text;
}

}  // namespace

std::string TextOf(const std::vector<BYTE>& utf16) {
    const std::u16string text = UnitsOf(utf16);
    // UpToNull cuts the text at its first NUL unit. A conversion failure gives an empty string.
    auto utf8 = win32::Utf16ToUtf8(win32::UpToNull(text));
    return utf8.ok() ? utf8.value : std::string();
}

std::optional<Data> ParseCommandLineData(DWORD type, const std::string& text,
                                         const std::string& separator) {
    Data data{type, {}};
    switch (type) {
        case REG_SZ:
        case REG_EXPAND_SZ:
            data.bytes = Utf16Bytes(text, true);
            return data;
        case REG_MULTI_SZ: {
            size_t start = 0;
            // Empty text skips the loop and yields only the list's final 00 00. "a|b" with
            // separator "|" gives a\0 b\0 \0. A leading, trailing or doubled separator produces an
            // empty part and is refused.
            while (!text.empty() && start <= text.size()) {
                size_t end = text.find(separator, start);
                std::string part =
                    text.substr(start, end == std::string::npos ? std::string::npos : end - start);
                if (part.empty()) {
                    return std::nullopt;  // an empty string would end the list early
                }
                auto bytes = Utf16Bytes(part, true);
                data.bytes.insert(data.bytes.end(), bytes.begin(), bytes.end());
                if (end == std::string::npos) {
                    break;
                }
                start = end + separator.size();
            }
            data.bytes.push_back(0);
            data.bytes.push_back(0);
            return data;
        }
        case REG_DWORD: {
            // Empty text stands for 0. The number is stored as its four in-memory bytes.
            auto v = ParseNumber(text.empty() ? "0" : text, 0xFFFFFFFFu);
            if (!v) {
                return std::nullopt;
            }
            DWORD d = static_cast<DWORD>(*v);
            data.bytes.assign(reinterpret_cast<BYTE*>(&d), reinterpret_cast<BYTE*>(&d) + 4);
            return data;
        }
        case REG_QWORD: {
            auto v = ParseNumber(text.empty() ? "0" : text, UINT64_MAX);
            if (!v) {
                return std::nullopt;
            }
            uint64_t q = *v;
            data.bytes.assign(reinterpret_cast<BYTE*>(&q), reinterpret_cast<BYTE*>(&q) + 8);
            return data;
        }
        case REG_BINARY:
        case REG_NONE: {
            // Only plain hex digits with no separators are accepted here; empty text gives a value
            // of zero bytes.
            auto bytes = ParseHex(text, false);
            if (!bytes) {
                return std::nullopt;
            }
            data.bytes = std::move(*bytes);
            return data;
        }
        // Any type outside the handled ones, such as a numeric type not listed, cannot be given on
        // the command line.
        default:
            return std::nullopt;
    }
}

std::string FormatForQuery(const Data& data) {
    char buffer[32];
    switch (data.type) {
        case REG_SZ:
        case REG_EXPAND_SZ:
            return TextOf(data.bytes);
        case REG_MULTI_SZ: {
            std::u16string text = UnitsOf(data.bytes);
            // Every string up to the list's final terminator, empty ones included (the pending
            // renames list an empty target for a deletion), joined by "\0" as Windows shows them.
            if (text.size() >= 2 && text[text.size() - 1] == 0 && text[text.size() - 2] == 0) {
                text.resize(text.size() - 2);
            } else if (!text.empty() && text.back() == 0) {
                text.pop_back();
            }
            std::string out;
            // start may equal the size, so an empty last string survives: units a 0 0 0 trim to a
            // 0, which gives "a" and "", shown as a\0.
            for (size_t start = 0; start <= text.size() && !text.empty();) {
                size_t end = std::min(text.find(u'\0', start), text.size());
                auto part =
                    win32::Utf16ToUtf8(std::u16string_view(text).substr(start, end - start));
                out += (start == 0 ? "" : "\\0") + (part.ok() ? part.value : std::string());
                start = end + 1;
            }
            return out;
        }
        case REG_DWORD:
            // A DWORD or QWORD whose byte count is wrong falls through to the hex dump.
            if (data.bytes.size() == 4) {
                DWORD d;
                std::memcpy(&d, data.bytes.data(), 4);
                std::snprintf(buffer, sizeof buffer, "0x%x", d);
                return buffer;
            }
            break;
        case REG_QWORD:
            if (data.bytes.size() == 8) {
                uint64_t q;
                std::memcpy(&q, data.bytes.data(), 8);
                std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(q));
                return buffer;
            }
            break;
        default:
            break;
    }
    // Other types and mis-sized numbers are shown as upper-case hex digits with no separator.
    return Hex(data.bytes, "", true);
}

std::string FormatExportLine(const std::string& name, bool isDefault, const Data& data) {
    std::string out = isDefault ? "@=" : Quote(name) + "=";
    // Only a regular REG_SZ is quoted. REG_EXPAND_SZ, REG_MULTI_SZ, REG_QWORD and irregular REG_SZ
    // values take the hex(n) form with n in hex, so REG_QWORD (11) is written as hex(b):.
    if (data.type == REG_SZ && IsPlainString(data.bytes)) {
        return out + Quote(TextOf(data.bytes));
    }
    if (data.type == REG_DWORD && data.bytes.size() == 4) {
        DWORD d;
        std::memcpy(&d, data.bytes.data(), 4);
        char buffer[16];
        // Always eight digits, which matches the 14-char check in ParseExportLine.
        std::snprintf(buffer, sizeof buffer, "dword:%08x", d);
        return out + buffer;
    }
    if (data.type == REG_BINARY) {
        return out + "hex:" + Hex(data.bytes, ",", false);
    }
    char prefix[24];
    std::snprintf(prefix, sizeof prefix, "hex(%x):", data.type);
    return out + prefix + Hex(data.bytes, ",", false);
}

std::optional<ExportValue> ParseExportLine(const std::string& line) {
    ExportValue value;
    size_t pos = 0;
    // An @ marks the default value; any other line must begin with a quoted name.
    if (!line.empty() && line[0] == '@') {
        value.isDefault = true;
        pos = 1;
    } else {
        auto name = Unquote(line, pos);
        if (!name) {
            return std::nullopt;
        }
        value.name = *name;
    }
    if (pos >= line.size() || line[pos] != '=') {
        return std::nullopt;
    }
    std::string rest = line.substr(pos + 1);
    // A - after the equals sign asks for the value to be removed, and no data is read.
    if (rest == "-") {
        value.remove = true;
        return value;
    }
    if (!rest.empty() && rest[0] == '"') {
        size_t at = 0;
        auto text = Unquote(rest, at);
        // The closing quote must end the line; anything after it is refused.
        if (!text || at != rest.size()) {
            return std::nullopt;
        }
        value.data = {REG_SZ, Utf16Bytes(*text, true)};
        return value;
    }
    if (rest.compare(0, 6, "dword:") == 0) {
        auto v = ParseNumber("0x" + rest.substr(6), 0xFFFFFFFFu);
        // A size of 14 means "dword:" followed by exactly eight hex digits, so dword:1 is refused.
        // An empty digit part leaves a bare "0x", which ParseNumber refuses.
        if (!v || rest.size() != 14) {
            return std::nullopt;
        }
        DWORD d = static_cast<DWORD>(*v);
        value.data = {REG_DWORD, std::vector<BYTE>(reinterpret_cast<BYTE*>(&d),
                                                   reinterpret_cast<BYTE*>(&d) + 4)};
        return value;
    }
    DWORD type = REG_BINARY;
    size_t colon = rest.find(':');
    if (colon == std::string::npos) {
        return std::nullopt;
    }
    std::string kind = rest.substr(0, colon);
    // "hex()" leaves a bare "0x", which fails. An empty kind fails the compare before back() is
    // reached.
    if (kind.compare(0, 4, "hex(") == 0 && kind.back() == ')') {
        auto t = ParseNumber("0x" + kind.substr(4, kind.size() - 5), 0xFFFFFFFFu);
        if (!t) {
            return std::nullopt;
        }
        type = static_cast<DWORD>(*t);
    } else if (kind != "hex") {
        return std::nullopt;
    }
    // Comma-separated pairs as written by FormatExportLine are read back; an empty list gives zero
    // bytes.
    auto bytes = ParseHex(rest.substr(colon + 1), true);
    if (!bytes) {
        return std::nullopt;
    }
    value.data = {type, std::move(*bytes)};
    return value;
}

}  // namespace regtool
