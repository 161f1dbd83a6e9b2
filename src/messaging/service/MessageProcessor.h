// Reads the JSON text of one service message into a MessageInfo, checking its structure member
// by member and logging every defect.
#pragma once

#include <cstdint>
#include <string>

#include "messaging/json/JsonText.h"
#include "messaging/service/MessageInfo.h"

// Keeps no state: make one as a local object and run process once per message. Several may run
// on different threads at once. The steps are virtual so a processor can replace one of them;
// process reaches every step but processTopLevel through these operations.
class JSONProcessor {
public:
    using Value = Quillon::json::Value;

    // The message is the document's root when the section name is empty, else the root's member
    // of that name. An empty text answers true and leaves the record untouched. On false the
    // record holds what was set before the defect.
    virtual bool process(const std::u16string& section, const std::u16string& message,
                         MessageInfo& info);
    // process on a text the caller gives up: it is parsed in place, without a copy (for a
    // message the caller converted for the purpose). The text holds no meaningful text after.
    bool processInPlace(const std::u16string& section, std::u16string& message, MessageInfo& info);
    virtual bool processTopLevel(const Value& message, MessageInfo& info);
    virtual bool processContentSmtMsg(const Value& viewer, ViewerInfo& info);
    virtual bool processContent(const Value& viewer, ViewerInfo& info);
    virtual bool processURL(const Value& content, ViewerInfo& info);
    virtual int32_t processTimeout(const Value& content, ViewerInfo& info);
    virtual bool processMetadata(const Value& metadata, MessageInfo& info);
    virtual bool processExperiment(const Value& metadata, MessageInfo& info);
    virtual bool processTargetSegment(const Value& metadata, MessageInfo& info);
    virtual bool processCohort(const Value& metadata, MessageInfo& info);
    // Replaces the record's viewers only when every element is an object with a type.
    virtual bool processViewer(const Value& viewers, MessageInfo& info);
    // No virtual destructor: processors are locals, never deleted through this type.
};

// A JSONProcessor for readers of a message's identity and viewers that never show its content:
// a viewer's content (the bulk of a message, possibly megabytes) is checked to be there and its
// timeout read, but not written out as text, so its ViewerInfo::content stays empty.
class JSONSummaryProcessor : public JSONProcessor {
public:
    bool processContent(const Value& viewer, ViewerInfo& info) override;
};
