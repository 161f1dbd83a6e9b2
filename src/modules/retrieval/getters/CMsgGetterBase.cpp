// The getter's run: blocking, the retry loop with its wait on the abort event, and the
// user-environment report.
#include "modules/retrieval/getters/CMsgGetterBase.h"

#include <algorithm>
#include <string>

#include "diagnostics/exception/QnException.h"
#include "diagnostics/ETWLogging.h"
#include "foundation/HelperFunctions.h"
#include "foundation/com/UniqueBstr.h"
#include "foundation/logging/FormatAt.h"
#include "userenv/CUserEnvInfoGatherer.h"

namespace Quillon::ZEL {

using ETWLogging::LevelError;
using ETWLogging::LevelInformation;
using ETWLogging::LevelNormal;

namespace {

// Function name under which every report and log of the retry loop is filed, shared by the report
// and sendInformation lambdas below.
constexpr char16_t kLoopFunction[] = u"Quillon::ZEL::CMsgGetterBase::MakeGetMessageRequest";
// Logged as the error code when the abort event cannot be opened, just before the wait falls back
// to a plain sleep.
constexpr DWORD kNoAbortEvent = ERROR_OPEN_FAILED;
// Passed as the suberror in the exception report of a failed ReportEvent, beside the HRESULT
// itself.
constexpr DWORD kReportEventFailed = 2309;

// Seconds to milliseconds without wrapping into a short wait or INFINITE.
DWORD Milliseconds(DWORD seconds) {
    // The product is taken in 64 bits and capped at kMaxWaitMs, one below INFINITE. For example,
    // 4294968 seconds gives 4294968000 ms and is capped to 4294967294, where a 32-bit product
    // would wrap to a 704 ms wait.
    return static_cast<DWORD>(
        std::min<uint64_t>(uint64_t{seconds} * 1000, CMsgGetterBase::kMaxWaitMs));
}

}  // namespace

CMsgGetterBase::CMsgGetterBase(GetterParts parts) : parts_(std::move(parts)) {}

// Calls closeCheckEvent only when the environment part supplies one.
CMsgGetterBase::~CMsgGetterBase() {
    if (parts_.environment.closeCheckEvent) {
        parts_.environment.closeCheckEvent();
    }
}

INT32 CMsgGetterBase::EnvState() const {
    // With no getState part the state reads as 1.
    return parts_.environment.getState ? parts_.environment.getState() : 1;
}

DWORD CMsgGetterBase::Initialize(const std::u16string& applicationId,
                                 std::shared_ptr<Ostrand::MarlClientAPI> marlClient,
                                 DWORD retryCount, DWORD retryDelay, std::u16string& errorText) {
    // A null client is refused with ERROR_INVALID_PARAMETER and a message in errorText, and the
    // earlier settings are left untouched. A return of 0 means every value was stored.
    if (!marlClient) {
        errorText = u"pMarlClientAPI is NULL";
        return ERROR_INVALID_PARAMETER;
    }
    marlClient_ = std::move(marlClient);
    applicationId_ = applicationId;
    retryCount_ = retryCount;
    retryDelay_ = retryDelay;
    return 0;
}

DWORD CMsgGetterBase::BlockEnvironmentInvocation() {
    bool status = true;  // an unreadable status counts as true
    parts_.readCadenceStatus(applicationId_, status);
    // This saved value is what UnblockEnvironmentInvocation may write back, so this call must come
    // first; until it does, savedCadenceStatus_ keeps its default of 1. The read's own return is
    // ignored.
    savedCadenceStatus_ = status ? 1 : 0;
    // Writes true as the cadence status for the duration of the run, and returns the write's
    // result.
    return parts_.writeCadenceStatus(applicationId_, true);
}

DWORD CMsgGetterBase::UnblockEnvironmentInvocation(DWORD result) {
    constexpr char16_t kFunction[] = u"Quillon::ZEL::CMsgGetterBase::UnblockEnvironmentInvocation";
    // Only a result of exactly 1 counts as success: 0, 2 or any other value writes false.
    INT32 status = result == 1 ? 1 : 0;
    // When the derived class does not update the cadence status, the value saved by
    // BlockEnvironmentInvocation is written back instead of this run's outcome.
    if (!UpdatesCadenceStatus()) {
        ZEL_LOG(LevelInformation, kFunction, u"Restoring the previous cadence call status value");
        status = savedCadenceStatus_;
    }
    ZEL_LOG(LevelInformation, kFunction, u"Last Cadence call status updated as %d", status);
    return parts_.writeCadenceStatus(applicationId_, status == 1);
}

DWORD CMsgGetterBase::CanRun(std::u16string& errorText) {
    // Without a canRun part the check returns 0, so the loop treats the environment as not ready
    // on every round.
    if (!parts_.environment.canRun) {
        errorText = u"User environment check is not available";
        return 0;
    }
    // The derived class's IsUserEnvCheckSucceeded is handed in as a callback for the check to
    // consult.
    return parts_.environment.canRun(errorText, [this] { return IsUserEnvCheckSucceeded(); });
}

DWORD CMsgGetterBase::MakeGetMessageRequest(const Messaging::MessagingParams& params) {
    // Kept in params_ so that every round of the loop sends the same parameters.
    params_ = params;
    // msgRet, content and digest live across rounds. Once the web request has classified its
    // answer, or once content is handed back by a failed routing, later rounds route again without
    // a new request.
    eMsgRet msgRet = kMsgRetry;
    std::u16string content;
    std::u16string digest;
    bool informationSent = false;
    DWORD result = 0;
    // FormatAt carries the text and the line it records. Every loop report goes out under
    // kLoopFunction with the same category and code.
    auto report = [](Ambertide::FormatAt format, const auto&... args) {
        LogException(u"MsgGetter", kLoopFunction, format.line, u"12000008", u"Error", format.text,
                     args...);
    };
    auto sendInformation = [&] {
        const DWORD sent = SendUserEnvInfo();
        // informationSent is set only on success, so a failed report is tried again on the next
        // round that passes CanRun, and once more after the loop.
        if (sent == 0) {
            informationSent = true;
        } else {
            // A report the policy turns off is not sent, as asked: information, not an error.
            ZEL_LOG(sent == Messaging::UserEnv::CUserEnvInfoGatherer::kReportOff ? LevelInformation
                                                                                 : LevelError,
                    kLoopFunction, u"sendUserEnvInfo failed to send user environment information.");
        }
    };
    for (;;) {
        if (parts_.environment.setState) {
            // Each round sets the environment state to 0 before the check.
            parts_.environment.setState(0);
        }
        std::u16string errorText;
        if (CanRun(errorText) != 0) {
            if (!informationSent) {
                sendInformation();
            }
            uint16_t httpStatus = 0;
            bool routed = false;
            // The request is made only while no content is held and msgRet is still kMsgRetry, and
            // a return of 0 is its failure. Otherwise NotifyRouter runs, with the fresh answer or
            // with what a failed earlier routing handed back.
            if (content.empty() && msgRet == kMsgRetry &&
                MakeZelWebRequest(params_, msgRet, content, digest, httpStatus) == 0) {
                report(
                    u"MakeZelWebRequest failed; MsgRet: %s, MsgRes: %s, service code: %ld, "
                    u"retryCount: %d",
                    Decimal(msgRet), content, static_cast<DWORD>(httpStatus), retryAttempt_);
            } else {
                const DWORD status = NotifyRouter(msgRet, content, digest);
                if (status == 0) {
                    ZEL_LOG(LevelInformation, kLoopFunction,
                            u"MakeZelWebRequest and NotifyRouter are Successful");
                    // result becomes 1 only here; every other exit from the loop returns 0.
                    result = 1;
                    routed = true;
                } else {
                    report(u"NotifyRouter failed, RetVal: %s, retryCount: %d", Decimal(status),
                           retryAttempt_);
                }
            }
            if (routed) {
                break;
            }
        } else {
            // The state name comes from the environment's stateText, or from a fixed text when
            // that part is absent.
            const std::u16string state = parts_.environment.stateText
                                             ? parts_.environment.stateText(EnvState())
                                             : std::u16string(u"Couldnot Process");
            if (!errorText.empty()) {
                report(u"Environment check failed; EnvState: %s, ErrorMsg %s, retryCount: %d ",
                       state, errorText, retryAttempt_);
            } else {
                ZEL_LOG(LevelError, kLoopFunction,
                        u"Environment check failed; EnvState: %s, retryCount: %d ", state,
                        retryAttempt_);
            }
        }
        // A 0 from the wait (retry limit reached or abort signalled) ends the loop before the
        // counter moves.
        if (WaitForRetryAttempt() == 0) {
            break;
        }
        // With the base's DoWaitForRetryAttempt and a retryCount_ of 2, rounds run at attempts 0,
        // 1 and 2. In the third round the wait returns 0 at the limit, so there are at most three
        // rounds and two waits.
        const DWORD attempt = retryAttempt_++;
        if (attempt >= retryCount_) {
            break;
        }
    }
    // After an abort the report is not tried again.
    if (!informationSent && !Aborted()) {
        sendInformation();
    }
    return result;
}

DWORD CMsgGetterBase::DoWaitForRetryAttempt() {
    constexpr char16_t kFunction[] = u"Quillon::ZEL::CMsgGetterBase::DoWaitForRetryAttempt";
    // The limit is checked before any wait, so a retryCount_ of 0 never waits.
    if (retryAttempt_ >= retryCount_) {
        ZEL_LOG(LevelError, kFunction, u"Retry limit reached");
        return 0;
    }
    // The logged count is one-based: the first wait shows retry count 1.
    ZEL_LOG(LevelNormal, kFunction, u"Waiting for %d seconds. retry count : %d", retryDelay_,
            retryAttempt_ + 1);
    return WaitSucceeded() ? 1 : 0;
}

bool CMsgGetterBase::WaitSucceeded() {
    constexpr char16_t kFunction[] = u"Quillon::ZEL::CMsgGetterBase::WaitSucceeded";
    HANDLE event = nullptr;
    // Either a nonzero return or a null handle counts as no event.
    if (parts_.waiter->OpenAbortEvent(event) != 0 || event == nullptr) {
        // Without the event the wait is a plain sleep that no cleanup can end. Only root runs
        // the runner (another caller is refused before either track), so the event's objects
        // are its own and this is a fault of the machine, not of the caller.
        ZEL_LOG(LevelError, kFunction, u"Unable to create/open abort event %ld. executing sleep ",
                kNoAbortEvent);
        // A zero delay skips the sleep, so the next round starts at once.
        if (retryDelay_ != 0) {
            parts_.waiter->Sleep(Milliseconds(retryDelay_));
        }
        return true;
    }
    // The event is never reset: a cleanup that signalled it before this wait ends it at once.
    ZEL_LOG(LevelInformation, kFunction, u"Waiting for Abort/Timeout");
    // With a zero delay the wait only checks whether the event is already signalled.
    const DWORD waited = parts_.waiter->Wait(event, Milliseconds(retryDelay_));
    // Once the open has succeeded, the handle is closed on every path, before the result is
    // examined.
    parts_.waiter->Close(event);
    if (waited == WAIT_TIMEOUT) {
        ZEL_LOG(LevelInformation, kFunction, u"No abort triggered. Wait timedout.");
        return true;
    }
    if (waited == WAIT_OBJECT_0) {
        ZEL_LOG(LevelInformation, kFunction,
                u"Clean up activity triggered ABORT event. Exiting retry loops");
        // aborted_ is what Aborted() reports, and it keeps the loop from sending the report after
        // the loop ends.
        aborted_ = 1;
        return false;
    }
    // Any other result, such as a failed wait, is logged and counted as a finished wait, so
    // retrying goes on.
    ZEL_LOG(LevelError, kFunction, u"Unexpected wait result %ld", waited);
    return true;
}

DWORD CMsgGetterBase::SendUserEnvInfo() {
    constexpr char16_t kFunction[] = u"Quillon::ZEL::CMsgGetterBase::SendUserEnvInfo";
    if (!marlClient_) {
        ZEL_LOG(LevelError, kFunction, u"sendUserEnvInfo:: pMarlClient is NULL");
        return ERROR_INVALID_PARAMETER;
    }
    // The gatherer's result and substatus come back in one report; json is filled only when both
    // gathering steps succeeded.
    const UserEnvReport report = parts_.gatherUserEnv(marlClient_, applicationId_);
    if (report.result != 0) {
        // A report the policy turns off is not sent, as the policy asks: no error.
        ZEL_LOG(report.result == Messaging::UserEnv::CUserEnvInfoGatherer::kReportOff
                    ? LevelInformation
                    : LevelError,
                kFunction, u"sendUserEnvInfo::GetUserEnvInfoJson Failed error %ld suberror %ld",
                report.result, report.subStatus);
        // The result, kReportOff included, goes back unchanged, and the caller chooses the log
        // level.
        return report.result;
    }
    ZEL_LOG(LevelInformation, kFunction, u"user env json %s", report.json);
    const std::u16string event = parts_.buildUserEnvEvent(report.json);
    Ambertide::com::UniqueBstr text = Ambertide::com::UniqueBstr::FromText(event);
    // A null BSTR from FromText is taken as a failed allocation and reported as E_OUTOFMEMORY.
    const HRESULT hr = text ? marlClient_->ReportEvent(text.Get()) : E_OUTOFMEMORY;
    if (FAILED(hr)) {
        LogException(u"MsgGetter", kFunction, __LINE__, u"12000009", u"Error",
                     u"sendUserEnvInfo:: ReportEvent Failed error %ld suberror %ld",
                     static_cast<int32_t>(hr), kReportEventFailed);
        // The failing HRESULT is returned as a DWORD, which is nonzero, as the callers expect of
        // an error.
        return static_cast<DWORD>(hr);
    }
    ZEL_LOG(LevelInformation, kFunction, u"marl report event success %s", event);
    return 0;
}

}  // namespace Quillon::ZEL
