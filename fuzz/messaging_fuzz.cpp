// Runs what reads outside text in the messaging services on arbitrary input: the service
// message processor with the JSON facade, the runner-parameter parser with the line builder, and
// the policy document's general settings.
//
// The first byte chooses: bit 0 the target (0 service message, 1 runner parameters), bit 1 how
// the rest becomes UTF-16 (0 one unit per byte, 1 pairs of bytes as little-endian units, so
// surrogates and NULs appear), bit 2 whether the message sits in a "service_response" section,
// bit 3 (with bit 0 clear) the policy document instead of a service message.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "messaging/json/JSONFormatter.h"
#include "messaging/params/MessagingParams.h"
#include "messaging/policy/PolicyManager.h"
#include "messaging/service/MessageProcessor.h"
#include "messaging/text/TextHelpers.h"

namespace {

using zelfuzz::Check;

void FuzzServiceMessage(const std::u16string& text, bool inSection) {
    MessageInfo info;
    JSONProcessor().process(inSection ? u"service_response" : u"", text, info);

    Quillon::JSONFormatter formatter;
    const std::u16string before = formatter.Serialize();
    if (!formatter.Parse(text)) {
        // A refused parse keeps the document; an accepted non-object root is fine too.
        return;
    }
    // What the facade writes, it must read back.
    const std::u16string written = formatter.Serialize();
    Quillon::JSONFormatter again;
    Check(again.Parse(written));

    std::u16string s;
    int32_t i = 0;
    double d = 0;
    std::vector<std::u16string> texts;
    std::vector<Quillon::JSONFormatter> objects;
    Quillon::JSONFormatter metadata;
    formatter.GetString(u"id", s);
    formatter.GetInt(u"priority", i);
    formatter.GetDouble(u"priority", d);
    formatter.GetStringArray(u"viewers", texts);
    formatter.GetObjectArray(u"viewers", objects);
    formatter.GetObject(u"metadata", metadata);
    for (const Quillon::JSONFormatter& viewer : objects) {
        formatter.AppendObject(u"copies", viewer);
    }
    formatter.AddObject(u"metadata", metadata);
    formatter.AddString(u"id", s);
    Check(again.Parse(formatter.Serialize()));
}

// Runs the parser on the text as a whole line, then builds a line from the text's first four
// line-feed separated pieces and checks that no value reached another option.
void FuzzRunnerParameters(const std::u16string& text) {
    Messaging::MessagingParams params;
    params.ParseCmdLine(text);
    std::u16string value;
    params.ParseCmdParam(text.substr(0, text.find(u' ')), value);

    static const char16_t* const kKeys[] = {u"AppId", u"ModeId", u"EventType", u"CategoryId"};
    std::map<std::u16string, std::u16string> map;
    size_t start = 0;
    for (const char16_t* key : kKeys) {
        if (start > text.size()) {
            break;
        }
        const size_t end = text.find(u'\n', start);
        map[key] =
            text.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
        start = end == std::u16string::npos ? text.size() + 1 : end + 1;
    }
    Messaging::MessagingParams built;
    if (built.ParseParamMap(map) != 2001) {
        return;
    }
    auto trimmed = [&](const char16_t* key) {
        std::u16string v = map[key];
        return Messaging::text::TrimWhitespace(v);
    };
    Check(built.GetAppID() == trimmed(u"AppId"));
    std::u16string mode = trimmed(u"ModeId");
    Messaging::text::ToLowerInPlace(mode);
    Check(built.mode == (mode == u"get" ? 0 : mode == u"cleanup" ? 2 : 1));
    if (map.count(u"EventType") != 0) {
        Check(built.GetEventName() == trimmed(u"EventType"));
    }
    if (map.count(u"CategoryId") != 0) {
        Check(built.GetCategoryName() == trimmed(u"CategoryId"));
    }
    Check(built.GetMessageID().empty() && built.GetEnvironmentEventName().empty());
}

// The general settings of a policy document: numbers out of range or not numbers at all must
// give false, never escape.
void FuzzPolicy(const std::u16string& text) {
    static Messaging::PolicyManager policy;
    Messaging::PolicyGeneralSettings settings;
    policy.ParsePolicy(text, settings);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zelfuzz::QuietLogs();
    if (size == 0) {
        return 0;
    }
    const uint8_t selector = data[0];
    const std::u16string text = zelfuzz::Utf16Of(data + 1, size - 1, (selector & 0x02) != 0);
    if ((selector & 0x09) == 0x08) {
        FuzzPolicy(text);
    } else if ((selector & 0x01) == 0) {
        FuzzServiceMessage(text, (selector & 0x04) != 0);
    } else {
        FuzzRunnerParameters(text);
    }
    return 0;
}
