/*
 * Checks and converts the caller's UTF-16 header blocks into UTF-8 name/value lists and merges
 * them into a request's headers by the WINHTTP_ADDREQ flags. It also reads the status code,
 * version and reason text out of a received status line and builds a response head from the
 * transfer's lines. Finally, it turns an object name into a request target, percent-escaping the
 * bytes that cannot go on the request line.
 */
#include "http/HttpHeaders.h"

#include "http/HttpText.h"
#include "winhttp.h"

namespace win32::http {

namespace {

// The characters HTTP allows in a token, which is what a header name must be made of.
bool IsTokenChar(char16_t c) {
    if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')) {
        return true;
    }
    return std::u16string_view(u"!#$%&'*+-.^_`|~").find(c) != std::u16string_view::npos;
}

// Works on both string_view and u16string_view; only spaces and tabs are removed.
template <typename Text>
Text TrimBlanks(Text text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Case-insensitive linear search; only the first header with the name is returned.
HeaderList::iterator FindHeader(HeaderList& list, std::string_view name) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (EqualsNoCase(it->first, name)) {
            return it;
        }
    }
    return list.end();
}

}  // namespace

Result<HeaderList> ParseHeaderBlock(std::u16string_view block) {
    using R = Result<HeaderList>;
    HeaderList headers;
    size_t pos = 0;
    while (pos < block.size()) {
        // Lines end at CRLF; a last line without CRLF runs to the end of the block.
        size_t end = block.find(u"\r\n", pos);
        if (end == std::u16string_view::npos) {
            end = block.size();
        }
        const std::u16string_view line = block.substr(pos, end - pos);
        // Can step past the block's end (by 2 when the last line had no CRLF), which ends the
        // loop.
        pos = end + 2;
        // Blank lines, such as a trailing CRLF or a doubled one, are skipped.
        if (line.empty()) {
            continue;
        }
        const size_t colon = line.find(u':');
        // One bad line fails the whole block, and no partial list is returned.
        if (colon == std::u16string_view::npos || colon == 0) {
            return R::Fail(ERROR_WINHTTP_INVALID_HEADER);
        }
        const std::u16string_view name = line.substr(0, colon);
        for (char16_t c : name) {
            if (!IsTokenChar(c)) {
                return R::Fail(ERROR_WINHTTP_INVALID_HEADER);
            }
        }
        const std::u16string_view value = TrimBlanks(line.substr(colon + 1));
        for (char16_t c : value) {
            // Control characters other than tab, and DEL, are rejected, so a lone CR or LF inside
            // a line fails the block.
            if ((c < u' ' && c != u'\t') || c == 0x7F) {
                return R::Fail(ERROR_WINHTTP_INVALID_HEADER);
            }
        }
        headers.emplace_back(ToUtf8(name), ToUtf8(value));
    }
    return R::Ok(std::move(headers));
}

DWORD ApplyHeaders(HeaderList& list, const HeaderList& added, DWORD modifiers) {
    const DWORD flags = modifiers & WINHTTP_ADDREQ_FLAGS_MASK;
    // No flag at all counts as a plain add.
    const bool add = (flags & WINHTTP_ADDREQ_FLAG_ADD) != 0 || flags == 0;
    for (const auto& [name, value] : added) {
        auto existing = FindHeader(list, name);
        // Replace changes only the first header with the name; an empty value removes that header
        // instead.
        if ((flags & WINHTTP_ADDREQ_FLAG_REPLACE) != 0) {
            if (existing != list.end()) {
                if (value.empty()) {
                    list.erase(existing);
                } else {
                    existing->second = value;
                }
                continue;
            }
            // Without ADD, a missing header fails the call; headers applied earlier in the same
            // list stay applied.
            if (!add) {
                return ERROR_WINHTTP_HEADER_NOT_FOUND;
            }
        } else if ((flags & WINHTTP_ADDREQ_FLAG_ADD_IF_NEW) != 0) {
            if (existing != list.end()) {
                return ERROR_WINHTTP_HEADER_ALREADY_EXISTS;
            }
        } else if ((flags & (WINHTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA |
                             WINHTTP_ADDREQ_FLAG_COALESCE_WITH_SEMICOLON)) != 0 &&
                   existing != list.end()) {
            // If both coalesce flags are set, the semicolon wins: "a" plus "b" gives "a; b".
            existing->second +=
                (flags & WINHTTP_ADDREQ_FLAG_COALESCE_WITH_SEMICOLON) != 0 ? "; " : ", ";
            existing->second += value;
            continue;
        }
        // A plain add appends even when a header of that name already exists, so duplicates are
        // kept.
        list.emplace_back(name, value);
    }
    return ERROR_SUCCESS;
}

unsigned ResponseHead::StatusCode() const {
    const auto space = statusLine.find(' ');
    if (space == std::string::npos) {
        return 0;
    }
    unsigned code = 0;
    // Reads at most three characters after the first space, all of which must be digits: "HTTP/1.1
    // 404 Not Found" gives 404, "HTTP/1.1 4x4" gives 0.
    for (size_t i = space + 1; i < statusLine.size() && i < space + 4; ++i) {
        if (statusLine[i] < '0' || statusLine[i] > '9') {
            return 0;
        }
        code = code * 10 + static_cast<unsigned>(statusLine[i] - '0');
    }
    return code;
}

std::string ResponseHead::Version() const {
    // With no space, the whole line is returned.
    return statusLine.substr(0, statusLine.find(' '));
}

std::string ResponseHead::StatusText() const {
    const auto first = statusLine.find(' ');
    if (first == std::string::npos) {
        return {};
    }
    const auto second = statusLine.find(' ', first + 1);
    // Everything after the second space: "HTTP/2 200" has no reason text and gives "".
    return second == std::string::npos ? std::string() : statusLine.substr(second + 1);
}

const std::string* ResponseHead::Find(std::string_view name, size_t index) const {
    for (const auto& header : headers) {
        // The zero-based index counts down only on matching names, so index 1 returns the second
        // header of that name.
        if (EqualsNoCase(header.first, name) && index-- == 0) {
            return &header.second;
        }
    }
    return nullptr;
}

ResponseHead ParseResponseHead(const std::vector<std::string>& lines) {
    ResponseHead head;
    for (size_t i = 0; i < lines.size(); ++i) {
        // A CR or LF inside a line (a bare CR the transfer did not split on) is dropped: a
        // header value never carries a line break into the raw text or into what reads it.
        std::string kept;
        for (const char c : lines[i]) {
            if (c != '\r' && c != '\n') {
                kept.push_back(c);
            }
        }
        const std::string_view line = kept;
        if (line.empty()) {
            continue;
        }
        head.rawText.append(line).append("\r\n");
        // Only the first entry can become the status line; if it is empty after stripping, the
        // head has no status line.
        if (i == 0) {
            head.statusLine = line;
            continue;
        }
        const auto colon = line.find(':');
        // A line without a colon stays in rawText but is not added as a header.
        if (colon != std::string_view::npos) {
            head.headers.emplace_back(std::string(line.substr(0, colon)),
                                      std::string(TrimBlanks(line.substr(colon + 1))));
        }
    }
    // The blank line that ends a head, so rawText ends in CRLF CRLF.
    head.rawText.append("\r\n");
    return head;
}

Result<std::string> BuildRequestTarget(std::u16string_view objectName, bool escapePercent,
                                       bool escapingDisabled) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const std::string utf8 = ToUtf8(objectName);
    std::string target;
    // Adds the leading slash unless the name already starts with one or is exactly "*"; an empty
    // name becomes "/".
    if (utf8.empty() || (utf8[0] != '/' && utf8 != "*")) {
        target.push_back('/');
    }
    for (char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        // Space, controls, DEL and every byte of a non-ASCII UTF-8 character are escaped; "%" is
        // escaped only when escapePercent is set. For example, "a b" becomes "/a%20b".
        const bool unsafe = c <= 0x20 || c >= 0x7F || (escapePercent && c == '%');
        if (!unsafe) {
            target.push_back(ch);
            continue;
        }
        // With escaping disabled, any byte that would need escaping fails the target, except "%",
        // which is still escaped when escapePercent asks for it.
        if (escapingDisabled && c != '%') {
            return Result<std::string>::Fail(ERROR_WINHTTP_INVALID_URL);
        }
        target.push_back('%');
        target.push_back(kHex[c >> 4]);
        target.push_back(kHex[c & 0xF]);
    }
    return Result<std::string>::Ok(std::move(target));
}

}  // namespace win32::http
