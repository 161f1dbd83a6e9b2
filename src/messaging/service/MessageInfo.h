// The service message as the message web service describes it: who the message is, what it
// was chosen for and the viewers that can show it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One viewer of a message.
struct ViewerInfo {
    std::u16string type;
    int32_t height = 0;
    int32_t width = 0;
    // The content type as written (smart-messaging container only).
    std::u16string contentType;
    // The URL to show (smart-messaging container whose content type is messaging-url).
    std::u16string url;
    // The whole content as compact JSON text (every other viewer type).
    std::u16string content;
    int32_t timeout = -1;
};

// The parsed message; callers treat it as unusable when parsing answered false.
struct MessageInfo {
    std::u16string id;
    std::u16string name;
    int32_t cohortId = 0;
    std::u16string cohortName;
    int32_t experimentId = 0;
    std::u16string experimentName;
    int32_t targetSegmentId = 0;
    std::u16string targetSegmentName;
    std::u16string sessionId;
    std::u16string priority;
    std::vector<ViewerInfo> viewers;
    bool isActive = false;
};
