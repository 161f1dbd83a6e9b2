// Runs what takes URLs apart on arbitrary text: the WinHTTP splitter and its escape decoder, the
// URL object the web requests use, the canonical form, and the percent-encoding that puts values
// into message URLs. The first byte chooses how the rest becomes UTF-16 (bit 0 as in
// FuzzSupport.h) and, with bit 1, whether user names and passwords are refused.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "foundation/url/Url.h"
#include "http/CrackUrl.h"
#include "messaging/webservice/MessageUrl.h"

using zelfuzz::Check;

namespace {

bool Within(const win32::http::UrlSpan& span, size_t size) {
    return span.offset <= size && span.length <= size - span.offset;
}

bool IsUnreserved(char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
           c == u'-' || c == u'.' || c == u'_' || c == u'~';
}

bool IsHexDigit(char16_t c) {
    return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zelfuzz::QuietLogs();
    if (size == 0) {
        return 0;
    }
    const std::u16string url = zelfuzz::Utf16Of(data + 1, size - 1, (data[0] & 1) != 0);
    const bool rejectUserPassword = (data[0] & 2) != 0;

    auto split = win32::http::SplitUrl(url, rejectUserPassword);
    if (split.ok()) {
        const auto& parts = split.value;
        Check(Within(parts.scheme, url.size()) && Within(parts.user, url.size()) &&
              Within(parts.password, url.size()) && Within(parts.host, url.size()) &&
              Within(parts.path, url.size()) && Within(parts.extra, url.size()));
        Check(parts.host.length > 0);
        Check(!rejectUserPassword || (parts.user.length == 0 && parts.password.length == 0));
    }
    Check(win32::http::DecodeEscapes(url).size() <= url.size());

    std::u16string canonical;
    if (Ambertide::CUrlImpl::CanonicalizeUrl(url, canonical, 2048)) {
        Check(canonical.size() <= 2048);
    }
    Ambertide::CUrlObj<Ambertide::CUrlImpl::WinHttpUrlParser> object(url);
    if (object.Parse()) {
        Check(!object.GetHostName().empty());
    }

    const std::u16string encoded = Messaging::PercentEncode(url);
    for (size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == u'%') {
            Check(i + 2 < encoded.size() && IsHexDigit(encoded[i + 1]) &&
                  IsHexDigit(encoded[i + 2]));
            i += 2;
        } else {
            Check(IsUnreserved(encoded[i]));
        }
    }
    return 0;
}
