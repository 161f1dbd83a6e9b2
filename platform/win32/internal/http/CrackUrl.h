// Splitting of http and https URLs into the parts WinHttpCrackUrl reports.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"
#include "winhttp.h"

namespace win32::http {

// One URL taken apart. Each part is a view into the given URL text (offset and length), so that
// WinHttpCrackUrl can hand out pointers into the caller's text as Windows does.
struct UrlSpan {
    size_t offset = 0;
    size_t length = 0;
};

struct SplitUrlResult {
    UrlSpan scheme;
    UrlSpan user;
    UrlSpan password;
    UrlSpan host;
    UrlSpan path;
    UrlSpan extra;  // "?query#fragment", from the first '?' or '#'
    INTERNET_SCHEME schemeNumber = 0;
    INTERNET_PORT port = 0;  // the port written in the URL, else the scheme's default
};

// Splits "scheme://[user[:password]@]host[:port][/path][?query][#fragment]". Fails with
// ERROR_WINHTTP_UNRECOGNIZED_SCHEME for a scheme other than http and https and with
// ERROR_WINHTTP_INVALID_URL for a missing host, a bad port, white space or control characters
// in the host, or (rejectUserPassword) a user name or password.
WIN32_INTERNAL Result<SplitUrlResult> SplitUrl(std::u16string_view url, bool rejectUserPassword);

// Replaces each "%XX" escape by the character XX; a '%' without two hexadecimal digits stays.
WIN32_INTERNAL std::u16string DecodeEscapes(std::u16string_view text);

// WinHttpCrackUrl without the argument checks of the export.
[[nodiscard]] WIN32_INTERNAL DWORD CrackUrl(std::u16string_view url, DWORD flags,
                                            URL_COMPONENTS& components);

}  // namespace win32::http
