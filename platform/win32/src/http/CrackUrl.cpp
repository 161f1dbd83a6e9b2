/*
 * SplitUrl scans the URL once into offset and length spans, plus the scheme number and port.
 * CrackUrl checks the struct size and flags, calls SplitUrl and hands each span to StorePart.
 * StorePart fills the caller's URL_COMPONENTS either by copying, with %XX decoding under
 * ICU_DECODE for user, password, path and extra, or by pointing into the URL text.
 */
#include "http/CrackUrl.h"

#include "base/text.h"

namespace win32::http {

namespace {

// The characters accepted before the first ':'.
bool IsSchemeChar(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
           c == u'+' || c == u'-' || c == u'.';
}

// lower must already be lower case. Only ASCII letters of text are folded.
bool EqualsAsciiNoCase(std::u16string_view text, std::u16string_view lower) {
    if (text.size() != lower.size()) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        char16_t c = text[i];
        if (c >= u'A' && c <= u'Z') {
            c = static_cast<char16_t>(c - u'A' + u'a');
        }
        if (c != lower[i]) {
            return false;
        }
    }
    return true;
}

// Copies one part into the caller's component: into its buffer when it has one, else as a
// pointer into the URL text. Nothing is asked for when both pointer and length are zero.
DWORD StorePart(std::u16string_view url, UrlSpan span, bool decode, LPWSTR& buffer, DWORD& length) {
    // A component with a null pointer and zero length was not asked for and is left untouched.
    if (buffer == nullptr && length == 0) {
        return ERROR_SUCCESS;
    }
    const std::u16string_view raw = url.substr(span.offset, span.length);
    // With no buffer but a nonzero length, the caller gets a pointer into its own URL and a length
    // in characters, with no terminator.
    if (buffer == nullptr) {
        if (decode) {
            return ERROR_INVALID_PARAMETER;  // decoded text needs a buffer of the caller's
        }
        buffer = const_cast<LPWSTR>(url.data() + span.offset);
        length = static_cast<DWORD>(span.length);
        return ERROR_SUCCESS;
    }
    const std::u16string text = decode ? DecodeEscapes(raw) : std::u16string(raw);
    // Room is needed for the terminator. Example: a 5-character part with length 5 sets length to
    // 6 and fails. On success length is 5, without the terminator.
    if (text.size() + 1 > length) {
        length = static_cast<DWORD>(text.size() + 1);
        return ERROR_INSUFFICIENT_BUFFER;
    }
    text.copy(buffer, text.size());
    buffer[text.size()] = u'\0';
    length = static_cast<DWORD>(text.size());
    return ERROR_SUCCESS;
}

}  // namespace

// Each valid %XX becomes one char16_t of 0 to 255, and bytes are not combined into UTF-8. Example:
// "%41" gives "A". Malformed escapes such as "%4G", or a trailing "%4", are kept as they are.
std::u16string DecodeEscapes(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'%' && i + 2 < text.size() && win32::HexDigitValue(text[i + 1]) >= 0 &&
            win32::HexDigitValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char16_t>(win32::HexDigitValue(text[i + 1]) * 16 +
                                                win32::HexDigitValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

Result<SplitUrlResult> SplitUrl(std::u16string_view url, bool rejectUserPassword) {
    using R = Result<SplitUrlResult>;
    SplitUrlResult parts;
    const size_t colon = url.find(u':');
    // The first ':' ends the scheme, and a URL starting with ':' has no scheme.
    if (colon == std::u16string_view::npos || colon == 0) {
        return R::Fail(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
    }
    for (size_t i = 0; i < colon; ++i) {
        if (!IsSchemeChar(url[i])) {
            return R::Fail(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
        }
    }
    const std::u16string_view scheme = url.substr(0, colon);
    // The scheme is compared case-insensitively and sets the default port, which an explicit port
    // replaces later.
    if (EqualsAsciiNoCase(scheme, u"http")) {
        parts.schemeNumber = INTERNET_SCHEME_HTTP;
        parts.port = INTERNET_DEFAULT_HTTP_PORT;
    } else if (EqualsAsciiNoCase(scheme, u"https")) {
        parts.schemeNumber = INTERNET_SCHEME_HTTPS;
        parts.port = INTERNET_DEFAULT_HTTPS_PORT;
    } else {
        return R::Fail(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
    }
    parts.scheme = {0, colon};
    // A URL ending within three characters after the colon gives a shorter substring, which does
    // not compare equal, so it fails.
    if (url.substr(colon, 3) != u"://") {
        return R::Fail(ERROR_WINHTTP_INVALID_URL);
    }

    const size_t authorityStart = colon + 3;
    // The authority runs to the first '/', '?' or '#', or to the end.
    size_t authorityEnd = url.find_first_of(u"/?#", authorityStart);
    if (authorityEnd == std::u16string_view::npos) {
        authorityEnd = url.size();
    }
    size_t hostStart = authorityStart;
    const size_t at = url.substr(authorityStart, authorityEnd - authorityStart).rfind(u'@');
    if (at != std::u16string_view::npos) {
        if (rejectUserPassword) {
            return R::Fail(ERROR_WINHTTP_INVALID_URL);
        }
        const size_t userEnd = authorityStart + at;
        const size_t passColon = url.substr(authorityStart, at).find(u':');
        if (passColon == std::u16string_view::npos) {
            parts.user = {authorityStart, at};
        } else {
            parts.user = {authorityStart, passColon};
            parts.password = {authorityStart + passColon + 1,
                              userEnd - authorityStart - passColon - 1};
        }
        hostStart = userEnd + 1;
    }

    // The port follows the last ':' that is not inside an IPv6 literal.
    size_t hostEnd = authorityEnd;
    const std::u16string_view hostAndPort = url.substr(hostStart, authorityEnd - hostStart);
    const size_t closeBracket = hostAndPort.rfind(u']');
    // Example: "[::1]:8080" has its ']' at 4 and ':' at 5, so the port is 8080. In "[::1]" the
    // last ':' at 3 lies before ']', so there is no port and the host is "[::1]".
    const size_t portColon = hostAndPort.rfind(u':');
    if (portColon != std::u16string_view::npos &&
        (closeBracket == std::u16string_view::npos || portColon > closeBracket)) {
        hostEnd = hostStart + portColon;
        const std::u16string_view portText = hostAndPort.substr(portColon + 1);
        // "host:" with an empty port keeps the default port, and the host still ends before the
        // ':'.
        if (!portText.empty()) {
            uint32_t port = 0;
            for (char16_t c : portText) {
                if (c < u'0' || c > u'9') {
                    return R::Fail(ERROR_WINHTTP_INVALID_URL);
                }
                port = port * 10 + (c - u'0');
                // The bound is checked after each digit, so the value cannot overflow. "65536"
                // fails.
                if (port > 65535) {
                    return R::Fail(ERROR_WINHTTP_INVALID_URL);
                }
            }
            parts.port = static_cast<INTERNET_PORT>(port);
        }
    }
    if (hostEnd == hostStart) {
        return R::Fail(ERROR_WINHTTP_INVALID_URL);
    }
    for (size_t i = hostStart; i < hostEnd; ++i) {
        // Control characters, space and DEL are refused in the host.
        if (url[i] <= u' ' || url[i] == 0x7F) {
            return R::Fail(ERROR_WINHTTP_INVALID_URL);
        }
    }
    parts.host = {hostStart, hostEnd - hostStart};

    size_t extraStart = url.find_first_of(u"?#", authorityEnd);
    if (extraStart == std::u16string_view::npos) {
        extraStart = url.size();
    }
    parts.path = {authorityEnd, extraStart - authorityEnd};
    parts.extra = {extraStart, url.size() - extraStart};
    return R::Ok(parts);
}

DWORD CrackUrl(std::u16string_view url, DWORD flags, URL_COMPONENTS& c) {
    if (c.dwStructSize != sizeof(URL_COMPONENTS)) {
        return ERROR_INVALID_PARAMETER;
    }
    if ((flags & ICU_ESCAPE) != 0) {
        return ERROR_NOT_SUPPORTED;
    }
    auto split = SplitUrl(url, (flags & ICU_REJECT_USERPWD) != 0);
    if (!split.ok()) {
        return split.error;
    }
    const SplitUrlResult& p = split.value;
    const bool decode = (flags & ICU_DECODE) != 0;
    DWORD error = ERROR_SUCCESS;
    // The first error is kept, but every component is still stored, so each too-small buffer gets
    // its needed length in the same call.
    auto store = [&](UrlSpan span, bool decodePart, LPWSTR& buffer, DWORD& length) {
        const DWORD e = StorePart(url, span, decodePart, buffer, length);
        if (error == ERROR_SUCCESS) {
            error = e;
        }
    };
    // Scheme and host are never decoded.
    store(p.scheme, false, c.lpszScheme, c.dwSchemeLength);
    store(p.host, false, c.lpszHostName, c.dwHostNameLength);
    store(p.user, decode, c.lpszUserName, c.dwUserNameLength);
    store(p.password, decode, c.lpszPassword, c.dwPasswordLength);
    store(p.path, decode, c.lpszUrlPath, c.dwUrlPathLength);
    store(p.extra, decode, c.lpszExtraInfo, c.dwExtraInfoLength);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // nScheme and nPort are written only when every component succeeded.
    c.nScheme = p.schemeNumber;
    c.nPort = p.port;
    return ERROR_SUCCESS;
}

}  // namespace win32::http
