// The web request's conversation with the alert manager: queue idle, an instance id, the
// device class from the settings manager, then the show request, which the alert manager
// answers with "AlertManager.Alert.<id>.Queued.<instance>" when it took the message.
#include <map>
#include <optional>
#include <string>

#include <rapidjson/reader.h>
#include <rapidjson/writer.h>

#include "diagnostics/exception/QnException.h"
#include "diagnostics/names/ZelConstants.h"
#include "diagnostics/ETWLogging.h"
#include "foundation/HelperFunctions.h"
#include "foundation/UtilityFunctions.h"
#include "framework/ModuleStatus.h"
#include "framework/bus/Reply.h"
#include "messaging/json/JsonMemberReaders.h"
#include "messaging/json/JsonText.h"
#include "messaging/json/Utf8Value.h"
#include "messaging/json/ShowRequestFields.h"
#include "messaging/service/MessageProcessor.h"
#include "messaging/json/SequencerHelpers.h"
#include "modules/sequencer/web/CZelWebRequest.h"
#include "foundation/logging/FormatAt.h"
#include "foundation/text/LogExcerpt.h"

namespace Messaging {

using Ambertide::text::LogExcerpt;
using ETWLogging::LevelError;
using ETWLogging::LevelInformation;
namespace json = Quillon::json;

namespace {

// The settings-manager property isL3Device asks for; the reply must name it back.
constexpr char16_t kL3Property[] = u"Device/OEMFeaturedPC";
// The viewer type that maps to WAC, and the only type accepted without a report on an L3 device.
constexpr char16_t kWacViewer[] = u"windows-action-center";

// Logs through LogException with the line the FormatAt carries, under the same source and error
// code as PostMessageToBus's reports.
template <typename... Args>
void Report(const char16_t* function, Ambertide::FormatAt format, const Args&... args) {
    LogException(u"CZelWebRequest", function, format.line, u"12000008", u"Error", format.text,
                 args...);
}

std::u16string Decimal(uint64_t value) {
    return helper::ToWString(std::to_string(value));
}

// The signed overload keeps a negative reply status as a negative number, e.g. -1 becomes "-1".
std::u16string Decimal(int32_t value) {
    return helper::ToWString(std::to_string(value));
}

// Built once during static initialization. It is the result text for analytics reports that have
// no status of their own.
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

// Takes a copy so the caller's string is left as it is. Used for case-insensitive comparisons.
std::u16string Lower(std::u16string text) {
    helper::ToLowerInPlace(text);
    return text;
}

// What the show payload is made of.
struct PayloadParts {
    // The reference members bind to values the caller owns, so a PayloadParts must not outlive the
    // call that builds it.
    const std::u16string& id;
    const std::u16string& instanceId;
    std::u16string product;
    std::u16string priority;
    uint32_t timeout;
    // GetMessagePayload fills this only with a non-null AlertManagerViewer result.
    const char16_t* preferredViewer;
    const std::map<std::u16string, std::u16string>& serviceInput;
    const std::string& serviceResponse;  // UTF-8, checked against the parse's bounds
    const json::Value& retryPayload;
    std::u16string contentTimestamp;
    std::u16string appId;
};

// The show payload as compact JSON, its members in the alert manager's order; false when the
// service response is refused.
template <typename Stream>
bool WritePayload(Stream& stream, const PayloadParts& parts) {
    // Only the service response and retry payload writes are checked along the way. IsComplete at
    // the end confirms that every opened object and array was closed.
    json::TextWriter<Stream> writer(stream);
    // Strings are written with explicit lengths, so an embedded NUL stays part of the text.
    const auto text = [&writer](const std::u16string& value) {
        return writer.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
    };
    const auto key = [&writer](const std::u16string& name) {
        return writer.Key(name.c_str(), static_cast<rapidjson::SizeType>(name.size()));
    };
    writer.StartObject();
    key(u"id");
    text(parts.id);
    key(u"instanceId");
    text(parts.instanceId);
    key(u"product");
    text(parts.product);
    key(u"source");
    writer.String(u"web");
    key(u"priority");
    text(parts.priority);
    key(u"forcePreferredViewer");
    writer.Bool(true);
    key(u"timeout");
    writer.Uint(parts.timeout);
    key(u"preferredViewer");
    // preferredViewer is always a one-element array.
    writer.StartArray();
    writer.String(parts.preferredViewer);
    writer.EndArray();
    key(u"context");
    writer.StartObject();
    key(u"service_input");
    writer.StartObject();
    // std::map iterates in key order, so service_input members come out sorted by name.
    for (const auto& [name, value] : parts.serviceInput) {
        key(name);
        text(value);
    }
    writer.EndObject();
    key(u"service_response");
    // The kept UTF-8 text is written directly as a JSON value. A refusal here ends the whole
    // payload.
    if (!json::WriteUtf8Value(parts.serviceResponse, writer, stream)) {
        return false;
    }
    key(u"retry_payload");
    // The retry payload document serializes itself through the same writer.
    if (!parts.retryPayload.Accept(writer)) {
        return false;
    }
    key(u"track");
    writer.String(u"alertmanager");
    key(u"content_timestamp");
    text(parts.contentTimestamp);
    key(u"appid");
    text(parts.appId);
    writer.EndObject();
    writer.EndObject();
    return writer.IsComplete();
}

}  // namespace

// Only ASCII ranges are tested, so any non-ASCII character fails. For example, "a-1_B" passes,
// while "a.b" and a 129-unit id do not.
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

// The steps run in the alert manager's order, and the first failure ends the method with its own
// code: busy, unparsable (bad parse or unsafe id), no instance id, no payload, or not queued. It
// returns 0 only after the alert manager confirmed it queued the message.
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
    // Stored before the id check, so ReportPublishFailed in the later steps reports this message's
    // id and session.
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
                u"Failed to prepare message payload for AM 2.0 from service response %hs",
                LogExcerpt(request().getServiceMessage()));
        return kNoPayload;
    }
    if (!SendAlertContent(parsed.id, instanceId, std::move(payload))) {
        ZEL_LOG(LevelError, kFunction, u"failed to SendAlertContent");
        return kNotQueued;
    }
    return 0;
}

// Fails with a report when the text is empty, outside the parse bounds, not convertible to UTF-16,
// or not accepted by the summary processor.
bool CZelWebRequest::ParseMessage(MessageInfo& info) {
    const std::string& text = request().getServiceMessage();
    if (!text.empty() && json::IsWithinParseBounds(text)) {
        // The alert manager gets the service response itself: the viewers' content texts, which
        // may be megabytes, are not read here. The UTF-16 text is made for this parse and parsed
        // where it is.
        JSONSummaryProcessor processor;
        if (std::optional<std::u16string> converted = helper::TryToWString(text)) {
            if (processor.processInPlace(u"", *converted, info)) {
                return true;
            }
        }
    }
    Report(u"Messaging::CZelWebRequest::ParseMessage",
           u"Failed to parse service response data. %hs", LogExcerpt(text));
    return false;
}

// The message is created before the client check. A null message is turned into
// MODULE_STATUS_UNSUCCESSFUL and reported like a failed send.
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
    // Only a received reply that carries a message is accepted. Its payload is taken as the
    // instance id without further checks.
    if (!reply || reply->wait() != Ostrand::REPLY_STATUS_RECEIVED || !reply->getMessage()) {
        ZEL_LOG(LevelError, kFunction, u"Failed to get response to get instance id request.");
        ReportPublishFailed(u"Failed to get response to get instance id request", u"0");
        return false;
    }
    instanceId = reply->getMessage()->getPayload();
    return true;
}

// The application id is compared with kBrenmoorApplicationId case-insensitively. A match gives
// BrenmoorZEL; every other id, including an empty one, gives ZEL.
std::u16string CZelWebRequest::getProduct(const std::u16string& applicationId) {
    return Lower(applicationId) == Constants::kBrenmoorApplicationId ? u"BrenmoorZEL" : u"ZEL";
}

// Every failure along the way answers false, so an unreachable or unconfigured settings manager
// counts as not L3. The answer is true only when the reply names kL3Property, has status true and
// has value exactly "1".
bool CZelWebRequest::isL3Device() {
    constexpr char16_t kFunction[] = u"Messaging::CZelWebRequest::isL3Device";
    if (!busClient()) {
        ZEL_LOG(LevelError, kFunction, u"Failed to get message bus client");
        return false;
    }
    json::Document query(rapidjson::kObjectType);
    // The query is a one-member object: {"name": kL3Property}.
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
    // Rejects a reply that describes some other property.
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
    // Only the first viewer is used; any others are ignored.
    const ViewerInfo& viewer = info.viewers.front();
    // The L3 check only reports. A non-WAC viewer on an L3 device still goes on when it maps to an
    // alert-manager viewer. Each call here costs a bus request.
    if (isL3Device() && viewer.type != kWacViewer) {
        Report(kFunction, u"Message received on L3 Device with non WAC viewer %s", viewer.type);
    }
    const char16_t* preferred = AlertManagerViewer(viewer.type);
    if (preferred == nullptr) {
        Report(kFunction, u"Unsupported AM viewer received from server %s", viewer.type);
        return false;
    }
    std::map<std::u16string, std::u16string> analytics;
    // Fills the map from an empty app context; the map becomes the service_input object.
    MapAppContextToAnalytics({}, analytics);

    const std::string& serviceResponse = request().getServiceMessage();
    json::Document retryPayload;
    const bool retryParsed =
        json::ParseText(retryPayload, request().getPayload()) && retryPayload.IsObject();
    // The service response's defect is the one reported when both are refused.
    if (!retryParsed || !json::IsWithinParseBounds(serviceResponse)) {
        // When either check fails, the service response is tested first. If it cannot be written
        // as a UTF-8 value, that failure is reported; otherwise the retry payload failure is
        // reported.
        if (!json::WrittenUtf8ValueUnits(serviceResponse)) {
            Report(kFunction, u"Service response data parse failed");
            return false;
        }
        Report(kFunction, u"retry_payload parse failed");
        return false;
    }
    const uint32_t retryCount = request().getRetryCount();
    // The retry payload is made to carry the request's current retry count, overwriting or adding
    // the member.
    if (json::Value* existing =
            json::FindMember(retryPayload, Messaging::ShowRequestField::kRetryCount)) {
        existing->SetUint(retryCount);
    } else {
        retryPayload.AddMember(Messaging::ShowRequestField::kRetryCount, json::Value(retryCount),
                               retryPayload.GetAllocator());
    }

    // With the cast, a timeout of -1 is written as 4294967295.
    const PayloadParts parts{
        info.id, instanceId, getProduct(params.GetAppID()), request().getPriority(),
        // A viewer without a timeout holds -1, written as the unsigned
        // number it is.
        static_cast<uint32_t>(viewer.timeout), preferred, analytics, serviceResponse, retryPayload,
        Decimal(request().getContentTimestamp()), params.GetAppID()};
    // The service response (possibly megabytes) goes from the kept UTF-8 text straight into
    // the payload, without a document of it: written twice, first only counted, so the payload
    // is written once into its final place.
    std::optional<std::u16string> written =
        json::WriteCounted([&parts](auto& stream) { return WritePayload(stream, parts); });
    // Null when WritePayload returned false in either pass.
    if (!written) {
        Report(kFunction, u"Service response data parse failed");
        return false;
    }
    payload = std::move(*written);
    return true;
}

// Succeeds only when the reply's name equals the expected Queued name, compared
// case-insensitively. For example, id "m1" with instance "7" sends "AlertManager.Alert.Show.m1.7"
// and expects "AlertManager.Alert.m1.Queued.7".
bool CZelWebRequest::SendAlertContent(const std::u16string& messageId,
                                      const std::u16string& instanceId, std::u16string payload) {
    constexpr char16_t kFunction[] = u"Messaging::CZelWebRequest::SendAlertContent";
    const std::u16string name = u"AlertManager.Alert.Show." + messageId + u"." + instanceId;
    const std::u16string expected = u"AlertManager.Alert." + messageId + u".Queued." + instanceId;
    // The payload (possibly megabytes) goes into the bus message without a copy; the lines below
    // print the start of it with the alert manager's answer, so only that start is kept.
    const std::u16string logged = LogExcerpt(payload);
    std::u16string replyName;
    // The payload is moved here and must not be read afterwards; the logs use the excerpt taken
    // above.
    if (!SendMessageToBus(name, std::move(payload), replyName)) {
        return false;
    }
    if (Lower(replyName) == Lower(expected)) {
        ZEL_LOG(LevelInformation, kFunction,
                u"Published message to AM message %s payload %s response %s", name, logged,
                replyName);
        return true;
    }
    ZEL_LOG(LevelError, kFunction, u"Alert manager not queued message %s, payload %s, response %s",
            name, logged, replyName);
    return false;
}

// Returns true, with replyName set, only when a reply with a non-empty name was received. Each
// failure is reported to analytics under its own label.
bool CZelWebRequest::SendMessageToBus(const std::u16string& name, std::u16string payload,
                                      std::u16string& replyName) {
    constexpr char16_t kFunction[] = u"Messaging::CZelWebRequest::SendMessageToBus";
    if (!busClient()) {
        ZEL_LOG(LevelError, kFunction, u"Failed to create message bus client instance");
        ReportPublishFailed(u"Failed to create message bus client instance", kUnsuccessful);
        return false;
    }
    auto message = Ostrand::Message::create(name, kSender, std::move(payload));
    if (!message) {
        // The payload stays where it was when no message was made.
        ZEL_LOG(LevelError, kFunction,
                u"Failed to create message using message name:%s and payload %s", name,
                LogExcerpt(payload));
        ReportPublishFailed(u"Create message failed.", kUnsuccessful);
        return false;
    }
    std::shared_ptr<Ostrand::Reply> reply;
    const Ostrand::ModuleStatus sent = busClient()->request(message, reply, kRequestTimeout);
    // The bus holds what it sends: the message's payload (which may be megabytes) is not kept
    // while the reply is awaited.
    message.reset();
    if (sent != 0) {
        ZEL_LOG(LevelError, kFunction, u"Failed to send message %s, error %d", name, sent);
        ReportPublishFailed(u"Failed to send message", Decimal(uint64_t{sent}));
        return false;
    }
    // A null reply counts as REPLY_STATUS_NO_REPLY, so it is reported like any other status that
    // is not received.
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
    // An empty reply name is reported with an empty label and fails, so SendAlertContent never
    // compares it.
    if (replyName.empty()) {
        ReportPublishFailed(u"", u"0");
        return false;
    }
    return true;
}

}  // namespace Messaging
