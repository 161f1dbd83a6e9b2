/*
 * Parses a show request's JSON payload into a new CMsgRequest, or reports the reason and returns
 * none. The request's creation time is added to the JSON and the re-serialized text becomes its
 * stored payload. Then the required fields are read in a fixed order: priority, timeout,
 * reschedule delay, environment mask, wait flag and command line. The first one missing or invalid
 * ends the build. The alert-manager retry fields fall back to defaults, and a retry count present
 * in the payload marks the request as retried and gives it a due time.
 */
#include "modules/sequencer/request/CMsgRequestBuilder.h"

#include <new>

#include "diagnostics/exception/QnException.h"
#include "diagnostics/ETWLogging.h"
#include "messaging/json/JSONFormatter.h"
#include "messaging/json/ShowRequestFields.h"
#include "foundation/logging/FormatAt.h"

namespace {

namespace Field = Messaging::ShowRequestField;

constexpr char16_t kFunction[] = u"CMsgRequestBuilder::PrepareRequest";

template <typename... Args>
void Report(Ambertide::FormatAt format, const Args&... args) {
    // Every refusal goes out as the same exception code and function name, with the source line
    // carried by `format`.
    LogException(u"CMsgRequestBuilder", kFunction, format.line, u"12000008", u"Error", format.text,
                 args...);
}

void ReportMissing(const char16_t* name, Ambertide::SourceLine where = {}) {
    Report({u"Attribute %s is not found in json payload", where}, name);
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
    // Allocation failure is reported and refused here rather than thrown.
    CMsgRequest* made = new (std::nothrow) CMsgRequest(services_);
    if (made == nullptr) {
        Report(u"Error allocating memory for CMsgRequest");
        return nullptr;
    }
    // The request is owned from here, so each early return below disposes of it through its
    // release().
    RequestPtr owner(made);
    CMsgRequest& request = *made;

    // The timestamp goes into the JSON before serializing, so the stored payload carries the
    // creation time too.
    json.AddUInt64(Field::kRequestTimestamp, request.getCreationTime());
    request.setPayload(json.Serialize());

    std::u16string text;
    uint32_t number = 0;
    bool flag = false;
    // `text`, `number` and `flag` are reused for each field; each successful Get overwrites the
    // previous value.
    if (!json.GetString(Field::kPriority, text)) {
        ReportMissing(Field::kPriority);
        return nullptr;
    }
    request.setPriority(text);
    if (!json.GetUInt(Field::kRequestTimeout, number)) {
        ReportMissing(Field::kRequestTimeout);
        return nullptr;
    }
    // Seconds become saturated milliseconds, e.g. 14400 becomes 14400000.
    request.setTimeout(number);
    if (!json.GetUInt(Field::kRescheduleDelay, number)) {
        ReportMissing(Field::kRescheduleDelay);
        return nullptr;
    }
    // The delay is kept between the format's shortest retry delay and kLongestDelay.
    request.setRescheduleDelay(number);
    if (!json.GetUInt(Field::kEnvCheckMask, number)) {
        ReportMissing(Field::kEnvCheckMask);
        return nullptr;
    }
    request.setEnvCheckMask(number);
    if (!json.GetBool(Field::kWaitForEnv, flag)) {
        ReportMissing(Field::kWaitForEnv);
        return nullptr;
    }
    request.setWaitForEnv(flag);
    if (!json.GetString(Field::kExtraParams, text)) {
        ReportMissing(Field::kExtraParams);
        return nullptr;
    }
    // A present but empty command line is refused on its own.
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
    if (!json.GetUInt(Field::kAmRetryDelay, number)) {
        ReportMissing(Field::kAmRetryDelay);
        // A missing retry delay is only reported; 300 s matches the request's default of 300000
        // ms.
        number = 300;
    }
    request.setAmretryDelay(number);
    if (!json.GetUInt(Field::kAmRetryMaxCount, number)) {
        ReportMissing(Field::kAmRetryMaxCount);
        // A missing max count defaults to one alert-manager retry.
        number = 1;
    }
    request.setAmretryMaxCount(number);
    if (json.GetUInt(Field::kRetryCount, number)) {
        // A count of 0 is stored as 1, so a payload carrying the field always reads as retried.
        // The due time becomes now plus the reschedule delay, e.g. tick 1000 with 300 s gives
        // 301000.
        request.setRetryCount(number == 0 ? 1 : number);
        request.setDueFromDelay();
        request.setRetryMarker(u"viewer_retried");
    }
    if (json.GetBool(Field::kIgnoreOnDuplicate, flag)) {
        request.setIgnoreOnDuplicate(flag);
    } else {
        // A missing flag is only logged, and the request keeps its default of false.
        ZEL_LOG(ETWLogging::LevelInformation, kFunction,
                u"Error parsging command line params : ignoreonduplicate");
    }
    return owner;
}
