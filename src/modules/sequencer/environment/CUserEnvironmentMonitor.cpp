/*
 * Turns bus notifications into wake-ups for the dispatch thread. Start stores a bus client under
 * clientLock_, then subscribes each exact name in kNotifications and each filter in
 * kAlertManagerPatterns. The handlers check the originator the bus stamped, record the event text
 * in lastSignal_ under signalLock_ and pass it to the waitable event. Stop swaps the client out,
 * and that is how subscriptions end. The detector is only held, never called here.
 */
#include "modules/sequencer/environment/CUserEnvironmentMonitor.h"

#include <array>

#include "diagnostics/exception/QnException.h"
#include "diagnostics/ETWLogging.h"
#include "framework/Guard.h"
#include "framework/bus/MessageBusClient.h"
#include "framework/bus/MessageOriginator.h"
#include "foundation/logging/FormatAt.h"

namespace {

using ETWLogging::LevelError;
using ETWLogging::LevelInformation;

// Pairs a subscribed message name with the event text the dispatch thread receives for it. The
// same table drives both subscription and lookup, so a new row adds both.
struct Notification {
    const char16_t* name;
    const char16_t* signal;
};

constexpr std::array<Notification, 5> kNotifications = {{
    {u"SessionMonitor.MetroMode.Inactive", u"metromode_inactive"},
    {u"SystemMonitor.NetworkStatus.Reconnected", u"internet_connected"},
    {u"SystemMonitor.UserSession.Unlock", u"user_unlocked"},
    {u"SessionMonitor.FullScreen.Exited", u"fullscreen_exited"},
    {u"SessionMonitor.ScreenSaver.Stopped", u"screensaver_exited"},
}};

// Filters for subscribeFilter rather than exact names; every message either one matches produces
// the same viewer_closed text.
constexpr std::array<const char16_t*, 2> kAlertManagerPatterns = {
    u"(AlertManager.Alert.*.Dismissed.*)",
    u"(AlertManager.Viewer.*.Failed.*)",
};

constexpr char16_t kViewerClosed[] = u"viewer_closed";

// Logs a failed subscription with the name or pattern and the bus status code; callers then return
// false.
void ReportSubscribeFailure(const std::u16string& name, Ostrand::ModuleStatus status,
                            Ambertide::SourceLine where = {}) {
    LogException(u"CUserEnvironmentMonitor", u"CUserEnvironmentMonitor::Subscribe", where.line,
                 u"12000008", u"Error", u"Error in subscribing message %s. Error Code: %d", name,
                 status);
}

}  // namespace

CUserEnvironmentMonitor::CUserEnvironmentMonitor(IWaitableEvent& event,
                                                 IUserEnvironmentDetector& detector)
    : event_(event), detector_(detector) {}

CUserEnvironmentMonitor::~CUserEnvironmentMonitor() {
    Stop();
}

bool CUserEnvironmentMonitor::Start() {
    // The factory's unique_ptr becomes shared so SubscribeEvent and Stop can each hold their own
    // copy.
    std::shared_ptr<Ostrand::MessageBus> client = getMessageBusClient();
    if (!client) {
        LogException(u"CUserEnvironmentMonitor", u"CUserEnvironmentMonitor::Start", __LINE__,
                     u"12000008", u"Error", u"Error getting MessageBusClient");
        return false;
    }
    {
        // client_ must be set before subscribing, because the subscribe methods read it rather
        // than taking it as a parameter.
        std::lock_guard lock(clientLock_);
        client_ = std::move(client);
    }
    // Stops at the first failure; subscriptions already made remain on the stored client.
    for (const Notification& notification : kNotifications) {
        if (!SubscribeEvent(notification.name)) {
            return false;
        }
    }
    for (const char16_t* pattern : kAlertManagerPatterns) {
        if (!SubscribeAlertManagerEvent(pattern)) {
            return false;
        }
    }
    return true;
}

void CUserEnvironmentMonitor::Stop() {
    // The client is taken out under the lock and destroyed when this local goes out of scope,
    // after the lock is released. A second Stop, such as the destructor's after an explicit one,
    // finds client_ empty and does nothing.
    std::shared_ptr<Ostrand::MessageBus> client;
    {
        std::lock_guard lock(clientLock_);
        client.swap(client_);
    }
    // The client's destruction ends its subscriptions (waiting for handlers still running).
}

bool CUserEnvironmentMonitor::SubscribeEvent(const std::u16string& name) {
    std::shared_ptr<Ostrand::MessageBus> client;
    {
        std::lock_guard lock(clientLock_);
        // A copy taken under the lock keeps the client alive for the subscribe call even if Stop
        // runs meanwhile.
        client = client_;
    }
    const Ostrand::ModuleStatus status =
        client ? client->subscribe(name,
                                   [this](const std::shared_ptr<Ostrand::Message>& message) {
                                       return OnEnvironmentEvent(message);
                                   })
               : MODULE_STATUS_INVALID_HANDLE;
    if (status != 0) {
        ReportSubscribeFailure(name, status);
        return false;
    }
    return true;
}

bool CUserEnvironmentMonitor::SubscribeAlertManagerEvent(const std::u16string& pattern) {
    std::shared_ptr<Ostrand::MessageBus> client;
    {
        std::lock_guard lock(clientLock_);
        client = client_;
    }
    const Ostrand::ModuleStatus status =
        client ? client->subscribeFilter(pattern,
                                         [this](const std::shared_ptr<Ostrand::Message>& message) {
                                             return OnAlertManagerEvent(message);
                                         })
               : MODULE_STATUS_INVALID_HANDLE;
    if (status != 0) {
        ReportSubscribeFailure(pattern, status);
        return false;
    }
    return true;
}

bool CUserEnvironmentMonitor::FromTrustedOriginator(const Ostrand::Message& message,
                                                    const char16_t* function) {
    // The originator is read from the header only to name its uid and pid in the log line.
    if (Ostrand::isTrustedOriginator(message)) {
        return true;
    }
    const auto originator = Ostrand::readMessageOriginator(message.getHeader());
    ZEL_LOG(LevelError, function, u"Ignored %s from an untrusted originator (uid %lu, pid %lu).",
            message.getName(), originator.uid, originator.pid);
    return false;
}

void CUserEnvironmentMonitor::SignalDispatch(const std::u16string& text, const char16_t* function) {
    ZEL_LOG(LevelInformation, function, u"Signal: %s", text);
    event_.Signal(text);
}

Ostrand::ModuleStatus CUserEnvironmentMonitor::OnEnvironmentEvent(
    const std::shared_ptr<Ostrand::Message>& message) {
    constexpr char16_t kFunction[] = u"CUserEnvironmentMonitor::OnEnvironmentEvent";
    // guardedCall wraps the body; every path inside returns 0, so ignored and untrusted messages
    // are not errors to the bus.
    return Ostrand::guardedCall(kFunction, [&]() -> Ostrand::ModuleStatus {
        if (!message) {
            return 0;
        }
        ZEL_LOG(LevelInformation, kFunction, u"Message: %s. Publisher: %s", message->getName(),
                message->getSender());
        if (!FromTrustedOriginator(*message, kFunction)) {
            return 0;
        }
        std::u16string text;
        // The name is compared against every row with no break, so the last matching row would
        // win; a name with no row leaves text empty.
        for (const Notification& notification : kNotifications) {
            if (message->getName() == notification.name) {
                text = notification.signal;
            }
        }
        {
            // lastSignal_ is overwritten even with an empty text, so an unmatched notification
            // clears what LastSignal returns.
            std::lock_guard lock(signalLock_);
            lastSignal_ = text;
        }
        // Only a matched name wakes the dispatch thread; for example,
        // SystemMonitor.UserSession.Unlock gives user_unlocked.
        if (!text.empty()) {
            SignalDispatch(text, kFunction);
        }
        return 0;
    });
}

Ostrand::ModuleStatus CUserEnvironmentMonitor::OnAlertManagerEvent(
    const std::shared_ptr<Ostrand::Message>& message) {
    constexpr char16_t kFunction[] = u"CUserEnvironmentMonitor::OnAlertManagerEvent";
    return Ostrand::guardedCall(kFunction, [&]() -> Ostrand::ModuleStatus {
        // There is no name check: any message that reached this handler through either filter,
        // dismissed or failed, counts as a closed viewer.
        if (!message || !FromTrustedOriginator(*message, kFunction)) {
            return 0;
        }
        ZEL_LOG(LevelInformation, kFunction, u"A viewer has been closed");
        {
            std::lock_guard lock(signalLock_);
            lastSignal_ = kViewerClosed;
        }
        SignalDispatch(kViewerClosed, kFunction);
        return 0;
    });
}

std::u16string CUserEnvironmentMonitor::LastSignal() {
    std::lock_guard lock(signalLock_);
    return lastSignal_;
}

// Virtual so a derived class can supply its own client; Start treats a null result as failure.
std::unique_ptr<Ostrand::MessageBus> CUserEnvironmentMonitor::getMessageBusClient() {
    return Ostrand::MessageBusClient::getInstance();
}

std::shared_ptr<Ostrand::Message> CUserEnvironmentMonitor::createMessage(
    const std::u16string& name, const std::u16string& sender, const std::u16string& payload) {
    return Ostrand::Message::create(name, sender, payload);
}
