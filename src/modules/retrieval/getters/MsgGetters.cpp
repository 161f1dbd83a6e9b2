/*
 * Implements the trigger-specific hooks of the four getters and the factory that picks one from a
 * run's parameters. Each getter's IsUserEnvCheckSucceeded compares the state from EnvState against
 * a constant: three of them accept only state 0, while the cache-invalidate getter accepts every
 * state but 5. Only the cache-invalidate getter hands that state back as decimal text; the other
 * three clear it and return 0. The environment getter also refuses to start unless a stored last
 * cadence status can be read and is false, and it never waits before a retry.
 */
#include "modules/retrieval/getters/MsgGetters.h"

#include <string>

#include "diagnostics/ETWLogging.h"
#include "foundation/HelperFunctions.h"
#include "messaging/cache/MarlLocalCache.h"

namespace Quillon::ZEL {

using ETWLogging::LevelError;
using ETWLogging::LevelInformation;
using ETWLogging::LevelNormal;

namespace {

// State 0 is the only one the three strict getters accept; state 5 is the only one that stops the
// cache-invalidate getter.
constexpr INT32 kNothingBlocks = 0;
constexpr INT32 kNoInternet = 5;
// Every refusal in CEnvironmentMsgGetter::Initialize returns this; GathwickImpl::start ends the
// run on any non-zero Initialize result.
constexpr DWORD kCancelled = ERROR_CANCELLED;  // 1223

// Matched whole and case-sensitively with ==, so a name with any extra text falls through to the
// substring tests or to the later rules.
constexpr const char16_t* kEnvironmentEvents[] = {u"user_unlocked", u"screensaver_exited",
                                                  u"fullscreen_exited", u"metromode_inactive",
                                                  u"internet_connected"};

// Used by the getters that report no state: the out text is emptied and 0 returned, whereas the
// cache-invalidate getter fills it and returns 1.
DWORD NoEnvState(std::u16string& envState) {
    envState.clear();
    return 0;
}

}  // namespace

DWORD CCadenceMsgGetter::IsUserEnvCheckSucceeded() {
    return EnvState() == kNothingBlocks ? 1 : 0;
}
DWORD CCadenceMsgGetter::GetEnvStateForQuery(std::u16string& envState) {
    return NoEnvState(envState);
}

DWORD CEnvironmentMsgGetter::Initialize(const std::u16string& applicationId,
                                        std::shared_ptr<Ostrand::MarlClientAPI> marlClient,
                                        DWORD retryCount, DWORD retryDelay,
                                        std::u16string& errorText) {
    // The base initialization always runs first, but its result is returned only when the cadence
    // check below passes; each refusal replaces even a failed base result with kCancelled.
    const DWORD result = CMsgGetterBase::Initialize(applicationId, std::move(marlClient),
                                                    retryCount, retryDelay, errorText);
    bool status = true;  // an unreadable status counts as true
    switch (parts_.readCadenceStatus(applicationId, status)) {
        case ERROR_SUCCESS:
            break;
        case Messaging::Utilities::kErrorNothingStored:
            // No cadence run has recorded its outcome yet: an ordinary state of a new machine or
            // application, so the refusal is no failure to report.
            ZEL_LOG(LevelInformation, u"Quillon::ZEL::CEnvironmentMsgGetter::Initialize",
                    u"No Last Cadence call status is recorded yet. So ignoring this environment "
                    u"instance.");
            // errorText is left as the base initialization left it, so this refusal reaches
            // start's exception log only if that text is already set.
            return kCancelled;
        case Messaging::Utilities::kErrorNotJsonObject:
        case Messaging::Utilities::kErrorNoCadenceStatus:
            errorText =
                u"Last Cadence call status record is damaged. So ignoring this environment "
                u"instance.";
            return kCancelled;
        default:
            errorText =
                u"Last Cadence call status cannot be read. So ignoring this environment "
                u"instance.";
            return kCancelled;
    }
    // A stored true means the last cadence run succeeded and this trigger is dropped; only a
    // stored false lets the run go on.
    if (status) {
        errorText = u"Last Cadence call status is success. So ignoring this environment instance.";
        return kCancelled;
    }
    return result;
}
DWORD CEnvironmentMsgGetter::IsUserEnvCheckSucceeded() {
    return EnvState() == kNothingBlocks ? 1 : 0;
}
// Returns at once, with no call to the retry waiter, where the other three getters go through
// DoWaitForRetryAttempt.
DWORD CEnvironmentMsgGetter::WaitForRetryAttempt() {
    ZEL_LOG(LevelInformation, u"Quillon::ZEL::CEnvironmentMsgGetter::WaitForRetryAttempt",
            u"As it is environment event call, not retrying...");
    return 0;
}
DWORD CEnvironmentMsgGetter::GetEnvStateForQuery(std::u16string& envState) {
    return NoEnvState(envState);
}

DWORD CCacheInvalidateMsgGetter::IsUserEnvCheckSucceeded() {
    ZEL_LOG(LevelInformation, u"Quillon::ZEL::CCacheInvalidateMsgGetter::IsUserEnvCheckSucceeded",
            u"As it is context/policy param change instance, checking only internet_connected");
    // Every state but 5 passes, including states that block the other getters.
    return EnvState() != kNoInternet ? 1 : 0;
}
DWORD CCacheInvalidateMsgGetter::GetEnvStateForQuery(std::u16string& envState) {
    const INT32 state = EnvState();
    ZEL_LOG(LevelInformation, u"Quillon::ZEL::CCacheInvalidateMsgGetter::GetEnvStateForQuery",
            u"EnvState : %d", state);
    // For example, state 3 is handed back as u"3"; the 1 tells the caller that envState was
    // filled.
    envState = helper::ToWString(std::to_string(state));
    return 1;
}

DWORD CProductEventMsgGetter::IsUserEnvCheckSucceeded() {
    return EnvState() == kNothingBlocks ? 1 : 0;
}
DWORD CProductEventMsgGetter::GetEnvStateForQuery(std::u16string& envState) {
    return NoEnvState(envState);
}

std::shared_ptr<IMsgGetter> GetGathwickInstance(const Messaging::MessagingParams& params,
                                                const GetterParts& parts) {
    constexpr char16_t kFunction[] = u"Quillon::ZEL::GathwickImpl::GetGathwickInstance";
    const std::u16string product = params.GetEventName();
    const std::u16string environment = params.GetEnvironmentEventName();
    // With no product event, no category and no environment event, the run is a plain scheduled
    // cadence run.
    if (product.empty() && params.GetCategoryName().empty() && environment.empty()) {
        ZEL_LOG(LevelNormal, kFunction, u"Cadence MsgGetter instance created");
        return std::make_shared<CCadenceMsgGetter>(parts);
    }
    for (const char16_t* event : kEnvironmentEvents) {
        if (environment == event) {
            ZEL_LOG(LevelNormal, kFunction, u"Environment MsgGetter instance created");
            return std::make_shared<CEnvironmentMsgGetter>(parts);
        }
    }
    // Substring tests: any environment name containing either text matches. Environment names are
    // tested before the product event, so a run that carries both is handled by the environment or
    // cache-invalidate getter.
    if (environment.find(u"policy_refresh") != std::u16string::npos ||
        environment.find(u"context_change") != std::u16string::npos) {
        ZEL_LOG(LevelNormal, kFunction, u"CacheInvalidate MsgGetter instance created");
        return std::make_shared<CCacheInvalidateMsgGetter>(parts);
    }
    if (!product.empty()) {
        ZEL_LOG(LevelNormal, kFunction, u"ProductEvent MsgGetter instance created");
        return std::make_shared<CProductEventMsgGetter>(parts);
    }
    {
        // A category run without an event is a plain cadence run: the ordinary path, which
        // standard error shows as no error (the file log and trace keep the level).
        const ETWLogging::ExpectedFailures ordinary;
        // Reached for a category without any event, and also for an environment name that none of
        // the rules above matched when no product event is given.
        ZEL_LOG(LevelError, kFunction,
                u"Unexpected cmd line param. Proceeding as cadence msggetter");
    }
    return std::make_shared<CCadenceMsgGetter>(parts);
}

}  // namespace Quillon::ZEL
