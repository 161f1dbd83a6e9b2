// The runner's alert-manager track: checks that the request's category is enabled, turns the
// parsed command line into a "zel.message.show" request for the sequencer module and waits for
// the sequencer to confirm that it queued it. Showing the message is then the sequencer's job.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <windows.h>

#include "diagnostics/analytics/AnalyticsWrapper.h"
#include "framework/bus/MessageBus.h"
#include "framework/host/HostRunningMark.h"
#include "platformclient/MarlClientAPI.h"
#include "messaging/params/MessagingParams.h"
#include "messaging/policy/PolicyManager.h"
#include "messaging/json/MessageNames.h"
#include "messaging/json/ShowRequestFields.h"

namespace Quillon::ZEL {

class CAlertMgrMessagePath {
public:
    // Makes the bus connection of one request; empty when the bus cannot be reached.
    using BusFactory = std::function<std::unique_ptr<Ostrand::MessageBus>()>;
    // Opens the module host's running mark (Ostrand::OpenHostRunningMark): ERROR_SUCCESS while a
    // host runs, ERROR_FILE_NOT_FOUND when none does, another error when nothing is known.
    using HostMarkCheck = std::function<DWORD()>;

    static constexpr const char16_t* kShowRequest = Messaging::MessageName::kShow;
    static constexpr const char16_t* kQueuedReply = Messaging::MessageName::kShowQueued;
    static constexpr char16_t kSender[] = u"HOBRIN";
    static constexpr ULONGLONG kRequestTimeoutMs = 30000;
    // Results of ProcessMessage beside 0 and the status of a refused request.
    static constexpr DWORD kCategoryDisabled = ERROR_INVALID_CATEGORY;
    static constexpr DWORD kMissingObject = ERROR_INVALID_MEMBER;
    static constexpr DWORD kMarlNotInitialized = ERROR_NOT_SAME_DEVICE;
    static constexpr DWORD kNoBus = ERROR_INVALID_HANDLE;
    static constexpr DWORD kNoMessage = ERROR_CREATE_FAILED;
    static constexpr DWORD kReplyPending = ERROR_REQUEST_PAUSED;
    static constexpr DWORD kReplyTimedOut = ERROR_TIMEOUT;
    static constexpr DWORD kNoReply = ERROR_INVALID_DATA;
    static constexpr DWORD kNotQueued = ERROR_REQ_NOT_ACCEP;
    // No module host runs: nobody would take the show request.
    static constexpr DWORD kNoHost = ERROR_SERVICE_NOT_ACTIVE;
    // The longest request lifetime or delay in seconds whose milliseconds fit the sequencer's
    // 32 bits, and the shortest delay before a retry.
    static constexpr DWORD kMaxRequestTimeout = Messaging::ShowRequestLimit::kLongestSeconds;
    static constexpr DWORD kMinRetryDelay = Messaging::ShowRequestLimit::kShortestRetrySeconds;

    // An empty policy manager is replaced by one over the default registry; an empty bus
    // factory binds the bus library; an empty analytics wrapper by the default one; an empty
    // host mark check opens the machine's mark.
    CAlertMgrMessagePath(std::shared_ptr<Messaging::MessagingParams> params,
                         std::shared_ptr<Ostrand::MarlClientAPI> client,
                         std::shared_ptr<Messaging::PolicyManager> policy,
                         BusFactory busFactory = nullptr,
                         std::shared_ptr<AnalyticsWrapper> analytics = nullptr,
                         HostMarkCheck hostMark = nullptr);
    virtual ~CAlertMgrMessagePath() = default;

    // 0 when the sequencer queued the request; 117 when the category is disabled or its policy
    // unreadable; kNoHost, without a request, when the bus is there but no module host runs;
    // any other value is a failure, described in `errorText`.
    virtual DWORD ProcessMessage(std::u16string& errorText);
    virtual DWORD ValidateMembers(std::u16string& errorText);
    // Sends the payload through `bus` (taken over and released before returning).
    virtual DWORD RequestSequencer(const std::u16string& payload,
                                   std::unique_ptr<Ostrand::MessageBus> bus,
                                   std::u16string& errorText);
    virtual bool CheckCategoryEnabledForTask(std::u16string& errorText);
    // False, with the reason in `errorText`, when no module host holds its running mark; true
    // when one does or the mark could not be opened (logged).
    virtual bool ModuleHostRuns(std::u16string& errorText);
    // Seconds the sequencer keeps the request: with an environment or product event, retries
    // times retry delay; otherwise the TTL call frequency less 300, but never below the TTL or
    // 300, whichever is smaller (so it grows with the TTL and never wraps); at most
    // kMaxRequestTimeout.
    virtual DWORD GetRequestTimeout();
    // The policy's delays, within kMinRetryDelay and kMaxRequestTimeout.
    virtual DWORD GetRetryDelay();
    virtual DWORD GetRetries();
    virtual DWORD GetEnvCheckMask();
    virtual std::u16string GetPriority();
    virtual std::u16string buildShowPayload();
    virtual DWORD GetAMRetryDelay();
    virtual DWORD GetAMRetries();

private:
    std::shared_ptr<Messaging::MessagingParams> params_;
    std::shared_ptr<Ostrand::MarlClientAPI> client_;
    std::shared_ptr<Messaging::PolicyManager> policy_;
    BusFactory busFactory_;
    std::shared_ptr<AnalyticsWrapper> analytics_;
    HostMarkCheck hostMark_;
};

}  // namespace Quillon::ZEL
