// Request header lists, response header texts and request targets of the HTTP area.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace win32::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Splits a header block ("Name: value" lines ended by CRLF, the last one optionally without) into
// names and values. Fails with ERROR_WINHTTP_INVALID_HEADER when a name is not an HTTP token, a
// line has no ':', or a name or value holds a CR or LF that does not end its line (or any other
// control character but a tab), so one header can never smuggle in another.
WIN32_INTERNAL Result<HeaderList> ParseHeaderBlock(std::u16string_view block);

// Adds parsed headers to a request's list the way the WINHTTP_ADDREQ_FLAG_* modifiers say.
[[nodiscard]] WIN32_INTERNAL DWORD ApplyHeaders(HeaderList& list, const HeaderList& added,
                                                DWORD modifiers);

// A response's header section as received: the status line, the header lines and the empty line
// that ends them, each ended by CRLF.
struct WIN32_INTERNAL ResponseHead {
    std::string statusLine;  // without CRLF
    HeaderList headers;      // names as sent, values without surrounding blanks
    std::string rawText;     // the whole section with CRLF line ends

    unsigned StatusCode() const;
    std::string Version() const;
    std::string StatusText() const;
    // The index-th value of the header (names compared without regard to case), or nothing.
    const std::string* Find(std::string_view name, size_t index) const;
};

// Builds the head from the header lines of one response (status line first). Every CR and LF
// in a line is dropped, so no value holds a line break.
WIN32_INTERNAL ResponseHead ParseResponseHead(const std::vector<std::string>& lines);

// The request target sent on the request line: the object name in UTF-8, "/" when empty, with
// blanks, control characters and non-ASCII bytes percent-escaped (and '%' too when
// escapePercent). With escapingDisabled such characters fail with ERROR_WINHTTP_INVALID_URL
// instead. Nothing else is changed: escapes already in the name stay as they are.
WIN32_INTERNAL Result<std::string> BuildRequestTarget(std::u16string_view objectName,
                                                      bool escapePercent, bool escapingDisabled);

}  // namespace win32::http
