// The web request's conversation with the alert manager: queue idle, an instance id, the
// device class from the settings manager, then the show request, which the alert manager
// answers with "AlertManager.Alert.<id>.Queued.<instance>" when it took the message.
#include <map>
#include <string>

#include "diagnostics/exception/QnException.h"
#include "diagnostics/names/ZelConstants.h"
#include "diagnostics/ETWLogging.h"
#include "foundation/HelperFunctions.h"
#include "foundation/UtilityFunctions.h"
#include "framework/ModuleStatus.h"
#include "framework/bus/Reply.h"
#include "messaging/json/JsonMemberReaders.h"
#include "messaging/json/JsonText.h"
#include "messaging/json/ShowRequestFields.h"
#include "messaging/service/MessageProcessor.h"
#include "messaging/json/SequencerHelpers.h"
#include "modules/sequencer/web/CZelWebRequest.h"
#include "foundation/logging/FormatAt.h"

namespace Messaging {

using ETWLogging::LevelError;
using ETWLogging::LevelInformation;
namespace json = Quillon::json;

namespace {

constexpr char16_t kL3Property[] = u"Device/OEMFeaturedPC";
constexpr char16_t kWacViewer[] = u"windows-action-center";

template <typename... Args>
void Report(const char16_t* function, Ambertide::FormatAt format, const Args&... args) {
    LogException(u"CZelWebRequest", function, format.line, u"12000008", u"Error", format.text,
                 args...);
}

std::u16string Decimal(uint64_t value) {
    return helper::ToWString(std::to_string(value));
}

std::u16string Decimal(int32_t value) {
    return helper::ToWString(std::to_string(value));
}

const std::u16string kUnsuccessful = Decimal(uint64_t{MODULE_STATUS_UNSUCCESSFUL});

// The alert-manager viewer that shows a service viewer type; null when none does.
const char16_t* AlertManagerViewer(const std::u16string& type) {
    if (type == u"message-container-zelviewer") {
        return u"ZEL";
    }
    if (type == kWacViewer) {
        return u"WAC";
    }
    return nullptr;
}

json::Value Text(const std::u16string& text, json::Allocator& allocator) {
    return json::Value(text.c_str(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

std::u16string Lower(std::u16string text) {
    helper::ToLowerInPlace(text);
    return text;
}

}  // namespace

bool CZelWebRequest::IsSafeMessageId(const std::u16string& id) {
    if (id.empty() || id.size() > 128) {
        return false;
    }
    for (char16_t c : id) {
        const bool letter = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
        const bool digit = c >= u'0' && c <= u'9';
        if (!letter && !digit && c != u'-' && c != u'_') {
            return false;
        }
    }
    return true;
}

uint32_t CZelWebRequest::PublishMessage() {
    constexpr char16_t kFunction[] = u"Messaging::CZelWebRequest::PublishMessage";
    if (!isAlertManagerIdle()) {
        ZEL_LOG(LevelInformation, kFunction, u"AM is not idle. retry");
        return kAlertManagerBusy;
    }
    MessageInfo received;
    if (!ParseMessage(received)) {
        ZEL_LOG(LevelInformation, kFunction, u"ParseMessage failed");
        return kUnparsable;
    }
    message_ = std::move(received);
    const MessageInfo& parsed = message_;
    // The id becomes part of the show request's bus name.
    if (!IsSafeMessageId(parsed.id)) {
        Report(kFunction, u"Message id %s cannot name an alert-manager request", parsed.id);
        return kUnparsable;
    }
    std::u16string instanceId;
    if (!requestInstance(instanceId)) {
        ZEL_LOG(LevelError, kFunction, u"Unable to get the instanceid from alertmanager");
        return kNoInstanceId;
    }
    std::u16string payload;
    if (!GetMessagePayload(parsed, instanceId, payload)) {
        ZEL_LOG(LevelError, kFunction,
                u"Failed to prepare message payload for AM 2.0 from service response %s",
                request().getServiceMessage());
        return kNoPayload;
    }
    if (!SendAlertContent(parsed.id, instanceId, payload)) {
        ZEL_LOG(LevelError, kFunction, u"failed to SendAlertContent");
        return kNotQueued;
    }
    return 0;
}

bool CZelWebRequest::ParseMessage(MessageInfo& info) {
    const std::u16string& text = request().getServiceMessage();
    if (!text.empty()) {
        // The alert manager gets the service response itself: the viewers' content texts, which
        // may be megabytes, are not read here.
        JSONSummaryProcessor processor;
        if (processor.process(u"", text, info)) {
            return true;
        }
    }
    Report(u"Messaging::CZelWebRequest::ParseMessage", u"Failed to parse service response data. %s",
           text);
    return false;
}

bool CZelWebRequest::requestInstance(std::u16string& instanceId) {
    constexpr char16_t kFunction[] = u"Messaging::CZelWebRequest::requestInstance";
    constexpr char16_t kLabel[] = u"Failed to request an instance id for the alert";
    auto message = Ostrand::Message::create(u"AlertManager.Alert.GetId", kSender, u"");
    if (!busClient()) {
        ZEL_LOG(LevelError, kFunction, u"Failed to get message bus client");
        ReportPublishFailed(kLabel, kUnsuccessful);
        return false;
    }
    std::shared_ptr<Ostrand::Reply> reply;
    const Ostrand::ModuleStatus sent = message
                                           ? busClient()->request(message, reply, kRequestTimeout)
                                           : MODULE_STATUS_UNSUCCESSFUL;
    if (sent != 0) {
        ZEL_LOG(LevelError, kFunction, u"Failed to request an instance id for the alert. %u", sent);
        ReportPublishFailed(kLabel, Decimal(uint64_t{sent}));
        return false;
    }
    if (!reply || reply->wait() != Ostrand::REPLY_STATUS_RECEIVED || !reply->getMessage()) {
        ZEL_LOG(LevelError, kFunction, u"Failed to get response to get instance id request.");
        ReportPublishFailed(u"Failed to get response to get instance id request", u"0");
        return false;
    }
    instanceId = reply->getMessage()->getPayload();
    return true;
}

std::u16string CZelWebRequest::getProduct(const std::u16string& applicationId) {
    return Lower(applicationId) == Constants::kBrenmoorApplicationId ? u"BrenmoorZEL" : u"ZEL";
}

bool CZelWebRequest::isL3Device() {
    constexpr char16_t kFunction[] = u"Messaging::CZelWebRequest::isL3Device";
    if (!busClient()) {
        ZEL_LOG(LevelError, kFunction, u"Failed to get message bus client");
        return false;
    }
    json::Document query(rapidjson::kObjectType);
    query.AddMember(u"name", json::Value(kL3Property, query.GetAllocator()), query.GetAllocator());
    auto message = Ostrand::Message::create(u"SETTINGS_MANAGER_GET_PROPERTY", kSender,
                                            JsonValueToString(query));
    std::shared_ptr<Ostrand::Reply> reply;
    const Ostrand::ModuleStatus sent = message
                                           ? busClient()->request(message, reply, kRequestTimeout)
                                           : MODULE_STATUS_UNSUCCESSFUL;
    if (sent != 0) {
        ZEL_LOG(LevelError, kFunction, u"Failed to request an L3 status. %u", sent);
        return false;
    }
    if (!reply || reply->wait() != Ostrand::REPLY_STATUS_RECEIVED) {
        ZEL_LOG(LevelError, kFunction, u"Failed to get response to get L3 status request.");
        return false;
    }
    auto answer = reply->getMessage();
    if (!answer) {
        ZEL_LOG(LevelError, kFunction, u"Invalid response for L3 status");
        return false;
    }
    json::Document document;
    if (!json::ParseText(document, answer->getPayload()) || !document.IsObject()) {
        ZEL_LOG(LevelError, kFunction, u"Failed to parse L3 response data");
        return false;
    }
    std::u16string name;
    if (!getJsonStringMember(document, u"name", name)) {
        ZEL_LOG(LevelError, kFunction, u"Failed to get the name from response data");
        return false;
    }
    if (name != kL3Property) {
        ZEL_LOG(LevelError, kFunction, u"Mismatched settings received for L3 settings");
        return false;
    }
    const json::Value* status = json::FindMember(document, u"status");
    if (status == nullptr || !status->IsBool()) {
        ZEL_LOG(LevelError, kFunction, u"Failed to get the L3 status");
        return false;
    }
    if (!status->GetBool()) {
        ZEL_LOG(LevelInformation, kFunction, u"L3 status not configured");
        return false;
    }
    std::u16string value;
    if (!getJsonStringMember(document, u"value", value)) {
        ZEL_LOG(LevelError, kFunction, u"Failed to get L3 Value");
        return false;
    }
    return value == u"1";
}

bool CZelWebRequest::GetMessagePayload(const MessageInfo& info, const std::u16string& instanceId,
                                       std::u16string& payload) {
    constexpr char16_t kFunction[] = u"Messaging::CZelWebRequest::GetMessagePayload";
    const MessagingParams& params = request().getMessagingParams();
    // Without a viewer there is nothing to show it with (and no device check to make).
    if (info.viewers.empty()) {
        Report(kFunction, u"Unsupported AM viewer received from server %s", std::u16string());
        return false;
    }
    const ViewerInfo& viewer = info.viewers.front();

    json::Document document(rapidjson::kObjectType);
    json::Allocator& allocator = document.GetAllocator();
    document.AddMember(u"id", Text(info.id, allocator), allocator);
    document.AddMember(u"instanceId", Text(instanceId, allocator), allocator);
    document.AddMember(u"product", Text(getProduct(params.GetAppID()), allocator), allocator);
    document.AddMember(u"source", u"web", allocator);
    document.AddMember(u"priority", Text(request().getPriority(), allocator), allocator);
    document.AddMember(u"forcePreferredViewer", true, allocator);
    // A viewer without a timeout holds -1, written as the unsigned number it is.
    document.AddMember(u"timeout", json::Value(static_cast<uint32_t>(viewer.timeout)), allocator);

    if (isL3Device() && viewer.type != kWacViewer) {
        Report(kFunction, u"Message received on L3 Device with non WAC viewer %s", viewer.type);
    }
    const char16_t* preferred = AlertManagerViewer(viewer.type);
    if (preferred == nullptr) {
        Report(kFunction, u"Unsupported AM viewer received from server %s", viewer.type);
        return false;
    }
    json::Value viewers(rapidjson::kArrayType);
    viewers.PushBack(json::Value(preferred, allocator), allocator);
    document.AddMember(u"preferredViewer", viewers, allocator);

    std::map<std::u16string, std::u16string> analytics;
    MapAppContextToAnalytics({}, analytics);
    json::Value serviceInput(rapidjson::kObjectType);
    for (const auto& [name, value] : analytics) {
        serviceInput.AddMember(Text(name, allocator), Text(value, allocator), allocator);
    }

    json::Document serviceResponse(&allocator);
    if (!json::ParseText(serviceResponse, request().getServiceMessage())) {
        Report(kFunction, u"Service response data parse failed");
        return false;
    }
    json::Document retryPayload(&allocator);
    if (!json::ParseText(retryPayload, request().getPayload()) || !retryPayload.IsObject()) {
        Report(kFunction, u"retry_payload parse failed");
        return false;
    }
    const uint32_t retryCount = request().getRetryCount();
    if (json::Value* existing =
            json::FindMember(retryPayload, Messaging::ShowRequestField::kRetryCount)) {
        existing->SetUint(retryCount);
    } else {
        retryPayload.AddMember(Messaging::ShowRequestField::kRetryCount, json::Value(retryCount),
                               allocator);
    }

    json::Value context(rapidjson::kObjectType);
    context.AddMember(u"service_input", serviceInput, allocator);
    // Both were parsed with the document's allocator: they move in instead of being copied (the
    // service response may be megabytes).
    context.AddMember(u"service_response", static_cast<json::Value&>(serviceResponse), allocator);
    context.AddMember(u"retry_payload", static_cast<json::Value&>(retryPayload), allocator);
    context.AddMember(u"track", u"alertmanager", allocator);
    context.AddMember(u"content_timestamp",
                      Text(Decimal(request().getContentTimestamp()), allocator), allocator);
    context.AddMember(u"appid", Text(params.GetAppID(), allocator), allocator);
    document.AddMember(u"context", context, allocator);
    payload = JsonValueToString(document);
    return true;
}

bool CZelWebRequest::SendAlertContent(const std::u16string& messageId,
                                      const std::u16string& instanceId,
                                      const std::u16string& payload) {
    constexpr char16_t kFunction[] = u"Messaging::CZelWebRequest::SendAlertContent";
    const std::u16string name = u"AlertManager.Alert.Show." + messageId + u"." + instanceId;
    const std::u16string expected = u"AlertManager.Alert." + messageId + u".Queued." + instanceId;
    std::u16string replyName;
    if (!SendMessageToBus(name, payload, replyName)) {
        return false;
    }
    if (Lower(replyName) == Lower(expected)) {
        ZEL_LOG(LevelInformation, kFunction,
                u"Published message to AM message %s payload %s response %s", name, payload,
                replyName);
        return true;
    }
    ZEL_LOG(LevelError, kFunction, u"Alert manager not queued message %s, payload %s, response %s",
            name, payload, replyName);
    return false;
}

bool CZelWebRequest::SendMessageToBus(const std::u16string& name, const std::u16string& payload,
                                      std::u16string& replyName) {
    constexpr char16_t kFunction[] = u"Messaging::CZelWebRequest::SendMessageToBus";
    if (!busClient()) {
        ZEL_LOG(LevelError, kFunction, u"Failed to create message bus client instance");
        ReportPublishFailed(u"Failed to create message bus client instance", kUnsuccessful);
        return false;
    }
    auto message = Ostrand::Message::create(name, kSender, payload);
    if (!message) {
        ZEL_LOG(LevelError, kFunction,
                u"Failed to create message using message name:%s and payload %s", name, payload);
        ReportPublishFailed(u"Create message failed.", kUnsuccessful);
        return false;
    }
    std::shared_ptr<Ostrand::Reply> reply;
    const Ostrand::ModuleStatus sent = busClient()->request(message, reply, kRequestTimeout);
    // The bus holds what it sends: the message's copy of the payload (which may be megabytes)
    // is not kept while the reply is awaited.
    message.reset();
    if (sent != 0) {
        ZEL_LOG(LevelError, kFunction, u"Failed to send message %s, error %d", name, sent);
        ReportPublishFailed(u"Failed to send message", Decimal(uint64_t{sent}));
        return false;
    }
    const DWORD status = reply ? reply->wait() : Ostrand::REPLY_STATUS_NO_REPLY;
    if (status != Ostrand::REPLY_STATUS_RECEIVED) {
        ZEL_LOG(LevelError, kFunction, u"Failed to get response for message %s, error %d", name,
                status);
        ReportPublishFailed(u"Failed to get response", Decimal(static_cast<int32_t>(status)));
        return false;
    }
    auto answer = reply->getMessage();
    if (!answer) {
        ZEL_LOG(LevelError, kFunction, u"Invalid response received");
        ReportPublishFailed(u"Invalid response received", u"0");
        return false;
    }
    replyName = answer->getName();
    if (replyName.empty()) {
        ReportPublishFailed(u"", u"0");
        return false;
    }
    return true;
}

}  // namespace Messaging
