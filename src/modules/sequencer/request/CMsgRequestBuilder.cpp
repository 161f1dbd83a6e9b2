#include "modules/sequencer/request/CMsgRequestBuilder.h"

#include <new>

#include "diagnostics/exception/QnException.h"
#include "diagnostics/ETWLogging.h"
#include "messaging/json/JSONFormatter.h"

namespace {

constexpr char16_t kFunction[] = u"CMsgRequestBuilder::PrepareRequest";

template <typename... Args>
void Report(const char16_t* format, const Args&... args) {
    LogException(u"CMsgRequestBuilder", kFunction, __LINE__, u"12000008", u"Error", format,
                 args...);
}

void ReportMissing(const char16_t* name) {
    Report(u"Attribute %s is not found in json payload", name);
}

}  // namespace

CMsgRequestBuilder::CMsgRequestBuilder(std::shared_ptr<const RequestServices> services)
    : services_(std::move(services)) {}

RequestPtr CMsgRequestBuilder::PrepareRequest(const std::u16string& payload) const {
    Quillon::JSONFormatter json;
    if (!json.Parse(payload)) {
        Report(u"Error parsing json payload");
        return nullptr;
    }
    CMsgRequest* made = new (std::nothrow) CMsgRequest(services_);
    if (made == nullptr) {
        Report(u"Error allocating memory for CMsgRequest");
        return nullptr;
    }
    RequestPtr owner(made);
    CMsgRequest& request = *made;

    json.AddUInt64(u"request_timestamp", request.getCreationTime());
    request.setPayload(json.Serialize());

    std::u16string text;
    uint32_t number = 0;
    bool flag = false;
    if (!json.GetString(u"priority", text)) {
        ReportMissing(u"priority");
        return nullptr;
    }
    request.setPriority(text);
    if (!json.GetUInt(u"requesttimeout", number)) {
        ReportMissing(u"requesttimeout");
        return nullptr;
    }
    request.setTimeout(number);
    if (!json.GetUInt(u"rescheduledelay", number)) {
        ReportMissing(u"rescheduledelay");
        return nullptr;
    }
    request.setRescheduleDelay(number);
    if (!json.GetUInt(u"envcheckmask", number)) {
        ReportMissing(u"envcheckmask");
        return nullptr;
    }
    request.setEnvCheckMask(number);
    if (!json.GetBool(u"waitforenv", flag)) {
        ReportMissing(u"waitforenv");
        return nullptr;
    }
    request.setWaitForEnv(flag);
    if (!json.GetString(u"extraparams", text)) {
        ReportMissing(u"extraparams");
        return nullptr;
    }
    if (text.empty()) {
        Report(u"Missing command line params");
        return nullptr;
    }
    Messaging::MessagingParams& params = request.messagingParams();
    // A cleanup line is accepted by the parser without being parsed, so it would leave a
    // request without an application id that nothing can serve: it is refused as well.
    if (!params.ParseCmdLine(text) || params.GetAppID().empty()) {
        Report(u"Error parsing command line params %s", text);
        return nullptr;
    }
    if (!json.GetUInt(u"amretrydelay", number)) {
        ReportMissing(u"amretrydelay");
        number = 300;
    }
    request.setAmretryDelay(number);
    if (!json.GetUInt(u"amretrymaxcount", number)) {
        ReportMissing(u"amretrymaxcount");
        number = 1;
    }
    request.setAmretryMaxCount(number);
    if (json.GetUInt(u"retrycount", number)) {
        request.setRetryCount(number == 0 ? 1 : number);
        request.setDueFromDelay();
        request.setRetryMarker(u"viewer_retried");
    }
    if (json.GetBool(u"ignoreonduplicate", flag)) {
        request.setIgnoreOnDuplicate(flag);
    } else {
        ZEL_LOG(ETWLogging::LevelInformation, kFunction,
                u"Error parsging command line params : ignoreonduplicate");
    }
    return owner;
}
