/*
 * Fetches one message for a request from the message web service. GetZelMessage checks the
 * application id, has the request handler accept it, and reads the last sync from the registry. It
 * adds both to a copy of the caller's context, merges the environment event names and asks the
 * handler. A non-empty answer becomes the UTF-16 content and a UTF-8 entry in messages, and on
 * HTTP 200 it is also parsed for the analytics event. getZelWebService builds fresh parts and
 * gives an empty pointer when the platform client fails to initialise.
 */
#include "messaging/webservice/ZelWebService.h"

#include "diagnostics/names/ZelConstants.h"
#include "diagnostics/ETWLogging.h"
#include "foundation/text/LogExcerpt.h"
#include "foundation/text/WideFormat.h"
#include "messaging/service/MessageProcessor.h"
#include "messaging/text/LargeText.h"
#include "messaging/Utilities.h"

namespace Messaging {
namespace {

using Ambertide::text::LogExcerpt;

constexpr char16_t kGetZelMessage[] = u"Messaging::ZelWebService::GetZelMessage";
constexpr char16_t kTelemetry[] = u"Messaging::ZelWebService::_executeAnalyticsTelemetry";

// Analytics takes the numeric ids as text, for example 42 becomes u"42".
std::u16string Decimal(int32_t value) {
    return Ambertide::text::Format(u"%d", value);
}

}  // namespace

ZelWebService::ZelWebService(std::shared_ptr<Utilities::ZelRegistry> registry,
                             std::shared_ptr<RequestHandler> handler,
                             std::shared_ptr<AnalyticsWrapper> analytics)
    : registry_(std::move(registry)),
      handler_(std::move(handler)),
      analytics_(std::move(analytics)) {}

uint32_t ZelWebService::GetZelMessage(const MessagingParams& params, int32_t* retryCount,
                                      const std::u16string& environmentState,
                                      const std::u16string& extraEnvironmentEvent,
                                      const Context& context, std::vector<std::string>& messages,
                                      std::u16string& content, std::u16string& digest,
                                      uint16_t* status) {
    // Reset on each call, so LastTransportError reflects only this call; every return except
    // kRetrievalFailed leaves it 0.
    transportError_ = 0;
    const std::u16string applicationId = params.GetAppID();
    if (applicationId.empty()) {
        ZEL_LOG(ETWLogging::LevelError, kGetZelMessage,
                u"Error: AppID is empty. AppID is a mandatory parameter. Stopping execution.");
        return kNoApplicationId;
    }
    // Both a missing handler and a handler that refuses the id give kHandlerRefused.
    if (!handler_ || !handler_->Initialize(applicationId)) {
        ZEL_LOG(ETWLogging::LevelError, kGetZelMessage,
                u"Error: Failed to initialize the Request Handler.");
        return kHandlerRefused;
    }
    // The query carries "0" when there is no registry; a failed read is only logged and the fetch
    // goes on.
    std::u16string lastSync = u"0";
    if (!registry_ || registry_->GetLastSync(applicationId, lastSync) != 0) {
        ZEL_LOG(ETWLogging::LevelError, kGetZelMessage,
                u"Failed to read last sync from the registry");
    }
    // The query is a copy, so the caller's context is left unchanged.
    Context query = context;
    query.emplace(Constants::kAppId, applicationId);
    query.emplace(u"lastsync", lastSync);

    EventCodes eventCodes;
    // An empty event name adds no code, so the handler may get an empty set.
    if (!params.GetEventName().empty()) {
        eventCodes.insert(params.GetEventName());
    }
    // The names are joined with "|": "A" and "B" give "A|B", and either one stands alone when the
    // other is empty.
    std::u16string environmentEvent = params.GetEnvironmentEventName();
    if (environmentEvent.empty()) {
        environmentEvent = extraEnvironmentEvent;
    } else if (!extraEnvironmentEvent.empty()) {
        environmentEvent += u"|" + extraEnvironmentEvent;
    }
    std::u16string received;
    std::u16string receivedDigest;
    ErrorInfo errorInfo;
    // The handler writes into locals, so content and digest stay untouched when the retrieval
    // fails.
    const uint32_t result = handler_->RetrieveMessage(
        query, eventCodes, params.GetCategoryName(), environmentEvent, retryCount, environmentState,
        received, receivedDigest, errorInfo, status);
    if (result != kStatusSuccess) {
        transportError_ = handler_->LastTransportError();
        ZEL_LOG(ETWLogging::LevelError, kGetZelMessage,
                u"Error: Failed to get message from server. serviceResponseStatusCode is: %hu",
                status != nullptr ? *status : static_cast<uint16_t>(0));
        return kRetrievalFailed;
    }
    // The digest is written on every successful retrieval, even one with no message.
    digest = receivedDigest;
    // With an empty answer the content is cleared, nothing is added to messages and the result is
    // still kAsked.
    if (received.empty()) {
        content.clear();
        ZEL_LOG(ETWLogging::LevelNormal, kGetZelMessage, u"No message from server.");
        return kAsked;
    }
    // Only a status of 200 triggers analytics; a null status or another code still delivers the
    // content.
    const bool telemetry = status != nullptr && *status == 200;
    std::string utf8 = Utilities::convertFromWide(received);
    if (utf8.empty()) {
        // Not UTF-16 that UTF-8 can hold: the text itself is the content.
        if (telemetry) {
            _executeAnalyticsTelemetry(received);
        }
        content = std::move(received);
    } else {
        // The answer may be megabytes: the telemetry parses the UTF-16 text in place instead of
        // a copy of it, and the content is decoded again from the UTF-8 text, which holds the
        // same characters, so the answer is never held three times.
        if (telemetry) {
            ExecuteAnalyticsTelemetryInPlace(received, utf8);
        }
        // Swapping with an empty string frees the buffer, which clear() would keep, before the
        // content is decoded again.
        std::u16string().swap(received);
        content = Utilities::convertToWide(utf8);
    }
    // In the branch where conversion failed utf8 is empty, so messages gets an empty entry while
    // content holds the text.
    messages.push_back(std::move(utf8));
    // The answer's bytes, their decoding and the telemetry's parse are done with.
    Utilities::ReleaseMemoryAfter(content.size());
    ZEL_LOG(ETWLogging::LevelNormal, kGetZelMessage, u"Successfully get message from server.");
    return kAsked;
}

void ZelWebService::_executeAnalyticsTelemetry(const std::u16string& message) {
    MessageInfo info;
    // The answer is parsed into MessageInfo with an empty first argument; on failure an excerpt is
    // logged and no event is sent.
    if (!JSONSummaryProcessor().process(u"", message, info)) {
        // Only the telemetry goes without: the fetch's result stands.
        ZEL_LOG(ETWLogging::LevelWarning, kTelemetry, u"Failed to parse service response data. %s",
                LogExcerpt(message));
        return;
    }
    ReportRetrieved(info);
}

void ZelWebService::ExecuteAnalyticsTelemetryInPlace(std::u16string& message,
                                                     const std::string& utf8) {
    MessageInfo info;
    // The in-place parse may consume message, so the failure log takes its excerpt from utf8.
    if (!JSONSummaryProcessor().processInPlace(u"", message, info)) {
        // Only the telemetry goes without: the fetch's result stands.
        ZEL_LOG(ETWLogging::LevelWarning, kTelemetry, u"Failed to parse service response data. %hs",
                LogExcerpt(utf8));
        return;
    }
    ReportRetrieved(info);
}

void ZelWebService::ReportRetrieved(const MessageInfo& info) {
    // Without an analytics object the event is silently skipped.
    if (analytics_) {
        analytics_->LogMessageRetrieved(info.id, info.sessionId, info.targetSegmentName,
                                        Decimal(info.targetSegmentId), info.experimentName,
                                        Decimal(info.experimentId), info.name);
    }
}

}  // namespace Messaging

namespace Messaging {

std::shared_ptr<ZelWebService> ZelWebService::getZelWebService() {
    // No replacements means the real platform client and analytics are built.
    return getZelWebService(FacilitatorParts{});
}

std::shared_ptr<ZelWebService> ZelWebService::getZelWebService(
    const FacilitatorParts& replacements) {
    ServiceParts parts = BuildServiceParts(replacements);
    // A missing client or analytics object, or a failed Initialize, all give an empty result, so
    // no handler is made from an uninitialised client.
    if (!parts.marl || !parts.analytics || FAILED(parts.initializeResult)) {
        ZEL_LOG(ETWLogging::LevelError, u"Messaging::ZelWebService::getZelWebService",
                u"Failed to initialize marl client");
        return nullptr;
    }
    // The product registry wraps the raw registry API built with the other parts.
    auto registry = std::make_shared<Utilities::ZelRegistry>(parts.registry);
    return std::make_shared<ZelWebService>(registry, parts.MakeHandler(), parts.analytics);
}

}  // namespace Messaging
