#include "foundation/HelperFunctions.h"

#include <atomic>
#include <optional>

#include <zeltext.h>

#include "foundation/logging/DiagnosticsSink.h"

namespace helper {
namespace {

// Reports a failed conversion as an exception event (logged at level 4 and sent to the service
// platform, through the sink diagnostics installs).
void ReportConversionFailure(const char16_t* function, const std::u16string& message) {
    Ambertide::ReportException(u"HelperFunctions", function, __LINE__, u"12000008", u"Error",
                               message);
}

std::atomic<ConversionFailureReporter> g_reporter{&ReportConversionFailure};

void Report(const char16_t* function) {
    // The converter's own error text follows the fixed message directly.
    const std::u16string message =
        u"Failed to convert received message. Error"
        u"bad conversion";
    try {
        g_reporter.load()(function, message);
    } catch (...) {
        // A failing reporter must not turn a conversion failure into an escaping exception.
    }
}

// Both directions refuse text that is not well formed (an unpaired surrogate, malformed bytes):
// the callers report the conversion as failed.
std::optional<std::string> Encode(const std::u16string& in) {
    return zel::text::ToUtf8(in, zel::text::Invalid::Refuse);
}

// With replace set, each byte that does not start a well-formed sequence becomes U+FFFD and
// decoding goes on at the next byte (the ANSI page's rule); otherwise such a byte fails the text.
std::optional<std::u16string> Decode(std::string_view in, bool replace = false) {
    return zel::text::ToUtf16(in,
                              replace ? zel::text::Invalid::Replace : zel::text::Invalid::Refuse);
}

}  // namespace

ConversionFailureReporter SetConversionFailureReporter(ConversionFailureReporter reporter) {
    return g_reporter.exchange(reporter != nullptr ? reporter : &ReportConversionFailure);
}

std::optional<std::string> TryToUTF8(const std::u16string& text) {
    try {
        return Encode(text);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::u16string> TryToWString(std::string_view text) {
    try {
        return Decode(text);
    } catch (...) {
        return std::nullopt;
    }
}

std::string ToUTF8(const std::u16string& text) {
    // An allocation failure is reported as a failed conversion like any other.
    if (auto out = TryToUTF8(text)) {
        return std::move(*out);
    }
    Report(u"helper::ToUTF8");
    return {};
}

std::u16string ToWString(const std::string& text) {
    if (auto out = TryToWString(text)) {
        return std::move(*out);
    }
    Report(u"helper::ToWString");
    return {};
}

std::u16string AnsiToWString(const std::string& text) {
    // Only an allocation failure can stop it; then the text is empty, as for an empty line.
    try {
        return Decode(text, true).value_or(std::u16string());
    } catch (...) {
        return {};
    }
}

}  // namespace helper
