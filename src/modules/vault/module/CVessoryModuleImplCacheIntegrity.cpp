// The cache-integrity check of the vault module object and the runner launch it may lead to.
#include "diagnostics/exception/AutoCOMController.h"
#include "diagnostics/exception/QnException.h"
#include "diagnostics/ETWLogging.h"
#include "foundation/HelperFunctions.h"
#include "messaging/json/JSONFormatter.h"
#include "modules/vault/module/CVessoryModuleImpl.h"
#include "modules/vault/module/ModuleReport.h"
#include "modules/vault/module/RunnerArguments.h"
#include "modules/vault/store/VessoryImpl.h"
#include "foundation/logging/FormatAt.h"

using vault_module::Report;

using ETWLogging::LevelInformation;
using ETWLogging::LevelNormal;
using ETWLogging::LevelWarning;

namespace {

// The Win32 code returned when the facilitator gives no runner path, so it reaches the same
// failure report in onCacheIntegrityCheck as a launch error.
constexpr DWORD kErrorNoRunnerPath = ERROR_BAD_PATHNAME;

// Folds only A–Z, so "MyApp" and "MYAPP" both become "myapp" and share one entry in lastLaunch_;
// letters outside ASCII keep their case.
std::u16string LowerAscii(std::u16string text) {
    for (char16_t& c : text) {
        if (c >= u'A' && c <= u'Z') {
            c = static_cast<char16_t>(c - u'A' + u'a');
        }
    }
    return text;
}

}  // namespace

// False when the text is not JSON or lacks a string "appid". "hobrincmdlinearg" is optional: when
// it is absent or not a string, the request's member keeps whatever it held.
bool CVessoryModuleImpl::ParseCacheIntegrityRequest(const std::u16string& json,
                                                    CacheIntegrityRequest& request) {
    Quillon::JSONFormatter document;
    if (!document.Parse(json) || !document.GetString(u"appid", request.appid)) {
        return false;
    }
    std::u16string extra;
    if (document.GetString(u"hobrincmdlinearg", extra)) {
        request.hobrincmdlinearg = extra;
    }
    return true;
}

// Returns 0 on every path, including a null message, a refused sender and a failed check; outcomes
// reach only the log and Report, and no reply is published.
Ostrand::ModuleStatus CVessoryModuleImpl::onCacheIntegrityCheck(
    const std::shared_ptr<Ostrand::Message>& message) {
    constexpr char16_t kFunction[] = u"CVessoryModuleImpl::onCacheIntegrityCheck";
    ZEL_LOG(LevelNormal, kFunction, u"onCacheIntegrityCheck Start");
    if (!message) {
        ZEL_LOG(ETWLogging::LevelError, kFunction, u"Invalid message handle is received");
        return 0;
    }
    const std::u16string& payload = message->getPayload();
    ZEL_LOG(LevelNormal, kFunction, u"Input Data Received %s", payload);
    CacheIntegrityRequest request;
    if (Refused(kFunction, *message, Accept::TrustedOrConsole)) {
        // Starts nothing: the runner would run as root on a stranger's word.
    } else if (payload.empty()) {
        Report(kFunction, u"onCacheIntegrityCheck - Empty message payload.");
    } else if (!ParseCacheIntegrityRequest(payload, request)) {
        Report(kFunction, u"%s",
               u"onCacheIntegrityCheck - Error in parsing JSON request. Input JSON: \"" + payload +
                   u"\"");
    } else {
        request.lane = LaneOf(*message);
        ZEL_LOG(LevelInformation, kFunction,
                u"In CVessoryModuleImpl::onCacheIntegrityCheck. AppId: %s", request.appid);
        AutoCOMController com;
        std::vector<std::u16string> keys;
        std::u16string errorText;
        // The facade fills keys for the vault it audits. Only kErrorCacheMismatch leads to a
        // runner launch; any other nonzero result is reported as it stands.
        DWORD result = parts_.facade->CheckCacheIntegrity(request, keys);
        if (result == kErrorCacheMismatch) {
            result = LaunchHobrinForCacheInvalidation(request, keys, errorText);
        }
        // A launch skipped inside the launch window returns 0, so it is not reported as a failure.
        if (result != 0) {
            Report(kFunction,
                   u"onCacheIntegrityCheck - CheckCacheIntegrity Failed. Code: %ld, Error Msg: %s",
                   result, errorText);
        }
    }
    ZEL_LOG(LevelNormal, kFunction, u"onCacheIntegrityCheck End");
    return 0;
}

DWORD CVessoryModuleImpl::LaunchHobrinForCacheInvalidation(const CacheIntegrityRequest& request,
                                                           const std::vector<std::u16string>& keys,
                                                           std::u16string& errorText) {
    constexpr char16_t kFunction[] = u"CVessoryModuleImpl::LaunchHobrinForCacheInvalidation";
    const std::shared_ptr<Messaging::Facilitator> facilitator =
        MakeFacilitatorForApp(request.appid);
    if (!facilitator) {
        errorText = u"Failed to create Facilitator Object";
        return ERROR_CREATE_FAILED;  // no facilitator
    }
    std::u16string path;
    if (!facilitator->GetHobrinPath(path)) {
        errorText = u"Failed to get Hobrin path";
        return kErrorNoRunnerPath;
    }
    std::u16string arguments;
    // A nonzero result from building the arguments refuses the launch before the launch window is
    // consulted or stamped.
    const DWORD built =
        vault::BuildRunnerArguments(request.appid, request.hobrincmdlinearg, keys, arguments);
    if (built != 0) {
        errorText = u"Refused runner arguments";
        return built;
    }
    {
        // A vault that keeps failing its audit must not start a runner per request.
        std::lock_guard<std::mutex> lock(launchMutex_);
        // The clock is read and the launch runs while launchMutex_ is held. Two checks for the
        // same application therefore cannot both pass the window test: the second waits and then
        // sees the first one's stamp.
        const ULONGLONG now = parts_.clock->TickCount();
        const std::u16string application = LowerAscii(request.appid);
        const auto last = lastLaunch_.find(application);
        constexpr ULONGLONG kWindowMs = std::chrono::milliseconds(kLaunchWindow).count();
        // Unsigned tick arithmetic with kWindowMs = 300000. For example, a last launch at
        // 1,000,000 and now at 1,200,000 give 200,000 < 300,000, so no runner starts and 0 is
        // returned.
        if (last != lastLaunch_.end() && now - last->second < kWindowMs) {
            ZEL_LOG(LevelWarning, kFunction,
                    u"A runner for %s was started less than 300 s ago; none is started now",
                    request.appid);
            return 0;
        }
        const DWORD result = parts_.launch(path, arguments, errorText);
        if (result == 0) {
            // Only a successful launch is stamped, so after a failed launch the next mismatching
            // request may try again at once.
            lastLaunch_[application] = now;
        }
        return result;
    }
}
