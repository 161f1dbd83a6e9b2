// The four getters, one per kind of trigger: a scheduled cadence, an environment event of the
// user's session, a change of policy or application context, a product event.
#pragma once

#include <memory>
#include <string>

#include "modules/retrieval/getters/CMsgGetterBase.h"

namespace Quillon::ZEL {

// Stores whether it succeeded as the last cadence status; retries; nothing but "nothing
// blocks" lets it run.
class CCadenceMsgGetter : public CMsgGetterBase {
public:
    using CMsgGetterBase::CMsgGetterBase;
    DWORD UpdatesCadenceStatus() override { return 1; }
    DWORD IsUserEnvCheckSucceeded() override;
    DWORD WaitForRetryAttempt() override { return DoWaitForRetryAttempt(); }
    DWORD GetEnvStateForQuery(std::u16string& envState) override;
    std::u16string GetName() override { return u"Cadence"; }
};

// Runs only while the last cadence call failed, once, without retrying.
class CEnvironmentMsgGetter : public CMsgGetterBase {
public:
    using CMsgGetterBase::CMsgGetterBase;
    DWORD Initialize(const std::u16string& applicationId,
                     std::shared_ptr<Ostrand::MarlClientAPI> marlClient, DWORD retryCount,
                     DWORD retryDelay, std::u16string& errorText) override;
    DWORD UpdatesCadenceStatus() override { return 1; }
    DWORD IsUserEnvCheckSucceeded() override;
    DWORD WaitForRetryAttempt() override;
    DWORD GetEnvStateForQuery(std::u16string& envState) override;
    std::u16string GetName() override { return params_.GetEnvironmentEventName(); }
};

// Policy or context change: runs in any state but "no internet" and tells the service the
// state; puts back the cadence status it found.
class CCacheInvalidateMsgGetter : public CMsgGetterBase {
public:
    using CMsgGetterBase::CMsgGetterBase;
    DWORD UpdatesCadenceStatus() override { return 0; }
    DWORD IsUserEnvCheckSucceeded() override;
    DWORD WaitForRetryAttempt() override { return DoWaitForRetryAttempt(); }
    DWORD GetEnvStateForQuery(std::u16string& envState) override;
    std::u16string GetName() override { return params_.GetEnvironmentEventName(); }
};

// A product event: puts back the cadence status it found.
class CProductEventMsgGetter : public CMsgGetterBase {
public:
    using CMsgGetterBase::CMsgGetterBase;
    DWORD UpdatesCadenceStatus() override { return 0; }
    DWORD IsUserEnvCheckSucceeded() override;
    DWORD WaitForRetryAttempt() override { return DoWaitForRetryAttempt(); }
    DWORD GetEnvStateForQuery(std::u16string& envState) override;
    std::u16string GetName() override { return params_.GetEventName(); }
};

// The getter for the run's parameters (case-sensitive rules, the first that holds wins).
std::shared_ptr<IMsgGetter> GetGathwickInstance(const Messaging::MessagingParams& params,
                                                const GetterParts& parts);

}  // namespace Quillon::ZEL
