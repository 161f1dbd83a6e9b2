/*
 * Turns the message web service's JSON text into a MessageInfo. process refuses oversized or too
 * deeply nested text and then parses a copy in place; processInPlace optionally steps into a named
 * section and then runs processTopLevel (id, name, priority, is_active, then metadata with cohort,
 * experiment, target segment and session id) followed by processViewer. Each viewer's content goes
 * to processContentSmtMsg or processContent according to its type, and JSONSummaryProcessor has a
 * processContent of its own that keeps only the timeout. Missing required parts log an error and
 * return false, which leaves info partly filled; optional parts are only logged.
 */
#include "messaging/service/MessageProcessor.h"

#include <algorithm>
#include <iterator>

#include "diagnostics/ETWLogging.h"
#include "messaging/json/JsonMemberReaders.h"
#include "messaging/text/TextHelpers.h"

namespace {

using ETWLogging::LevelError;
using ETWLogging::LevelNormal;
using Quillon::json::FindMember;
using Value = Quillon::json::Value;

// Compared exactly with the viewer's "type", letter case included, to pick the smart-messaging
// content path.
constexpr char16_t kSmartMessagingViewer[] = u"message-container-smartmessaging";

// The texts of one of the three id-and-name members of "metadata".
struct IdNameMember {
    const char16_t* function;
    const char16_t* member;
    const char16_t* missingText;
    const char16_t* idText;
    bool idTextTakesZero;  // the text carries a %d, logged with 0
    const char16_t* nameText;
    // The level of the empty-name line: normal for the cohort, error for the experiment and the
    // target segment.
    DWORD nameLevel;
};

constexpr IdNameMember kCohort{u"JSONProcessor::processCohort",
                               u"cohort",
                               u"JSON Message improperly formatted: No \"cohort\" field detected. ",
                               u"JSON Message improperly formatted: Cohort ID cannot be empty.",
                               false,
                               u"JSON Message improperly formatted: Cohort name is empty.",
                               LevelNormal};
constexpr IdNameMember kExperiment{
    u"JSONProcessor::processExperiment",
    u"experiment",
    u"JSON Message improperly formatted: No \"experiment\" field detected. ",
    u"JSON Message improperly formatted: Experiment ID cannot be empty. %d",
    true,
    u"JSON Message improperly formatted: Experiment name cannot be empty.",
    LevelError};
constexpr IdNameMember kTargetSegment{
    u"JSONProcessor::processTargetSegment",
    u"target_segment",
    u"JSON Message improperly formatted: No \"target_segment\" field detected. ",
    u"JSON Message improperly formatted: Target Segment ID cannot be empty.",
    false,
    u"JSON Message improperly formatted: Target Segment name cannot be empty.",
    LevelError};

// Fails when the member is missing or its "id" cannot be read as an integer. A missing or empty
// "name" is only logged. id and name are assigned only on success, so a failure leaves both of the
// caller's fields as they were.
bool ProcessIdName(const IdNameMember& m, const Value& metadata, int32_t& id,
                   std::u16string& name) {
    const Value* member = FindMember(metadata, m.member);
    if (member == nullptr) {
        ZEL_LOG(LevelError, m.function, m.missingText);
        return false;
    }
    int32_t readId = 0;
    if (!getJsonIntMember(*member, u"id", readId)) {
        if (m.idTextTakesZero) {
            ZEL_LOG(LevelError, m.function, m.idText, 0);
        } else {
            ZEL_LOG(LevelError, m.function, m.idText);
        }
        return false;
    }
    std::u16string readName;
    // The result is ignored: a missing or non-string name leaves readName empty, which is logged
    // at the level below without failing.
    getJsonStringMember(*member, u"name", readName);
    if (readName.empty()) {
        ZEL_LOG(m.nameLevel, m.function, m.nameText);
    }
    id = readId;
    name = std::move(readName);
    return true;
}

// The viewer's "content", logging its absence for the calling step.
const Value* FindContent(const Value& viewer, const char16_t* function) {
    const Value* content = FindMember(viewer, u"content");
    if (content == nullptr) {
        ZEL_LOG(LevelError, function,
                u"JSON Message improperly formatted: No Content section detected");
    }
    return content;
}

// Content types compare without white space and without regard to ASCII case, so
// "Messaging - URL" is the messaging-url type.
std::u16string NormalisedContentType(const std::u16string& type) {
    // Example: "Messaging - URL" loses its spaces to become "Messaging-URL", then is lower-cased
    // to "messaging-url".
    std::u16string normalised;
    std::copy_if(type.begin(), type.end(), std::back_inserter(normalised),
                 [](char16_t c) { return !Messaging::text::IsClassicSpace(c); });
    Messaging::text::ToLowerInPlace(normalised);
    return normalised;
}

}  // namespace

bool JSONProcessor::process(const std::u16string& section, const std::u16string& message,
                            MessageInfo& info) {
    constexpr const char16_t* kFunction = u"JSONProcessor::process";
    // An empty message is not an error: it returns true and leaves info untouched.
    if (message.empty()) {
        ZEL_LOG(LevelNormal, kFunction, u"Message is empty.");
        return true;
    }
    // A message may be megabytes of text: parsed in a copy whose strings stay where they are,
    // instead of parsing strings aside and copying them once more into the document. A text
    // the parse would refuse for its size or nesting is refused before it is copied.
    if (!Quillon::json::IsWithinParseBounds(message)) {
        ZEL_LOG(LevelError, kFunction, u"Unable to parse JSON message");
        return false;
    }
    // The copy is needed because the in-place parse writes into the text it parses, and message is
    // const.
    std::u16string text = message;
    return processInPlace(section, text, info);
}

bool JSONProcessor::processInPlace(const std::u16string& section, std::u16string& text,
                                   MessageInfo& info) {
    constexpr const char16_t* kFunction = u"JSONProcessor::process";
    // The same empty check, for callers that call processInPlace directly.
    if (text.empty()) {
        ZEL_LOG(LevelNormal, kFunction, u"Message is empty.");
        return true;
    }
    // Parsed in place, so the document's strings point into text; text must outlive every use of
    // document and its values.
    Quillon::json::Document document;
    if (!Quillon::json::ParseTextInPlace(document, text)) {
        ZEL_LOG(LevelError, kFunction, u"Unable to parse JSON message");
        return false;
    }
    if (!document.IsObject()) {
        ZEL_LOG(LevelError, kFunction,
                u"JSON Message improperly formatted: Unable to Parse JSON String to Document.");
        return false;
    }
    // body is the whole document, or the named section when one is asked for; an empty section
    // name means the top level.
    const Value* body = &document;
    if (!section.empty()) {
        body = FindMember(document, section);
        if (body == nullptr) {
            // Only a failed publish's report asks for the section, of whatever payload it did
            // not deliver (a digest has none): a warning, the publish's failure is the error.
            ZEL_LOG(ETWLogging::LevelWarning, kFunction,
                    u"JSON Message improperly formatted: No serice response section detected");
            return false;
        }
    }
    // The top level is read before the viewers; a failure in either leaves info holding whatever
    // was already written.
    if (!JSONProcessor::processTopLevel(*body, info)) {
        ZEL_LOG(LevelError, kFunction, u" Unable to process top level information.");
        return false;
    }
    const Value* viewers = FindMember(*body, u"viewers");
    if (viewers == nullptr) {
        ZEL_LOG(LevelError, kFunction,
                u"JSON Message improperly formatted: No \"viewers\" field detected. ");
        return false;
    }
    if (!processViewer(*viewers, info)) {
        ZEL_LOG(LevelError, kFunction, u"Unable to Process \"viewers\" field.");
        return false;
    }
    return true;
}

bool JSONProcessor::processTopLevel(const Value& message, MessageInfo& info) {
    constexpr const char16_t* kFunction = u"JSONProcessor::processTopLevel";
    std::u16string id;
    // The id is the one required top-level string; a missing or empty id fails the message.
    if (!getJsonStringMember(message, u"id", id) || id.empty()) {
        ZEL_LOG(LevelError, kFunction, u"JSON Message improperly formatted: ID cannot be empty.");
        return false;
    }
    info.id = std::move(id);

    std::u16string name;
    // A missing name is logged but accepted, and info.name ends up empty.
    if (!getJsonStringMember(message, u"name", name) || name.empty()) {
        ZEL_LOG(LevelError, kFunction, u"JSON Message improperly formatted: Messsage name empty.");
    }
    info.name = std::move(name);

    std::u16string priority;
    if (!getJsonStringMember(message, u"priority", priority) || priority.empty()) {
        ZEL_LOG(LevelError, kFunction, u"JSON Message improperly formatted: priority is empty.");
        // Makes sure the stored priority is empty whichever way reading failed.
        priority.clear();
    }
    info.priority = std::move(priority);

    const Value* active = FindMember(message, u"is_active");
    // The message counts as active unless "is_active" is a boolean false: a missing member or
    // "is_active": "no" both give true.
    info.isActive = active == nullptr || !active->IsBool() || active->GetBool();

    const Value* metadata = FindMember(message, u"metadata");
    if (metadata == nullptr) {
        ZEL_LOG(LevelError, kFunction,
                u"JSON Message improperly formatted: No \"metadata\" field detected. ");
        return false;
    }
    ZEL_LOG(LevelNormal, kFunction, u"Top Level info has been successfully processed.");
    // The metadata's result becomes the top-level result; the success line is logged before it is
    // known.
    return processMetadata(*metadata, info);
}

bool JSONProcessor::processMetadata(const Value& metadata, MessageInfo& info) {
    constexpr const char16_t* kFunction = u"JSONProcessor::processMetadata";
    if (!metadata.IsObject()) {
        ZEL_LOG(LevelError, kFunction,
                u"Improperly formatted JSON: Metadata section must be a JSON object.");
        return false;
    }
    // Read in a fixed order, and the first failing member stops the rest; session_id is read only
    // when all three succeed.
    if (!processCohort(metadata, info)) {
        ZEL_LOG(LevelError, kFunction,
                u"JSON Message improperly formatted. Unable to get cohort information.");
        return false;
    }
    if (!processExperiment(metadata, info)) {
        ZEL_LOG(LevelError, kFunction,
                u"JSON Message improperly formatted. Unable to get experiment ID.");
        return false;
    }
    if (!processTargetSegment(metadata, info)) {
        ZEL_LOG(LevelError, kFunction,
                u"JSON Message improperly formatted. Unable to get target Segment ID.");
        return false;
    }
    std::u16string sessionId;
    // session_id is optional: when it is missing, info.sessionId is left empty.
    getJsonStringMember(metadata, u"session_id", sessionId);
    info.sessionId = std::move(sessionId);
    return true;
}

bool JSONProcessor::processCohort(const Value& metadata, MessageInfo& info) {
    return ProcessIdName(kCohort, metadata, info.cohortId, info.cohortName);
}

bool JSONProcessor::processExperiment(const Value& metadata, MessageInfo& info) {
    return ProcessIdName(kExperiment, metadata, info.experimentId, info.experimentName);
}

bool JSONProcessor::processTargetSegment(const Value& metadata, MessageInfo& info) {
    return ProcessIdName(kTargetSegment, metadata, info.targetSegmentId, info.targetSegmentName);
}

bool JSONProcessor::processViewer(const Value& viewers, MessageInfo& info) {
    constexpr const char16_t* kFunction = u"JSONProcessor::processViewer";
    if (!viewers.IsArray()) {
        ZEL_LOG(LevelError, kFunction,
                u"JSON Message improperly formatted: Viewers must be in the form of an array.");
        return false;
    }
    // Viewers are collected aside, so info.viewers is replaced only when the whole array passes; a
    // failure keeps the earlier viewers.
    std::vector<ViewerInfo> parsed;
    for (const Value& element : viewers.GetArray()) {
        if (!element.IsObject()) {
            ZEL_LOG(LevelError, kFunction,
                    u"JSON Message improperly formatted: Elements of the \"viewer\" array must be "
                    u"JSON Objects. ");
            return false;
        }
        ViewerInfo viewer;
        // A viewer without a string "type" fails the whole array, without a log line from this
        // method.
        if (!getJsonStringMember(element, u"type", viewer.type)) {
            return false;
        }
        const Value* dimensions = FindMember(element, u"dimensions");
        if (dimensions == nullptr) {
            // Dimensions are optional; when they are missing or not an object the viewer is still
            // kept, with height and width at 0.
            ZEL_LOG(LevelNormal, kFunction, u"No Dimensions available");
        } else if (!dimensions->IsObject()) {
            ZEL_LOG(LevelError, kFunction, u"Viewer object improperly formatted");
        } else {
            getJsonIntMember(*dimensions, u"height", viewer.height);
            getJsonIntMember(*dimensions, u"width", viewer.width);
        }
        // A content failure is logged, but the viewer is still kept and the array does not fail.
        const bool contentDone = viewer.type == kSmartMessagingViewer
                                     ? processContentSmtMsg(element, viewer)
                                     : processContent(element, viewer);
        if (!contentDone) {
            ZEL_LOG(LevelError, kFunction,
                    u" Unable to process the content for the viewer of type %s.", viewer.type);
        }
        parsed.push_back(std::move(viewer));
    }
    ZEL_LOG(LevelNormal, kFunction, u"Viewer information processed successfully");
    info.viewers = std::move(parsed);
    return true;
}

bool JSONProcessor::processContentSmtMsg(const Value& viewer, ViewerInfo& info) {
    constexpr const char16_t* kFunction = u"JSONProcessor::processContentSmtMsg";
    const Value* content = FindContent(viewer, kFunction);
    if (content == nullptr) {
        return false;
    }
    // The timeout is read first, so a viewer keeps it even when its content type is missing.
    processTimeout(*content, info);
    std::u16string type;
    if (!getJsonStringMember(*content, u"type", type)) {
        ZEL_LOG(LevelError, kFunction,
                u"JSON Message improperly formatted: No Content type specified.");
        return false;
    }
    // The type is kept as written; only the comparison uses the normalised form.
    info.contentType = type;
    if (NormalisedContentType(type) == u"messaging-url") {
        ZEL_LOG(LevelNormal, kFunction,
                u" Output type is \"messaging - url\". Extracting url value...");
        if (!processURL(*content, info)) {
            return false;
        }
        ZEL_LOG(LevelNormal, kFunction, u"JSON Message Output has been processed successfully.");
        return true;
    }
    ZEL_LOG(LevelNormal, kFunction,
            u" Output type is not \"messaging - url\" and will be ignored. ");
    // Any other content type leaves no URL, and the viewer still succeeds.
    info.url.clear();
    return true;
}

bool JSONProcessor::processContent(const Value& viewer, ViewerInfo& info) {
    constexpr const char16_t* kFunction = u"JSONProcessor::processContent";
    const Value* content = FindContent(viewer, kFunction);
    if (content == nullptr) {
        return false;
    }
    processTimeout(*content, info);
    // The whole content is serialised back to compact JSON text, whatever its shape.
    info.content = Quillon::json::WriteCompact(*content);
    ZEL_LOG(LevelNormal, kFunction, u"JSON Message Content has been processed successfully.");
    return true;
}

// The summary form checks for content and keeps only its timeout, with no content text; its log
// lines use the JSONProcessor name.
bool JSONSummaryProcessor::processContent(const Value& viewer, ViewerInfo& info) {
    constexpr const char16_t* kFunction = u"JSONProcessor::processContent";
    const Value* content = FindContent(viewer, kFunction);
    if (content == nullptr) {
        return false;
    }
    processTimeout(*content, info);
    ZEL_LOG(LevelNormal, kFunction, u"JSON Message Content has been processed successfully.");
    return true;
}

bool JSONProcessor::processURL(const Value& content, ViewerInfo& info) {
    constexpr const char16_t* kFunction = u"JSONProcessor::processURL";
    // The URL is read straight into info.url; a missing or non-string url fails only this viewer's
    // content.
    if (!getJsonStringMember(content, u"url", info.url)) {
        ZEL_LOG(LevelNormal, kFunction, u"The selected viewer does not contain a url ");
        return false;
    }
    ZEL_LOG(LevelNormal, kFunction, u"URL to be displayed successfully parsed from message.");
    return true;
}

int32_t JSONProcessor::processTimeout(const Value& content, ViewerInfo& info) {
    // -1 stays when "timeout" is missing or not an integer; the value is both stored and returned.
    int32_t timeout = -1;
    getJsonIntMember(content, u"timeout", timeout);
    info.timeout = timeout;
    return timeout;
}
