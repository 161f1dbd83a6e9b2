/*
 * Turns XML configuration text into an AppConfig in two stages. First, cheap scans of the raw text
 * check its length, nesting depth and 8-bit characters before rapidxml ever sees it. Then rapidxml
 * parses a null-terminated copy, and the parse* helpers walk the tree from Application downward.
 * Each helper returns a status where zero means success, and any nonzero status stops the walk and
 * is passed straight up, so the caller sees the first failure. config is reset at the start, so
 * after a failure it may still hold the fields and modules read before the failure.
 */
#include "framework/host/XMLConfigParser.h"

#include <rapidxml/rapidxml.hpp>

#include <exception>
#include <new>
#include <string_view>
#include <vector>

#include "diagnostics/ETWLogging.h"
#include "foundation/text/HexDigit.h"

namespace Ostrand {
namespace {

using Node = rapidxml::xml_node<char16_t>;
using Attribute = rapidxml::xml_attribute<char16_t>;

// Character references become one 8-bit character; closing tags must match their element.
constexpr int kParseFlags = rapidxml::parse_no_utf8 | rapidxml::parse_validate_closing_tags;

// Copies the value from pointer and length, so the result outlives the parse buffer.
std::u16string valueOf(const Attribute* attribute) {
    return std::u16string(attribute->value(), attribute->value_size());
}

// Any other value, such as "True" or "yes", counts as false.
bool isTrue(const Attribute* attribute) {
    const std::u16string value = valueOf(attribute);
    return value == u"true" || value == u"1";
}

// The XML reader looks at the low byte of each character only, so a character it would misread
// (above U+00FF, directly or as a character reference) makes the text unreadable. A UTF-8
// byte-order mark read one byte per character would be skipped silently; it is refused instead.
bool isEightBitText(const std::u16string& text) {
    // The three bytes of a UTF-8 byte-order mark, each held as one character.
    if (text.size() >= 3 && text[0] == 0xEF && text[1] == 0xBB && text[2] == 0xBF) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] > 0xFF) {
            return false;
        }
        if (text[i] != u'&' || i + 1 >= text.size() || text[i + 1] != u'#') {
            continue;
        }
        // After "&#", an optional x selects hexadecimal, and digits accumulate until one is not
        // valid for the base. The loop also stops once the code passes 0xFF, so a long run of
        // digits cannot grow it further. For example, "&#x100;" gives 0x100 and fails, while
        // "&#255;" gives 255 and passes.
        size_t j = i + 2;
        const bool hex = j < text.size() && text[j] == u'x';
        j += hex ? 1 : 0;
        unsigned long code = 0;
        for (; j < text.size() && code <= 0xFF; ++j) {
            const char16_t c = text[j];
            const int digit = zel::text::HexDigitValue(c);
            if (digit < 0 || digit >= (hex ? 16 : 10)) {
                break;
            }
            code = code * (hex ? 16 : 10) + static_cast<unsigned long>(digit);
        }
        if (code > 0xFF) {
            return false;
        }
    }
    return true;
}

// A configuration is a few kilobytes and four levels deep. The XML reader descends one call per
// nested element, so a deeply nested text would exhaust the stack: texts beyond these bounds are
// refused before they are read.
constexpr size_t kMaxTextLength = 1024 * 1024;
constexpr size_t kMaxElementDepth = 32;

// Finds `marker` at or after `from`; the position just after it, or the text's end.
size_t skipPast(const std::u16string& text, size_t from, std::u16string_view marker) {
    const size_t at = text.find(marker.data(), from, marker.size());
    return at == std::u16string::npos ? text.size() : at + marker.size();
}

// The deepest element nesting of the text, counted as the XML reader would descend: comments,
// CDATA sections, declarations and processing instructions are skipped, quoted attribute
// values may hold '>' and '/', and an element closed by "/>" does not nest. A text that is not
// well-formed may be counted too deep or too shallow; the reader refuses it either way.
bool nestsWithinBound(const std::u16string& text) {
    size_t depth = 0;
    size_t i = 0;
    // Each pass starts at the next '<' and moves i past the construct it opens; an unterminated
    // comment or section moves i to the end, which ends the loop.
    while ((i = text.find(u'<', i)) != std::u16string::npos) {
        const std::u16string_view rest = std::u16string_view(text).substr(i);
        if (rest.starts_with(u"<!--")) {
            i = skipPast(text, i + 4, u"-->");
        } else if (rest.starts_with(u"<![CDATA[")) {
            i = skipPast(text, i + 9, u"]]>");
        } else if (rest.starts_with(u"<?")) {
            i = skipPast(text, i + 2, u"?>");
        } else if (rest.starts_with(u"<!")) {
            i = skipPast(text, i + 2, u">");
        } else if (rest.starts_with(u"</")) {
            // A closing tag never takes the depth below zero, so stray closing tags cannot wrap
            // the unsigned counter.
            depth -= depth > 0 ? 1 : 0;
            i = skipPast(text, i + 2, u">");
        } else {
            // Scans to the '>' that ends the start tag, ignoring any '>' inside a quoted attribute
            // value.
            char16_t quote = 0;
            size_t j = i + 1;
            for (; j < text.size(); ++j) {
                const char16_t c = text[j];
                if (quote != 0) {
                    quote = c == quote ? 0 : quote;
                } else if (c == u'"' || c == u'\'') {
                    quote = c;
                } else if (c == u'>') {
                    break;
                }
            }
            // A tag ending in "/>" leaves the depth unchanged, while an unterminated tag is
            // counted as nesting. For example, "<a><b/><c><d>" reaches depth 3.
            if (j >= text.size() || text[j - 1] != u'/') {
                if (++depth > kMaxElementDepth) {
                    return false;
                }
            }
            // Moves past the '>'. For an unterminated tag, j + 1 lies beyond the end, so the next
            // find returns npos.
            i = j + 1;
        }
    }
    return true;
}

ModuleStatus parseSubscriptions(const Node* module, const char16_t* element,
                                std::vector<SubscriptionDescription>& out) {
    // Visits every child element with the given name in document order; a missing name attribute
    // on any one of them fails the module.
    for (const Node* node = module->first_node(element); node != nullptr;
         node = node->next_sibling(element)) {
        const Attribute* name = node->first_attribute(u"name");
        if (name == nullptr) {
            return MODULE_STATUS_NOT_FOUND;
        }
        SubscriptionDescription subscription;
        subscription.name = valueOf(name);
        // An absent trigger_load or session_filter keeps the SubscriptionDescription default.
        if (const Attribute* trigger = node->first_attribute(u"trigger_load")) {
            subscription.triggerLoad = isTrue(trigger);
        }
        if (const Attribute* session = node->first_attribute(u"session_filter")) {
            subscription.sessionFilter = isTrue(session);
        }
        out.push_back(std::move(subscription));
    }
    return MODULE_STATUS_SUCCESS;
}

ModuleStatus parseModuleEntry(const Node* node, AppConfig& config) {
    const Attribute* name = node->first_attribute(u"name");
    const Attribute* binaryFile = node->first_attribute(u"binary_file");
    if (name == nullptr || binaryFile == nullptr) {
        return MODULE_STATUS_NOT_FOUND;
    }
    ModuleDescription module;
    module.name = valueOf(name);
    module.binaryFile = valueOf(binaryFile);
    // Optional text attributes are each copied into their field only when present, so absent ones
    // keep the ModuleDescription defaults.
    const struct {
        const char16_t* attribute;
        std::u16string* field;
    } texts[] = {
        {u"config_file", &module.configFile}, {u"config_path", &module.configPath},
        {u"binary_path", &module.binaryPath}, {u"log_group_name", &module.logGroupName},
        {u"start_type", &module.startType},
    };
    for (const auto& text : texts) {
        if (const Attribute* attribute = node->first_attribute(text.attribute)) {
            *text.field = valueOf(attribute);
        }
    }
    if (const Attribute* factory = node->first_attribute(u"factory_enabled")) {
        module.factoryEnabled = isTrue(factory) ? 1 : 0;
    }
    // A nonzero status converts to true, so a failing subscription list ends the module before it
    // is pushed into config.modules.
    if (const ModuleStatus status =
            parseSubscriptions(node, u"Subscription", module.subscriptions)) {
        return status;
    }
    if (const ModuleStatus status =
            parseSubscriptions(node, u"RegexSubscription", module.regexSubscriptions)) {
        return status;
    }
    config.modules.push_back(std::move(module));
    return MODULE_STATUS_SUCCESS;
}

ModuleStatus parseSearchPathsXML(const Node* application, AppConfig& config) {
    const Node* paths = application->first_node(u"SearchPaths");
    if (paths == nullptr) {
        return MODULE_STATUS_SUCCESS;
    }
    for (const Node* node = paths->first_node(u"Path"); node != nullptr;
         node = node->next_sibling(u"Path")) {
        const Attribute* path = node->first_attribute(u"path");
        if (path == nullptr) {
            return MODULE_STATUS_NOT_FOUND;
        }
        config.searchPaths.push_back(valueOf(path));
    }
    return MODULE_STATUS_SUCCESS;
}

// Always succeeds; a MessageBus element only produces a warning.
ModuleStatus parseMessageBusXML(const Node* application) {
    if (application->first_node(u"MessageBus") != nullptr) {
        ZEL_LOG(ETWLogging::LevelWarning, u"Ostrand::XMLConfigParser::parseMessageBusXML",
                u"The message bus node is no longer supported. It will be ignored.");
    }
    return MODULE_STATUS_SUCCESS;
}

ModuleStatus parseModuleXML(const Node* application, AppConfig& config) {
    const Node* modules = application->first_node(u"Modules");
    if (modules == nullptr) {
        return MODULE_STATUS_SUCCESS;
    }
    for (const Node* node = modules->first_node(u"Module"); node != nullptr;
         node = node->next_sibling(u"Module")) {
        if (const ModuleStatus status = parseModuleEntry(node, config)) {
            return status;
        }
    }
    return MODULE_STATUS_SUCCESS;
}

// The steps run in a fixed order: appcode, search paths, message bus, modules. The first nonzero
// status is returned and later parts are not read.
ModuleStatus parseApplicationXML(const Node* application, AppConfig& config) {
    const Attribute* appcode = application->first_attribute(u"appcode");
    if (appcode == nullptr) {
        return MODULE_STATUS_NOT_FOUND;
    }
    config.appcode = valueOf(appcode);
    if (const ModuleStatus status = parseSearchPathsXML(application, config)) {
        return status;
    }
    if (const ModuleStatus status = parseMessageBusXML(application)) {
        return status;
    }
    return parseModuleXML(application, config);
}

}  // namespace

ModuleStatus XMLConfigParser::parse(const std::u16string& text, AppConfig& config) {
    // Reset first so that nothing from an earlier parse survives into this one.
    config = AppConfig();
    const auto notWellFormed = [&config] {
        ZEL_LOG(ETWLogging::LevelError, u"Ostrand::XMLConfigParser::parse",
                u"Invalid XML Config file. AppCode: %ls", config.appcode.c_str());
        return MODULE_STATUS_DATA_ERROR;
    };
    // Both bounds are checked on the raw text before any copy or parse, so an oversized or deeply
    // nested text costs only a linear scan.
    if (text.size() > kMaxTextLength || !nestsWithinBound(text)) {
        ZEL_LOG(ETWLogging::LevelError, u"Ostrand::XMLConfigParser::parse",
                u"The configuration text is longer than %lu characters or nests elements deeper "
                u"than %lu levels",
                static_cast<ULONG>(kMaxTextLength), static_cast<ULONG>(kMaxElementDepth));
        return notWellFormed();
    }
    // One leading U+FEFF is dropped before copying, and the 8-bit check below runs on the same
    // shortened text, since U+FEFF itself is above 0xFF.
    const size_t skip = !text.empty() && text[0] == 0xFEFF ? 1 : 0;
    std::vector<char16_t> buffer;
    try {
        // rapidxml parses in place and needs a writable, null-terminated buffer. Reserving first
        // means a failed allocation shows up as an exception here, which is reported as
        // MODULE_STATUS_UNSUCCESSFUL.
        buffer.reserve(text.size() - skip + 1);
        buffer.assign(text.begin() + static_cast<std::ptrdiff_t>(skip), text.end());
        buffer.push_back(u'\0');
    } catch (const std::exception&) {
        return MODULE_STATUS_UNSUCCESSFUL;
    }

    rapidxml::xml_document<char16_t> document;
    // The parse runs only when the 8-bit check passes; rapidxml reports malformed text by
    // throwing, and that is caught and turned into a data error.
    bool wellFormed = isEightBitText(text.substr(skip));
    if (wellFormed) {
        try {
            document.parse<kParseFlags>(buffer.data());
        } catch (const std::exception&) {
            wellFormed = false;
        }
    }
    if (!wellFormed) {
        return notWellFormed();
    }
    // The root must be named Application; any other root element gives NOT_FOUND rather than a
    // data error.
    const Node* application = document.first_node(u"Application");
    if (application == nullptr) {
        return MODULE_STATUS_NOT_FOUND;
    }
    return parseApplicationXML(application, config);
}

}  // namespace Ostrand
