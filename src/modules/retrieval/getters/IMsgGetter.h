// One run of the retrieval module: a getter checks the user's environment, fetches a message
// with retries, and routes it to the router and the vault. One getter class per kind of
// trigger; the operations keep their slot order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <windows.h>

#include "platformclient/MarlClientAPI.h"
#include "messaging/params/MessagingParams.h"

namespace Quillon::ZEL {

// Result of one web request, kept across the rounds of a run.
enum eMsgRet : uint32_t {
    kMsgNothingToRoute = 0,         // 204 without digest
    kMsgCategoryDisabled = 1,       // the command line's category is off or not in policy
    kMsgScheduledTaskDisabled = 2,  // no category given; the scheduled-task category is off
    kMsgRetry = 3,                  // nothing usable yet: request again after the wait
    kMsgRoute = 4,                  // content and/or digest to route
    kMsgEmpty = 5,                  // 200 with neither message nor digest
};

class IMsgGetter {
public:
    virtual DWORD Initialize(const std::u16string& applicationId,
                             std::shared_ptr<Ostrand::MarlClientAPI> marlClient, DWORD retryCount,
                             DWORD retryDelay, std::u16string& errorText) = 0;
    virtual DWORD BlockEnvironmentInvocation() = 0;
    // 1 when a round ended with a successful routing, else 0.
    virtual DWORD MakeGetMessageRequest(const Messaging::MessagingParams& params) = 0;
    virtual DWORD UnblockEnvironmentInvocation(DWORD result) = 0;
    virtual ~IMsgGetter() = default;
    virtual DWORD SendUserEnvInfo() = 0;
    // Non-zero when the round may go on.
    virtual DWORD CanRun(std::u16string& errorText) = 0;
    // Non-zero unless the code it leaves is kMsgRetry.
    virtual DWORD MakeZelWebRequest(const Messaging::MessagingParams& params, eMsgRet& msgRet,
                                    std::u16string& content, std::u16string& digest,
                                    uint16_t& httpStatus) = 0;
    // Routes the content (taken into the router's bus message: empty once delivered, as it was
    // when not, for a later round) and the digest.
    virtual DWORD NotifyRouter(eMsgRet msgRet, std::u16string& content,
                               const std::u16string& digest) = 0;
    virtual DWORD UpdatesCadenceStatus() = 0;
    virtual DWORD IsUserEnvCheckSucceeded() = 0;
    virtual DWORD WaitForRetryAttempt() = 0;
    virtual DWORD GetEnvStateForQuery(std::u16string& envState) = 0;
    virtual std::u16string GetName() = 0;
};

}  // namespace Quillon::ZEL
