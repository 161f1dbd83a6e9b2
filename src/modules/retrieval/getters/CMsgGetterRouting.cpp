// The getter's web request with the classification of its answer, and the routing of the
// result over the bus: the content to the router, the digest to the vault.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "diagnostics/exception/QnException.h"
#include "diagnostics/ETWLogging.h"
#include "foundation/HelperFunctions.h"
#include "framework/ModuleStatus.h"
#include "framework/bus/Message.h"
#include "framework/bus/Reply.h"
#include "messaging/service/MessageProcessor.h"
#include "messaging/policy/PolicySettingsKeys.h"
#include "messaging/json/SequencerHelpers.h"
#include "messaging/text/TextConversions.h"
#include "modules/retrieval/getters/CMsgGetterBase.h"
#include "modules/retrieval/json/JSONFormatter.h"

namespace Quillon::ZEL {

using ETWLogging::LevelError;
using ETWLogging::LevelInformation;
using ETWLogging::LevelNormal;

namespace {

constexpr char16_t kWebFunction[] = u"Quillon::ZEL::CMsgGetterBase::MakeZelWebRequest";
constexpr char16_t kNotifyFunction[] = u"Quillon::ZEL::CMsgGetterBase::NotifyRouter";
constexpr char16_t kRequestFunction[] = u"Quillon::ZEL::CMsgGetterBase::RequestEvent";
// Written as the GUID and session id when a failed request's payload yields none.
constexpr char16_t kNotAvailable[] = u"Not Available";

}  // namespace

// Returns 1 whenever msgRet ends as anything but kMsgRetry, and 0 otherwise. msgRet, content,
// digest and httpStatus are outputs that the loop keeps between rounds.
DWORD CMsgGetterBase::MakeZelWebRequest(const Messaging::MessagingParams& params, eMsgRet& msgRet,
                                        std::u16string& content, std::u16string& digest,
                                        uint16_t& httpStatus) {
    ZEL_LOG(LevelNormal, kWebFunction, u"GathwickImpl::MakeZelWebRequest Start");
    // A missing client returns 0 without touching msgRet or the other outputs.
    if (!marlClient_) {
        LogException(u"MsgGetter", kWebFunction, __LINE__, u"12000008", u"Error",
                     u"m_pMarlClient is NULL");
        return 0;
    }
    // The work runs in a lambda, so its early returns still reach the End log and the common
    // return below.
    [&] {
        // A new policy, analytics object and service are built for each request.
        WebRequestObjects objects = parts_.createWebRequest(marlClient_);
        // A disabled category sets msgRet to one of the disabled values. That makes the return 1
        // and lets NotifyRouter finish the run without routing.
        if (!CheckCategoryEnabledForScheduledTask(*objects.policy, *objects.analytics, params,
                                                  msgRet)) {
            ZEL_LOG(LevelError, kWebFunction,
                    u"Either given category or scheduled task Category was turned off or not in "
                    u"Policy. Halting Execution.");
            return;
        }
        std::u16string envState;
        // Only a nonzero return sends the state; otherwise the string is cleared, so nothing
        // partial from the call reaches the query.
        if (GetEnvStateForQuery(envState) != 0) {
            ZEL_LOG(LevelInformation, kWebFunction, u"Env state sent in query str : %s", envState);
        } else {
            ZEL_LOG(LevelInformation, kWebFunction, u"Env state will not be sent in query str");
            envState.clear();
        }
        // The service gets the attempt number through a local copy, and whatever it writes there
        // is not kept.
        int32_t retryCount = static_cast<int32_t>(retryAttempt_);
        std::vector<std::string> messages;
        std::u16string response;
        std::u16string received;
        uint16_t status = 0;
        // A missing service is treated like a failed call with the refusal code, which makes the
        // round a retry.
        const uint32_t called =
            objects.service ? objects.service->GetZelMessage(params, &retryCount, envState, u"",
                                                             Messaging::Context(), messages,
                                                             response, received, &status)
                            : uint32_t{Messaging::ZelWebService::kHandlerRefused};
        // httpStatus is set even when the call failed, so the loop's report can show it.
        httpStatus = status;
        if (called != 0) {
            ZEL_LOG(LevelError, kWebFunction,
                    u"ZelWebService.GetZelMessage() failed. Return Code: %ld", called);
            msgRet = kMsgRetry;
            return;
        }
        ZEL_LOG(LevelInformation, kWebFunction, u"zelServiceCode returned as %d",
                static_cast<DWORD>(status));
        // A 204 carries no message, so the digest alone decides between routing it and nothing to
        // route.
        if (status == 204) {
            msgRet = received.empty() ? kMsgNothingToRoute : kMsgRoute;
            digest = received;
        } else if (status == 200 && !messages.empty()) {
            // A message may be megabytes: the texts of it that are done with go at once, and
            // the router message is written from the UTF-8 text, the one copy kept.
            std::u16string().swap(response);
            // Only the first message is kept; the others are freed with the vector.
            std::string message = std::move(messages.front());
            std::vector<std::string>().swap(messages);
            // Only show mode builds router content. Outside it, and with no digest, msgRet keeps
            // the value it came in with.
            if (params.mode == Messaging::MessagingParams::kModeShow) {
                msgRet = kMsgRoute;
                BuildRouterMessage(std::move(message), content);
                ZEL_LOG(LevelNormal, kWebFunction, u"Combined message JSON for Router: %s",
                        content);
            }
            // A digest also forces kMsgRoute, so it is routed even without content.
            if (!received.empty()) {
                digest = received;
                msgRet = kMsgRoute;
            }
        } else if (status == 200) {
            // A 200 without messages is kMsgEmpty unless a digest came with it.
            msgRet = received.empty() ? kMsgEmpty : kMsgRoute;
            digest = received;
        } else {
            ZEL_LOG(LevelError, kWebFunction,
                    u"GetZelMessage server response invalid; Http response code: %ld, "
                    u"strMessage: %s",
                    static_cast<DWORD>(status), response);
            // Any other status, 500 and 404 alike, makes the round a retry.
            msgRet = kMsgRetry;
        }
        // kMsgEmpty is left out of this log.
        if (msgRet != kMsgEmpty) {
            ZEL_LOG(LevelInformation, kWebFunction, u"eMsgRet value set as %d",
                    static_cast<DWORD>(msgRet));
        }
    }();
    ZEL_LOG(LevelNormal, kWebFunction, u"GathwickImpl::MakeZelWebRequest End");
    return msgRet != kMsgRetry ? 1 : 0;
}

bool CMsgGetterBase::CheckCategoryEnabledForScheduledTask(Messaging::PolicyManager& policy,
                                                          AnalyticsWrapper& analytics,
                                                          const Messaging::MessagingParams& params,
                                                          eMsgRet& msgRet) {
    constexpr char16_t kFunction[] =
        u"Quillon::ZEL::CMsgGetterBase::CheckCategoryEnabledForScheduledTask";
    // An empty category means the scheduled-task check on the application id; otherwise the named
    // category is checked.
    const std::u16string category = params.GetCategoryName();
    const Messaging::PolicyItemResult read =
        category.empty() ? policy.CheckCategoryEnabled(params.GetAppID(), marlClient_)
                         : policy.CheckCategoryEnabled(category, params.GetAppID(), marlClient_);
    // A read counts only when both the status and the HRESULT report success. A readable false and
    // an unreadable read both disable.
    const bool readable = read.status == Messaging::kStatusSuccess && read.result == S_OK;
    if (readable && read.value) {
        return true;
    }
    const std::u16string names =
        Messaging::PolicyManager::DisabledCategoryNames(category, params.GetAppID());
    // The disabled kind follows the same choice: scheduled task when there is no category,
    // category otherwise.
    if (category.empty()) {
        ZEL_LOG(LevelInformation, kFunction,
                u"Scheduled task Category was turned off or not in Policy.%s Halting Execution.",
                names);
        msgRet = kMsgScheduledTaskDisabled;
    } else {
        ZEL_LOG(LevelInformation, kFunction,
                u"Category was turned off or not in Policy.%s Halting Execution.", names);
        msgRet = kMsgCategoryDisabled;
    }
    // Analytics hear of the policy only when it could not be read, not when it was read as off.
    if (!readable) {
        analytics.LogGetAttributeFromPolicyFailed(
            u"CheckCategoryEnabled() of PolicyManager failed for category: " + category +
                u", failure is : " + Messaging::GetPolicySettingsErrorText(read.status),
            marlClient_->GetLastErrorText(), Messaging::Utilities::ToHexString(read.result));
    }
    return false;
}

bool CMsgGetterBase::BuildRouterMessage(std::string message, std::u16string& routerText) {
    std::map<std::u16string, std::u16string> dimensions;
    // The context attributes go through an ordered copy into the analytics mapping, which yields
    // the dimensions that become service inputs.
    Messaging::MapAppContextToAnalytics(
        std::map<std::u16string, std::u16string>(appContextAttributes_.begin(),
                                                 appContextAttributes_.end()),
        dimensions);
    // The 8 is a bucket-count hint. Iteration over this map is unordered, so the service inputs
    // are added in no fixed order.
    std::unordered_map<std::u16string, std::u16string> inputs(dimensions.begin(), dimensions.end(),
                                                              8);
    Messaging::JSONFormatter formatter;
    for (const auto& [key, value] : inputs) {
        formatter.addServiceInput(key, value);
    }
    // The message text is moved in, so the UTF-8 copy stays the only one held until ToString
    // writes the result.
    formatter.addObject(std::move(message));
    routerText = formatter.ToString();
    // The return is always true and reports no failure.
    return true;
}

DWORD CMsgGetterBase::NotifyRouter(eMsgRet msgRet, std::u16string& content,
                                   const std::u16string& digest) {
    ZEL_LOG(LevelNormal, kNotifyFunction, u"GathwickImpl::NotifyRouter Start");
    DWORD result = 0;
    // Only the content's routing result is returned: a failed digest publish is logged but leaves
    // the result at 0.
    switch (msgRet) {
        // Nothing to route and both disabled kinds return 0, which the loop counts as routed.
        case kMsgNothingToRoute:
            break;
        case kMsgCategoryDisabled:
        case kMsgScheduledTaskDisabled:
            ZEL_LOG(LevelNormal, kNotifyFunction, u"Category is disabled. No message to route.");
            break;
        case kMsgRoute:
            // content is passed by reference, so it is emptied when delivered and handed back when
            // not, ready for the next round.
            if (!content.empty()) {
                ZEL_LOG(LevelNormal, kNotifyFunction,
                        u"Valid Message received. Route content to Skelder.");
                result = RouteMessageContent(kRouterMessage, content);
                if (result != 0) {
                    ZEL_LOG(LevelError, kNotifyFunction, u"%s",
                            u"Failed to publish " + std::u16string(kRouterMessage) +
                                u" message. Error code: " + Decimal(result));
                }
            }
            if (!digest.empty()) {
                ZEL_LOG(LevelNormal, kNotifyFunction,
                        u"Message digest received. Notify Vessory module");
                // The digest is copied because the parameter is const and RequestEvent takes over
                // its payload.
                std::u16string digestPayload = digest;
                const DWORD sent = RouteMessageContent(kDigestMessage, digestPayload);
                if (sent != 0) {
                    ZEL_LOG(LevelError, kNotifyFunction, u"%s",
                            u"Failed to publish " + std::u16string(kDigestMessage) +
                                u" message. Error code: " + Decimal(sent));
                }
            }
            break;
        case kMsgEmpty:
            ZEL_LOG(LevelNormal, kNotifyFunction, u"No message received to route.");
            // The empty-content event is logged only when an analytics object can be created.
            if (auto analytics = parts_.createAnalytics()) {
                analytics->LogMessageContentEmpty(
                    u"Message Name: messaging.message.notreceived, the message received from "
                    u"server is empty");
            }
            break;
        // Any other value, kMsgRetry included, is logged as an exception and returns 0.
        default:
            LogException(u"MsgGetter", kNotifyFunction, __LINE__, u"12000008", u"Error",
                         u"Unknown state  %d", static_cast<DWORD>(msgRet));
            break;
    }
    ZEL_LOG(LevelNormal, kNotifyFunction, u"GathwickImpl::NotifyRouter End");
    return result;
}

DWORD CMsgGetterBase::RouteMessageContent(const std::u16string& name, std::u16string& payload) {
    constexpr char16_t kFunction[] = u"Quillon::ZEL::CMsgGetterBase::RouteMessageContent";
    ZEL_LOG(LevelNormal, kFunction, u"GathwickImpl::RouteMessageContent Start");
    std::u16string replyName;
    // The reply's name is discarded; only the status goes back.
    const DWORD result = RequestEvent(name, payload, replyName);
    ZEL_LOG(LevelNormal, kFunction, u"GathwickImpl::RouteMessageContent End");
    return result;
}

void CMsgGetterBase::ReportPublishFailed(const std::u16string& label,
                                         const std::u16string& payload) {
    if (auto analytics = parts_.createAnalytics()) {
        log_zel_message_publish_failed(*analytics, label, payload);
    }
}

DWORD CMsgGetterBase::RequestEvent(const std::u16string& name, std::u16string& payload,
                                   std::u16string& replyName) {
    // Suffix naming this getter, appended to every failure report below.
    const std::u16string on = u" on " + GetName();
    // The bus client is created on first use and kept for later requests; a failed creation is
    // tried again on the next request.
    if (!busClient_) {
        busClient_ = parts_.createBus();
    }
    if (!busClient_) {
        ZEL_LOG(LevelError, kRequestFunction, u"MessageBusClient GetInstance is failed.");
        ReportPublishFailed(u"MessageBusClient::GetInstance failed for " + name + on, payload);
        return MODULE_STATUS_INVALID_HANDLE;
    }
    ZEL_LOG(LevelNormal, kRequestFunction, u"Creating message object for %s", name);
    // The payload (possibly megabytes) goes into the message without a copy, so that while the
    // bus copies it into its wire message no third copy is held; it comes back from the message
    // when it was not delivered, for a later round. Without a message it stays where it was.
    auto message = Ostrand::Message::create(name, kSender, std::move(payload));
    if (!message) {
        ZEL_LOG(LevelError, kRequestFunction, u"Failed to create the message object");
        ReportPublishFailed(u"Failed to create the message object for " + name + on, payload);
        return MODULE_STATUS_DATA_ERROR;
    }
    // Stays 0 when no policy is built or no timeout is read.
    DWORD seconds = 0;
    if (auto policy = parts_.createPolicy()) {
        policy->GetRequestTimeout(marlClient_, seconds);
    }
    // The same cap as the loop's waits: seconds are turned into milliseconds in 64 bits and held
    // at kMaxWaitMs or below.
    const ULONGLONG timeout = std::min<uint64_t>(uint64_t{seconds} * 1000, kMaxWaitMs);
    std::shared_ptr<Ostrand::Reply> reply;
    const Ostrand::ModuleStatus sent = busClient_->request(message, reply, timeout);
    // Restores the payload from the message and drops the message. That leaves the caller's
    // content whole for a retry and lets the report below read its ids.
    const auto takeBack = [&payload, &message] {
        payload = message->getPayload();
        message.reset();
    };
    if (sent != 0) {
        takeBack();
        ZEL_LOG(LevelError, kRequestFunction,
                u"Request method failed to process %s message. Error Code: %s", name,
                Decimal(sent));
        ReportPublishFailed(u"Request method failed to process " + name +
                                u" message. Error code: " + Decimal(sent) + on,
                            payload);
        return sent;
    }
    // A missing reply object is treated as no reply.
    const DWORD status = reply ? reply->wait() : DWORD{Ostrand::REPLY_STATUS_NO_REPLY};
    if (status != Ostrand::REPLY_STATUS_RECEIVED) {
        takeBack();
        ZEL_LOG(LevelError, kRequestFunction,
                u"The reply status code of the request method returned error code : %d for "
                u"message %s",
                status, name);
        ReportPublishFailed(u"The reply status code for " + name + u" is " + Decimal(status) + on,
                            payload);
        // The reply status is turned into a module status, so callers get one kind of code.
        return Ostrand::moduleStatusOfFailedReply(status);
    }
    // The message and its payload are released before the reply is read.
    message.reset();
    // A reply without a message still counts as success, and replyName then stays empty.
    if (auto answer = reply->getMessage()) {
        replyName = answer->getName();
        ZEL_LOG(LevelNormal, kRequestFunction, u"Response Name received is %s", replyName);
    }
    return 0;
}

void log_zel_message_publish_failed(AnalyticsWrapper& analytics, const std::u16string& label,
                                    const std::u16string& payload) {
    std::u16string guid = kNotAvailable;
    std::u16string session = kNotAvailable;
    // An empty payload skips parsing and keeps both ids as "Not Available".
    if (!payload.empty()) {
        MessageInfo info;
        // Only the "service_response" part of the payload is summarised.
        if (JSONSummaryProcessor().process(Messaging::JSONFormatter::kServiceResponse, payload,
                                           info)) {
            guid = info.id;
            session = info.sessionId;
        } else {
            // The report goes on without the message's ids; the publish's failure is the error.
            ZEL_LOG(ETWLogging::LevelWarning, u"Quillon::ZEL::log_zel_message_publish_failed",
                    u"log_zel_message_publish_failed: Failed to parse service response data.");
        }
    }
    // "fail" is the outcome field of every report made here.
    analytics.LogMessagePublishFailed(label, guid, session, u"fail");
}

}  // namespace Quillon::ZEL
