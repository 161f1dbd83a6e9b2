// Text conversions between UTF-16 and UTF-8 for payloads, HTTP bodies and database text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace helper {

// UTF-16 (surrogate pairs included) to UTF-8; empty, with one failure report, when the text
// holds an unpaired surrogate.
std::string ToUTF8(const std::u16string& text);

// UTF-8 to UTF-16; empty, with one failure report, when the bytes are not well-formed UTF-8
// (truncated or overlong sequences, encoded surrogates, values past U+10FFFF).
std::u16string ToWString(const std::string& text);

// Where a failed conversion is reported: function name and message text. The default is an
// exception report through the diagnostics sink (LogException: error id "12000008", severity
// "Error"); tests replace it. Returns the previous one (null restores the default).
using ConversionFailureReporter = void (*)(const char16_t* function, const std::u16string& message);
ConversionFailureReporter SetConversionFailureReporter(ConversionFailureReporter reporter);

// The same conversions without a report: nullopt where the reporting forms give empty text.
// For callers that report a failure under their own name.
std::optional<std::string> TryToUTF8(const std::u16string& text);
std::optional<std::u16string> TryToWString(std::string_view text);

// Text in the machine's ANSI code page (UTF-8) to UTF-16 as the code page conversion does it
// without strict checking: never fails and reports nothing; each byte that does not start a
// well-formed sequence becomes U+FFFD.
std::u16string AnsiToWString(const std::string& text);

}  // namespace helper
