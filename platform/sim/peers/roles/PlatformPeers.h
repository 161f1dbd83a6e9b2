// The platform's outside components as one simulated bus peer: the session monitor, the system
// monitor, the settings manager and the alert manager. Each answers its requests from a state the
// scenario sets and line commands change; a change of the desktop's state publishes the
// notification of its transition once. Scripted answers of the peer take precedence over every
// role, and a role that is switched off answers nothing.
//
// Scenario member (every role on with an idle, connected desktop when it is missing;
// "roles": false switches all off):
//   "roles": {
//     "sessionMonitor": { "enabled": true, "metro": false, "locked": false,
//                         "fullScreen": false, "screenSaver": false },
//     "systemMonitor": { "enabled": true, "retail": false,
//                        "network": "connected" | "disconnected" | "unknown" },
//     "settingsManager": { "enabled": true, "replyName": "SETTINGS_MANAGER_PROPERTY",
//                          "properties": { "Device/OEMFeaturedPC": { "status": true,
//                                                                    "value": "1" } },
//                          "rawPayload": "any text answered for every property" },
//     "alertManager": { "enabled": true, "queue": "idle" | "busy",
//                       "instanceIds": [ "7", "" ],   (used first, then 1, 2, 3...)
//                       "dismissAfterMs": 0 } }        (0: dismissed only on command)
//
// Commands (besides the peer's own, see LineControl.h); each replies "ok", "ok published NAME..."
// or "error <text>":
//   set metro|locked|fullScreen|screenSaver|retail true|false
//   set network connected|disconnected|unknown
//   set queue idle|busy                  the queue's own state, apart from queued alerts
//   role sessionMonitor|systemMonitor|settingsManager|alertManager on|off
//   property NAME true|false VALUE       property-remove NAME      property-raw [PAYLOAD]
//   instance-ids ["7",""]                the next instance ids
//   dismiss [INSTANCE]                   the alert (the oldest when none is named)
//   fail-viewer [INSTANCE]               the alert's viewer fails
//   alerts                               "ok" and the queued alerts as MESSAGE.INSTANCE
#pragma once

#include <rapidjson/document.h>

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "peers/core/Answer.h"
#include "peers/core/BusPeer.h"

namespace sim::peers {

class LineControl;

enum class Network { Connected, Disconnected, Unknown };

class PlatformPeers {
public:
    explicit PlatformPeers(BusPeer& peer);
    PlatformPeers(const PlatformPeers&) = delete;
    PlatformPeers& operator=(const PlatformPeers&) = delete;

    // Reads the scenario's "roles" and registers the roles' answers with the peer.
    bool Configure(const rapidjson::Value& scenario, std::string& error);
    void AddCommands(LineControl& control);

    // A change of one of the desktop's states ("metro", "locked", "network"...); the reply line
    // of the "set" command, naming the notification published for the transition, if any.
    std::string Set(const std::string& key, const std::string& value);
    // Ends a queued alert (dismissed, or its viewer failed) and publishes what the alert manager
    // publishes then; the reply line.
    std::string EndAlert(const std::string& instance, bool viewerFailed);

private:
    enum Role { kSessionMonitor, kSystemMonitor, kSettingsManager, kAlertManager, kRoleCount };
    struct Alert {
        std::string message;
        std::string instance;
        std::string viewer;
    };
    struct Property {
        bool status = false;
        std::string value;
    };

    bool Register(std::string& error);
    bool ReadRole(const rapidjson::Value& roles, Role role, std::string& error);
    bool ReadProperties(const rapidjson::Value& properties);
    bool SetInstanceIds(const rapidjson::Value& ids);
    // The yes-or-no state named by key ("metro", "locked"...); null for another key.
    bool* StateOf(const std::string& key);
    std::optional<Answer> SessionAnswer(const std::string& request);
    std::optional<Answer> SystemAnswer(const std::string& request);
    std::optional<Answer> SettingsAnswer(const Received& request);
    std::optional<Answer> ShowAnswer(const Received& request);
    std::string NextInstanceId();
    // Publishes the names in order; the reply line naming them.
    std::string PublishAll(const std::vector<std::string>& names);

    BusPeer& peer_;
    mutable std::mutex mutex_;
    bool enabled_[kRoleCount] = {true, true, true, true};
    bool metro_ = false;
    bool locked_ = false;
    bool fullScreen_ = false;
    bool screenSaver_ = false;
    bool retail_ = false;
    Network network_ = Network::Connected;
    std::string settingsReplyName_ = "SETTINGS_MANAGER_PROPERTY";
    std::map<std::string, Property> properties_;
    std::optional<std::string> rawProperty_;
    bool queueBusy_ = false;
    std::deque<std::string> instanceIds_;
    unsigned nextInstance_ = 1;
    uint32_t dismissAfterMs_ = 0;
    std::vector<Alert> alerts_;
};

}  // namespace sim::peers
