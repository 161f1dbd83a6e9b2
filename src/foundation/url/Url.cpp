/*
 * Canonicalizes a URL and splits it into parts with WinHTTP. CanonicalizeUrl lowercases the
 * scheme, turns backslashes into slashes except in file URLs, resolves dot segments in an absolute
 * path and percent-escapes unsafe characters per UTF-8 byte. CUrlObj<WinHttpUrlParser>::Parse
 * trims the stored URL and fills m_canonicalUrl. It then cracks the trimmed text, not the
 * canonical one, into fixed-size buffers and stores the parts, or empty values when cracking
 * fails.
 */
#include "foundation/url/Url.h"

#include <winhttp.h>

#include <vector>

#include "foundation/HelperFunctions.h"

namespace Ambertide {

namespace CUrlImpl {

namespace {

// Matches space and the control characters tab through carriage return (9 to 13).
bool IsBlank(char16_t c) {
    return c == u' ' || (c >= u'\t' && c <= u'\r');
}

// Resolves "." and ".." segments of a path that starts with '/'.
std::u16string RemoveDotSegments(std::u16string_view path) {
    // Segments are views into path; they are copied into out before the function returns.
    std::vector<std::u16string_view> segments;
    size_t pos = 1;
    bool trailingSlash = false;
    // Example: "/a/./b/../c/" keeps the segments a, c and an empty last one, giving "/a/c/". For
    // "/..", the ".." pops nothing, no segment remains, and the result is "/".
    while (pos <= path.size()) {
        size_t end = path.find(u'/', pos);
        if (end == std::u16string_view::npos) {
            end = path.size();
        }
        const std::u16string_view segment = path.substr(pos, end - pos);
        // A segment followed by '/' or a dot segment leaves the result ending in '/': "/a/." gives
        // "/a/".
        trailingSlash = end < path.size() || segment == u"." || segment == u"..";
        if (segment == u"..") {
            if (!segments.empty()) {
                segments.pop_back();
            }
        } else if (segment != u".") {
            segments.push_back(segment);
        }
        pos = end + 1;
    }
    std::u16string out;
    for (const auto& segment : segments) {
        out.append(u"/").append(segment);
    }
    // An empty last segment has already produced the closing slash, so only a non-empty one gets
    // another.
    if (out.empty() || (trailingSlash && !segments.empty() && !segments.back().empty())) {
        out.push_back(u'/');
    }
    return out;
}

// Escapes controls, space, DEL and above, and the listed delimiters, writing each UTF-8 byte as
// "%XX" in upper case. Example: a space becomes "%20", while '%' itself is copied unchanged.
void AppendEscaped(std::u16string& out, std::u16string_view text) {
    static constexpr char16_t kHex[] = u"0123456789ABCDEF";
    for (char16_t c : text) {
        const bool unsafe = c <= u' ' || c >= 0x7F ||
                            std::u16string_view(u"\"<>{}|^`").find(c) != std::u16string_view::npos;
        if (!unsafe) {
            out.push_back(c);
            continue;
        }
        for (char byte : helper::ToUTF8(std::u16string(1, c))) {
            const auto b = static_cast<unsigned char>(byte);
            out.push_back(u'%');
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
        }
    }
}

}  // namespace

bool CanonicalizeUrl(std::u16string_view url, std::u16string& canonical, size_t maxLength) {
    std::u16string text(url);
    const size_t colon = text.find(u':');
    bool fileScheme = false;
    if (colon != std::u16string::npos) {
        for (size_t i = 0; i < colon; ++i) {
            if (text[i] >= u'A' && text[i] <= u'Z') {
                text[i] = static_cast<char16_t>(text[i] - u'A' + u'a');
            }
        }
        // The comparison runs after lowercasing, so "FILE:" also keeps its backslashes; the scheme
        // must be exactly four characters long.
        fileScheme = text.compare(0, colon, u"file") == 0;
    }
    if (!fileScheme) {
        for (auto& c : text) {
            if (c == u'\\') {
                c = u'/';
            }
        }
    }
    // The path runs from the first '/' after "scheme://authority" to '?' or '#'.
    size_t pathStart = 0;
    // Without "://" everything after the colon is the path, as in "mailto:x"; with no colon at
    // all, the whole text is.
    if (colon != std::u16string::npos && text.compare(colon, 3, u"://") == 0) {
        pathStart = text.find_first_of(u"/?#", colon + 3);
    } else {
        pathStart = colon == std::u16string::npos ? 0 : colon + 1;
    }
    std::u16string out;
    // An authority with no '/', '?' or '#' after it has no path and is escaped whole.
    if (pathStart == std::u16string::npos) {
        AppendEscaped(out, text);
    } else {
        size_t pathEnd = text.find_first_of(u"?#", pathStart);
        if (pathEnd == std::u16string::npos) {
            pathEnd = text.size();
        }
        AppendEscaped(out, std::u16string_view(text).substr(0, pathStart));
        const std::u16string_view path =
            std::u16string_view(text).substr(pathStart, pathEnd - pathStart);
        AppendEscaped(
            out, !path.empty() && path[0] == u'/' ? RemoveDotSegments(path) : std::u16string(path));
        AppendEscaped(out, std::u16string_view(text).substr(pathEnd));
    }
    if (out.size() > maxLength) {
        return false;
    }
    canonical = std::move(out);
    return true;
}

}  // namespace CUrlImpl

// Trimming rewrites m_url itself, so the trimmed text is what gets canonicalized and cracked.
bool CUrlObj<CUrlImpl::WinHttpUrlParser>::Parse() {
    size_t first = 0;
    size_t last = m_url.size();
    while (first < last && CUrlImpl::IsBlank(m_url[first]))
        ++first;
    while (last > first && CUrlImpl::IsBlank(m_url[last - 1]))
        --last;
    m_url = m_url.substr(first, last - first);

    // A file URL that still holds a space after trimming is refused before canonicalizing.
    if (m_url.rfind(u"file://", 0) == 0 && m_url.find(u' ') != std::u16string::npos) {
        return false;
    }
    constexpr size_t kMaxUrl = 2048;  // room for 2049 characters with the terminating zero
    if (!CUrlImpl::CanonicalizeUrl(m_url, m_canonicalUrl, kMaxUrl)) {
        return false;
    }

    // Fixed-size buffers whose lengths are handed to WinHttpCrackUrl; a part longer than its
    // buffer makes the crack fail, and then the parse returns false.
    std::u16string scheme(33, u'\0'), host(257, u'\0'), user(129, u'\0'), password(129, u'\0'),
        path(2049, u'\0'), extra(2049, u'\0');
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.lpszScheme = scheme.data();
    parts.dwSchemeLength = static_cast<DWORD>(scheme.size());
    parts.lpszHostName = host.data();
    parts.dwHostNameLength = static_cast<DWORD>(host.size());
    parts.lpszUserName = user.data();
    parts.dwUserNameLength = static_cast<DWORD>(user.size());
    parts.lpszPassword = password.data();
    parts.dwPasswordLength = static_cast<DWORD>(password.size());
    parts.lpszUrlPath = path.data();
    parts.dwUrlPathLength = static_cast<DWORD>(path.size());
    parts.lpszExtraInfo = extra.data();
    parts.dwExtraInfoLength = static_cast<DWORD>(extra.size());
    // No ICU_DECODE: decoded parts could turn "%2F", "%3F", "%23" or "%26" into live syntax
    // when a caller puts a path or query back together.
    const bool split =
        WinHttpCrackUrl(m_url.c_str(), static_cast<DWORD>(m_url.size()), 0, &parts) == TRUE;

    // Shortens each buffer to the text before its first zero, since each buffer was sized larger
    // than its part.
    auto cut = [](std::u16string& text) { text.resize(std::u16string_view(text.c_str()).size()); };
    for (auto* part : {&scheme, &host, &user, &password, &path, &extra}) {
        cut(*part);
    }
    // On failure every part is cleared and the port and scheme are set to 0, so no values from an
    // earlier parse remain; m_canonicalUrl keeps what CanonicalizeUrl wrote.
    m_schemeName = split ? scheme : std::u16string();
    m_hostName = split ? host : std::u16string();
    m_userName = split ? user : std::u16string();
    m_password = split ? password : std::u16string();
    m_urlPath = split ? path : std::u16string();
    m_extraInfo = split ? extra : std::u16string();
    m_port = split ? parts.nPort : 0;
    m_scheme = split ? static_cast<DWORD>(parts.nScheme) : 0;
    return split;
}

}  // namespace Ambertide
