#include "foundation/HelperFunctions.h"

#include <atomic>
#include <optional>

#include "Common/QnException.h"

namespace helper {
namespace {

// Reports a failed conversion as an exception event (logged at level 4 and sent to the service
// platform). The message is an argument of a literal format, never a format itself.
void ReportConversionFailure(const char16_t* function, const std::u16string& message) {
    LogException(u"HelperFunctions", function, __LINE__, u"12000008", u"Error", u"%s", message);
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

std::optional<std::string> Encode(const std::u16string& in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        char32_t cp = in[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) {
                return std::nullopt;
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return std::nullopt;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// With replace set, each byte that does not start a well-formed sequence becomes U+FFFD and
// decoding goes on at the next byte; otherwise such a byte fails the whole text.
std::optional<std::u16string> Decode(const std::string& in, bool replace = false) {
    std::u16string out;
    out.reserve(in.size());
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(in[i]); };
    // The code point of the sequence at i and its length; length 0 when it is malformed.
    const auto sequence = [&](size_t i, char32_t& cp) -> size_t {
        const unsigned char b0 = byte(i);
        size_t len;
        char32_t min;
        if (b0 < 0x80) {
            cp = b0;
            len = 1;
            min = 0;
        } else if ((b0 & 0xE0) == 0xC0) {
            cp = b0 & 0x1F;
            len = 2;
            min = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            cp = b0 & 0x0F;
            len = 3;
            min = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            cp = b0 & 0x07;
            len = 4;
            min = 0x10000;
        } else {
            return 0;
        }
        if (i + len > in.size()) {
            return 0;
        }
        for (size_t k = 1; k < len; ++k) {
            const unsigned char b = byte(i + k);
            if ((b & 0xC0) != 0x80) {
                return 0;
            }
            cp = (cp << 6) | (b & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return 0;
        }
        return len;
    };
    for (size_t i = 0; i < in.size();) {
        char32_t cp = 0;
        const size_t len = sequence(i, cp);
        if (len == 0) {
            if (!replace) {
                return std::nullopt;
            }
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return out;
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

std::optional<std::u16string> TryToWString(const std::string& text) {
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
