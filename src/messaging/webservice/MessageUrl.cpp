/*
 * Percent-encodes text as UTF-8 and assembles a message-request URL twice side by side: once to
 * send, and once with every context value masked. BuildMessageUrl writes through a UrlWriter. Its
 * Text, Value and PrivateValue calls decide, piece by piece, what each copy gets, and DropLast
 * trims a separator just written from both copies.
 */
#include "messaging/webservice/MessageUrl.h"

#include <string>

#include <zeltext.h>

#include "diagnostics/names/ZelConstants.h"

namespace Messaging {
namespace {

// Covers only the ASCII unreserved set; every other unit, ASCII or not, is encoded.
bool IsUnreserved(char32_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
           c == u'-' || c == u'.' || c == u'_' || c == u'~';
}

void AppendByte(std::u16string& out, unsigned byte) {
    static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
    out += u'%';
    out += kDigits[(byte >> 4) & 0xF];
    out += kDigits[byte & 0xF];
}

// Builds the sent and the shown URL side by side.
class UrlWriter {
public:
    explicit UrlWriter(const std::u16string& base) : url_{base, base} {}

    void Text(std::u16string_view literal) {
        url_.url += literal;
        url_.redacted += literal;
    }
    void Value(std::u16string_view value) {
        const std::u16string encoded = PercentEncode(value);
        url_.url += encoded;
        url_.redacted += encoded;
    }
    void PrivateValue(std::u16string_view value) {
        url_.url += PercentEncode(value);
        url_.redacted += u'*';
    }
    // Removes one unit from each copy. Callers use it only right after a one-unit literal, so both
    // copies lose the same separator.
    void DropLast() {
        url_.url.pop_back();
        url_.redacted.pop_back();
    }
    MessageUrl Take() { return std::move(url_); }

private:
    MessageUrl url_;
};

}  // namespace

std::u16string PercentEncode(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (IsUnreserved(text[i])) {
            out += text[i++];
            continue;
        }
        // Other characters go as their UTF-8 bytes; an unpaired surrogate as U+FFFD's.
        char32_t c = zel::text::NextUtf16(text, i);
        if (zel::text::IsSurrogate(c)) {
            c = zel::text::kReplacementCharacter;
        }
        char bytes[4];
        // For example, "é" is U+00E9, whose two UTF-8 bytes are written as "%C3%A9", and a space
        // becomes "%20".
        const size_t count = zel::text::EncodeUtf8(c, bytes);
        for (size_t k = 0; k < count; ++k) {
            AppendByte(out, static_cast<unsigned char>(bytes[k]));
        }
    }
    return out;
}

MessageUrl BuildMessageUrl(const std::u16string& baseUrl, const MessageQuery& query) {
    UrlWriter writer(baseUrl);
    writer.Text(u"messages/");
    if (!query.eventCodes.empty()) {
        writer.Text(u"from-event?event_code=");
        bool any = false;
        // A set's order is unspecified, so the order of the codes in the URL can differ between
        // runs. Empty codes are skipped; when all codes are empty, event_code stays empty.
        for (const auto& code : query.eventCodes) {
            if (!code.empty()) {
                writer.Value(code);
                writer.Text(u",");
                any = true;
            }
        }
        if (any) {
            writer.DropLast();
        }
        writer.Text(u"&");
    }
    if (!query.category.empty()) {
        writer.Text(u"from-category?category_code=");
        writer.Value(query.category);
        writer.Text(u"&");
    }
    if (query.eventCodes.empty() && query.category.empty()) {
        writer.Text(u"from-current-context?");
    }
    writer.Text(u"client_id=");
    writer.Value(query.clientId);
    writer.Text(u"&");
    if (!query.context.empty()) {
        // For example, clientId "c1" and context {k: v} give "...client_id=c1&k=v" in url and
        // "...client_id=c1&k=*" in redacted. The DropLast after the loop removes the trailing '&'.
        for (const auto& [key, value] : query.context) {
            if (key == Constants::kClientId) {
                continue;
            }
            writer.Value(key);
            writer.Text(u"=");
            writer.PrivateValue(value);
            writer.Text(u"&");
        }
        writer.DropLast();
    }
    if (!query.environmentEvent.empty()) {
        writer.Text(u"&environment_event=");
        writer.Value(query.environmentEvent);
    }
    if (query.retryCount > 0) {
        writer.Text(u"&retry_count=");
        // The digits are ASCII, so widening each byte is exact and no encoding is needed; the
        // count appears in both copies.
        const std::string digits = std::to_string(query.retryCount);
        writer.Text(std::u16string(digits.begin(), digits.end()));
    }
    if (!query.environmentState.empty()) {
        writer.Text(u"&env_state=");
        writer.Value(query.environmentState);
    }
    return writer.Take();
}

}  // namespace Messaging
