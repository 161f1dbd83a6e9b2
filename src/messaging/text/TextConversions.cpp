/*
 * Wraps the foundation's UTF-8 and UTF-16 converters so each failure is reported once and turns
 * into empty text, and builds on them to convert whole maps and join lists. ToHexString writes a
 * code's bits one hexadecimal digit at a time.
 */
#include "messaging/text/TextConversions.h"

#include "diagnostics/exception/QnException.h"
#include "foundation/HelperFunctions.h"
#include "foundation/logging/FormatAt.h"
#include "messaging/MessagingStatus.h"

namespace Messaging::Utilities {
namespace {

// The converter's own text for a failed conversion follows the fixed message.
void ReportConversionFailure(const char16_t* function, Ambertide::SourceLine where = {}) {
    LogException(u"Utilities", function, where.line, u"12000008", u"Error", u"%s",
                 u"Failed to convert received message. Error bad conversion");
}

}  // namespace

std::string convertFromWide(const std::u16string& text) {
    // On failure the caller sees only empty text; the failure itself goes to the exception log.
    if (auto converted = helper::TryToUTF8(text)) {
        return std::move(*converted);
    }
    ReportConversionFailure(u"Messaging::Utilities::convertFromWide");
    return {};
}

std::u16string convertToWide(const std::string& text) {
    if (auto converted = helper::TryToWString(text)) {
        return std::move(*converted);
    }
    ReportConversionFailure(u"Messaging::Utilities::convertToWide");
    return {};
}

std::unordered_map<std::string, std::string> ConvertMapToUtf8(
    const std::unordered_map<std::u16string, std::u16string>& map) {
    std::unordered_map<std::string, std::string> converted;
    converted.reserve(map.size());
    for (const auto& [key, value] : map) {
        converted.emplace(convertFromWide(key), convertFromWide(value));
    }
    return converted;
}

DWORD JoinUtf8ToWide(const std::vector<std::string>& texts, std::u16string& joined) {
    if (texts.empty()) {
        joined.clear();
        return kStatusSuccess;
    }
    if (texts.size() > kMaxJoinedTexts) {
        return kStatusRefused;
    }
    // A text that fails to convert adds nothing and the loop goes on, so one bad text shortens the
    // result instead of failing the call.
    for (const std::string& text : texts) {
        joined += convertToWide(text);
    }
    return kStatusSuccess;
}

std::u16string ToHexString(int32_t value) {
    static constexpr char16_t kDigits[] = u"0123456789abcdef";
    uint32_t bits = static_cast<uint32_t>(value);
    std::u16string text;
    // The do-while writes at least one digit, so 0 gives "0". For example, 255 gives "ff", and -1
    // is read as 0xFFFFFFFF and gives "ffffffff".
    do {
        text.insert(text.begin(), kDigits[bits & 0xF]);
        bits >>= 4;
    } while (bits != 0);
    return text;
}

}  // namespace Messaging::Utilities
