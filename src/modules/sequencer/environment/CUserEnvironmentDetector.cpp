/*
 * Answers the dispatch thread's questions about the session, the system and the other modules by
 * sending a named request over the message bus and reading the reply's name, plus the payload for
 * the alert manager. The yes/no questions go through AskState with one StateQuery row each, while
 * isAMIdle reads its own reply format. GetEnvironmentState asks the questions a mask selects, in
 * bit order, and ORs the yes answers into one value. A bus failure, failed reply or unexpected
 * answer always reads as no.
 */
#include "modules/sequencer/environment/CUserEnvironmentDetector.h"

#include "diagnostics/exception/QnException.h"
#include "diagnostics/ETWLogging.h"
#include "foundation/logging/FormatAt.h"
#include "foundation/text/LogExcerpt.h"
#include "messaging/json/MessageNames.h"

namespace {

// Forwards to LogException with the text and line that the FormatAt carries, plus any format
// arguments.
template <typename... Args>
void Report(const char16_t* function, Ambertide::FormatAt format, const Args&... args) {
    LogException(u"CUserEnvironmentDetector", function, format.line, u"12000008", u"Error",
                 format.text, args...);
}

}  // namespace

// One yes/no question: the request, the reply names that answer yes and no, and the text
// reported for any other reply name.
struct CUserEnvironmentDetector::StateQuery {
    // function names the reporter, request is the bus message sent, and unexpected is the report
    // format, filled with the reply name.
    const char16_t* function;
    const char16_t* request;
    const char16_t* yes;
    const char16_t* no;
    const char16_t* alsoNo;  // a second name that answers no, or null
    const char16_t* unexpected;
};

bool CUserEnvironmentDetector::AskState(const StateQuery& query) {
    std::u16string reply;
    // A bus failure was already reported by RequestStatusEx, so here it is only read as no.
    if (RequestStatus(query.request, reply) != 0) {
        return false;
    }
    // Replies are matched by exact name.
    if (reply == query.yes) {
        return true;
    }
    // Known no answers return false without a report; for inConnectedMode this includes the
    // Unknown reply.
    if (reply == query.no || (query.alsoNo != nullptr && reply == query.alsoNo)) {
        return false;
    }
    // Any other reply name is reported with the row's unexpected text and also read as no.
    Report(query.function, query.unexpected, reply);
    return false;
}

bool CUserEnvironmentDetector::inMetroMode() {
    return AskState({u"CUserEnvironmentDetector::inMetroMode",
                     u"SessionMonitor.Get.MetroMode.State", u"SessionMonitor.MetroMode.Visible",
                     u"SessionMonitor.MetroMode.Invisible", nullptr,
                     u"Unexpected response %s from Keelbase when getting metro mode status"});
}

bool CUserEnvironmentDetector::inLockedMode() {
    return AskState({u"CUserEnvironmentDetector::inLockedMode",
                     u"SessionMonitor.Get.UserSession.State", u"SessionMonitor.UserSession.Locked",
                     u"SessionMonitor.UserSession.Unlocked", nullptr,
                     u"Unexpected response %s from Keelbase when getting user lock mode"});
}

bool CUserEnvironmentDetector::inFullscreenMode() {
    return AskState({u"CUserEnvironmentDetector::inFullscreenMode",
                     u"SessionMonitor.Get.FullScreenState", u"SessionMonitor.FullScreenApp.Running",
                     u"SessionMonitor.FullScreen.NotRunning", nullptr,
                     u"Unexpected response %s from Keelbase when getting fullscreen status"});
}

bool CUserEnvironmentDetector::inScreenSaverMode() {
    return AskState({u"CUserEnvironmentDetector::inScreenSaverMode",
                     u"SessionMonitor.Get.ScreenSaver.State", u"SessionMonitor.ScreenSaver.Found",
                     u"SessionMonitor.ScreenSaver.NotFound", nullptr,
                     u"Unexpected response %s from Keelbase when getting Screen Saver mode"});
}

bool CUserEnvironmentDetector::inRetailMode() {
    return AskState({u"CUserEnvironmentDetector::inRetailMode",
                     u"SystemMonitor.Get.RetailMode.Status", u"SystemMonitor.RetailMode.Enabled",
                     u"SystemMonitor.RetailMode.Disabled", nullptr,
                     u"Unexpected response %s from Keelbase when getting retail mode status"});
}

bool CUserEnvironmentDetector::inConnectedMode() {
    return AskState({u"CUserEnvironmentDetector::inConnectedMode",
                     u"SystemMonitor.Get.NetworkStatus", u"SystemMonitor.NetworkStatus.Connected",
                     u"SystemMonitor.NetworkStatus.Disconnected",
                     u"SystemMonitor.NetworkStatus.Unknown",
                     u"Unexpected response %s from Keelbase when getting network status"});
}

bool CUserEnvironmentDetector::isGateIdle() {
    // The sequencer's own state is asked with the shared message names: idle answers yes and busy
    // answers no.
    return AskState(
        {u"CUserEnvironmentDetector::isGateIdle", Messaging::MessageName::kQuerySequencerState,
         Messaging::MessageName::kSequencerStateIdle, Messaging::MessageName::kSequencerStateBusy,
         nullptr, u"Unexpected response %s from Keelbase when getting isGateIdle status"});
}

// An alert manager that is not there reads as a busy one, as before: nothing is shown until it
// answers idle. Which of the two it was is said in a line of its own, each at the busy line's
// level (information), so a trace filtered to information and above tells them apart.
bool CUserEnvironmentDetector::isAMIdle() {
    constexpr char16_t kFunction[] = u"CUserEnvironmentDetector::isAMIdle";
    std::u16string reply;
    std::u16string payload;
    const Ostrand::ModuleStatus status =
        RequestStatusEx(u"AlertManager.Queue.GetStatus", reply, payload);
    if (status != 0) {
        ZEL_LOG(ETWLogging::LevelInformation, kFunction,
                u"Alert Manager did not answer the queue status request (status 0x%08X): it is "
                u"not on the bus or not replying, so it is taken as not idle",
                static_cast<DWORD>(status));
        return false;
    }
    if (reply != u"AlertManager.Queue.GetStatus.Response") {
        ZEL_LOG(ETWLogging::LevelInformation, kFunction,
                u"Alert Manager answered the queue status request with %s, not its status, so it "
                u"is taken as not idle",
                reply);
        return false;
    }
    // The payload carries the queue status: "0" is the only idle answer, "1" is logged as busy,
    // and anything else is reported as unexpected.
    if (payload == u"0") {
        return true;
    }
    if (payload == u"1") {
        ZEL_LOG(ETWLogging::LevelInformation, kFunction,
                u"Alert Manager answered busy: an alert is shown or waiting to be dismissed");
    } else {
        Report(kFunction,
               u"Unexpected response %s %s from alert manager when getting queue status.", reply,
               payload);
    }
    return false;
}

uint32_t CUserEnvironmentDetector::GetEnvironmentState(uint32_t mask) {
    struct Bit {
        uint32_t bit;
        // Each bit is paired with its question as a member-function pointer, so one loop serves
        // all eight.
        bool (CUserEnvironmentDetector::*query)();
    };
    // In bit order, lowest first: the order the questions are asked in.
    static constexpr Bit kBits[] = {
        {kMetroMode, &CUserEnvironmentDetector::inMetroMode},
        {kLocked, &CUserEnvironmentDetector::inLockedMode},
        {kFullScreen, &CUserEnvironmentDetector::inFullscreenMode},
        {kScreenSaver, &CUserEnvironmentDetector::inScreenSaverMode},
        {kRetailMode, &CUserEnvironmentDetector::inRetailMode},
        {kNetworkConnected, &CUserEnvironmentDetector::inConnectedMode},
        {kAlertManagerIdle, &CUserEnvironmentDetector::isAMIdle},
        {kSequencerIdle, &CUserEnvironmentDetector::isGateIdle},
    };
    uint32_t environment = 0;
    for (const Bit& entry : kBits) {
        // Unmasked bits cost no bus request. Example: a mask with only kNetworkConnected set sends
        // just the network status request and returns that bit or 0.
        if ((mask & entry.bit) != 0 && (this->*entry.query)()) {
            environment |= entry.bit;
        }
    }
    return environment;
}

Ostrand::ModuleStatus CUserEnvironmentDetector::RequestStatus(const std::u16string& requestName,
                                                              std::u16string& replyName) {
    std::u16string payload;
    // The payload is read and dropped; callers that need it use RequestStatusEx.
    return RequestStatusEx(requestName, replyName, payload);
}

Ostrand::ModuleStatus CUserEnvironmentDetector::RequestStatusEx(const std::u16string& requestName,
                                                                std::u16string& replyName,
                                                                std::u16string& replyPayload) {
    constexpr char16_t kFunction[] = u"CUserEnvironmentDetector::RequestStatusEx";
    // The steps stop at the first failure, each with its own report and status, and replyName and
    // replyPayload are written only on success.
    std::unique_ptr<Ostrand::MessageBus> client = getMessageBusClient();
    if (!client) {
        Report(kFunction, u"Error getting MessageBusClient interface");
        return MODULE_STATUS_INVALID_HANDLE;
    }
    auto message = createMessage(requestName, u"CUserEnvironmentDetector", u"");
    if (!message) {
        Report(kFunction, u"Failed to create the message object %s", requestName);
        return MODULE_STATUS_DATA_ERROR;
    }
    std::shared_ptr<Ostrand::Reply> reply;
    // A nonzero send status is returned unchanged after the report.
    const Ostrand::ModuleStatus sent = client->request(message, reply, kRequestTimeout);
    if (sent != 0) {
        Report(kFunction, u"Request method failed to process message %s. Error Code: %d",
               requestName, sent);
        return sent;
    }
    if (!reply) {
        Report(kFunction, u"Internal error in Keelbase. Null Reply interface pointer");
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    // wait blocks until the reply settles; any status but received is turned into a module status
    // by moduleStatusOfFailedReply.
    const DWORD status = reply->wait();
    if (status != Ostrand::REPLY_STATUS_RECEIVED) {
        Report(kFunction, u"The reply failed with error code : %d for message %s", status,
               requestName);
        return Ostrand::moduleStatusOfFailedReply(status);
    }
    auto answer = reply->getMessage();
    if (!answer) {
        Report(kFunction, u"Error reading response from reply object");
        return MODULE_STATUS_PROPERTY_NOT_FOUND;
    }
    replyName = answer->getName();
    replyPayload = answer->getPayload();
    // The payload is logged through LogExcerpt, not in full.
    ZEL_LOG(ETWLogging::LevelNormal, kFunction, u"Name received from response is %s payload %s",
            replyName, Ambertide::text::LogExcerpt(replyPayload));
    return 0;
}

// Virtual, like createMessage, so a subclass can replace the bus without touching the request
// logic.
std::unique_ptr<Ostrand::MessageBus> CUserEnvironmentDetector::getMessageBusClient() {
    return Ostrand::MessageBusClient::getInstance();
}

std::shared_ptr<Ostrand::Message> CUserEnvironmentDetector::createMessage(
    const std::u16string& name, const std::u16string& sender, const std::u16string& payload) {
    return Ostrand::Message::create(name, sender, payload);
}
