#include "messaging/webservice/MessageUrl.h"

#include <string>

#include "Common/ZelConstants.h"

namespace Messaging {
namespace {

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
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (IsUnreserved(c)) {
            out += static_cast<char16_t>(c);
            continue;
        }
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            AppendByte(out, static_cast<unsigned>(c));
        } else if (c < 0x800) {
            AppendByte(out, 0xC0 | (c >> 6));
            AppendByte(out, 0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            AppendByte(out, 0xE0 | (c >> 12));
            AppendByte(out, 0x80 | ((c >> 6) & 0x3F));
            AppendByte(out, 0x80 | (c & 0x3F));
        } else {
            AppendByte(out, 0xF0 | (c >> 18));
            AppendByte(out, 0x80 | ((c >> 12) & 0x3F));
            AppendByte(out, 0x80 | ((c >> 6) & 0x3F));
            AppendByte(out, 0x80 | (c & 0x3F));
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
