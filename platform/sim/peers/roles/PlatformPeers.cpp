/*
 * Simulates the platform's session monitor, system monitor, settings manager and alert manager on
 * one bus peer. Configure reads the scenario's "roles" into member state, then Register installs
 * every request handler, including those of roles that are off; each handler checks enabled_ under
 * mutex_ when a request arrives, so the "role" command can switch a role on or off later. The
 * commands from AddCommands change the same state. Set and EndAlert collect the notifications a
 * transition causes while holding the lock, then publish them through PublishAll after releasing
 * it. The kFlags table drives scenario reading, answers and end notifications for the five
 * yes-or-no states.
 */
#include "peers/roles/PlatformPeers.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <utility>

#include "peers/core/LineControl.h"

namespace sim::peers {
namespace {

// The desktop states that are yes or no: the request that asks for one, its two answers, and the
// notification published when the state ends (none for retail mode).
struct Flag {
    // Scenario and "set" key of the state, also used by StateOf to find its member.
    const char* key;
    bool session;  // the session monitor's (else the system monitor's)
    // Request name answered with whenSet or whenClear, depending on the state's current value.
    const char* request;
    const char* whenSet;
    const char* whenClear;
    // Published by Set only on a change from true to false; null means no notification is
    // published.
    const char* onEnd;
};

// StateOf maps entries to members by index, so this order must match its states array: metro,
// locked, fullScreen, screenSaver, retail.
constexpr Flag kFlags[] = {
    {"metro", true, "SessionMonitor.Get.MetroMode.State", "SessionMonitor.MetroMode.Visible",
     "SessionMonitor.MetroMode.Invisible", "SessionMonitor.MetroMode.Inactive"},
    {"locked", true, "SessionMonitor.Get.UserSession.State", "SessionMonitor.UserSession.Locked",
     "SessionMonitor.UserSession.Unlocked", "SystemMonitor.UserSession.Unlock"},
    {"fullScreen", true, "SessionMonitor.Get.FullScreenState",
     "SessionMonitor.FullScreenApp.Running", "SessionMonitor.FullScreen.NotRunning",
     "SessionMonitor.FullScreen.Exited"},
    {"screenSaver", true, "SessionMonitor.Get.ScreenSaver.State",
     "SessionMonitor.ScreenSaver.Found", "SessionMonitor.ScreenSaver.NotFound",
     "SessionMonitor.ScreenSaver.Stopped"},
    {"retail", false, "SystemMonitor.Get.RetailMode.Status", "SystemMonitor.RetailMode.Enabled",
     "SystemMonitor.RetailMode.Disabled", nullptr},
};

// Request and notification names of the system monitor's network state; Set publishes kReconnected
// only on a change to connected.
constexpr const char* kNetworkRequest = "SystemMonitor.Get.NetworkStatus";
constexpr const char* kReconnected = "SystemMonitor.NetworkStatus.Reconnected";
// Alert manager names: queue status, next instance id, the prefix that ShowAnswer strips from show
// requests, and the notification published when the last queued alert ends.
constexpr const char* kQueueRequest = "AlertManager.Queue.GetStatus";
constexpr const char* kQueueReply = "AlertManager.Queue.GetStatus.Response";
constexpr const char* kIdRequest = "AlertManager.Alert.GetId";
constexpr const char* kIdReply = "AlertManager.Alert.Id";
constexpr const char* kShowPrefix = "AlertManager.Alert.Show.";
constexpr const char* kQueueIdle = "AlertManager.ActiveSession.QueueStatus.Idle";
// Settings request handled by SettingsAnswer; its reply name comes from settingsReplyName_, not
// from a constant.
constexpr const char* kPropertyRequest = "SETTINGS_MANAGER_GET_PROPERTY";

// Indexed by the Role enum (kSessionMonitor is 0, and so on), so the order must match it; used to
// read the scenario and by the "role" command.
constexpr const char* kRoleNames[] = {"sessionMonitor", "systemMonitor", "settingsManager",
                                      "alertManager"};

// Only these exact lowercase words are accepted; anything else gives nullopt, which callers report
// as an error.
std::optional<Network> ParseNetwork(const std::string& text) {
    if (text == "connected") {
        return Network::Connected;
    }
    if (text == "disconnected") {
        return Network::Disconnected;
    }
    if (text == "unknown") {
        return Network::Unknown;
    }
    return std::nullopt;
}

// Only the exact words "true" and "false"; "True" or "1" give nullopt.
std::optional<bool> ParseBool(const std::string& text) {
    if (text == "true") {
        return true;
    }
    if (text == "false") {
        return false;
    }
    return std::nullopt;
}

// An answer with only a name and payload; the Answer fields not set here keep their defaults.
Answer Reply(std::string name, std::string payload = {}) {
    Answer answer;
    answer.name = std::move(name);
    answer.payload = std::move(payload);
    return answer;
}

// The first word of a line and the rest after one space.
std::pair<std::string, std::string> SplitWord(const std::string& text) {
    // Only the first space splits, so "property A true x y" gives "property" and "A true x y".
    // Text without a space returns whole, with an empty rest.
    const auto space = text.find(' ');
    if (space == std::string::npos) {
        return {text, std::string()};
    }
    return {text.substr(0, space), text.substr(space + 1)};
}

// Builds e.g. {"name":"Device/OEMFeaturedPC","status":true,"value":"1"}; with a null value the
// "value" member is left out entirely.
std::string PropertyPayload(const std::string& name, bool status, const std::string* value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> out(buffer);
    out.StartObject();
    out.Key("name");
    out.String(name.data(), rapidjson::SizeType(name.size()));
    out.Key("status");
    out.Bool(status);
    if (value != nullptr) {
        out.Key("value");
        out.String(value->data(), rapidjson::SizeType(value->size()));
    }
    out.EndObject();
    return buffer.GetString();
}

// The first preferred viewer a show payload names ("ZEL" when it names none).
std::string ViewerOf(const std::string& payload) {
    // A payload that does not parse, is not an object, or whose "preferredViewer" is missing,
    // empty or starts with an empty or non-text entry gives the fixed default.
    rapidjson::Document show;
    if (!show.Parse(payload.c_str(), payload.size()).HasParseError() && show.IsObject()) {
        const auto viewers = std::as_const(show).FindMember("preferredViewer");
        if (viewers != show.MemberEnd() && viewers->value.IsArray() && !viewers->value.Empty() &&
            viewers->value[0].IsString() && viewers->value[0].GetStringLength() > 0) {
            return viewers->value[0].GetString();
        }
    }
    return "ZEL";
}

}  // namespace

PlatformPeers::PlatformPeers(BusPeer& peer) : peer_(peer) {}

// A missing "roles" member keeps every role's defaults; in every case that does not fail, the
// handlers are registered afterwards.
bool PlatformPeers::Configure(const rapidjson::Value& scenario, std::string& error) {
    const auto roles = scenario.FindMember("roles");
    if (roles != scenario.MemberEnd()) {
        if (roles->value.IsBool() && !roles->value.GetBool()) {
            // "roles": false switches every role off but still registers the handlers, so the
            // "role" command can switch them back on.
            std::fill(std::begin(enabled_), std::end(enabled_), false);
        } else if (!roles->value.IsObject()) {
            error = "\"roles\" must be an object or false";
            return false;
        } else {
            // Every member name is checked before any role is read, so an unknown role fails
            // before any setting is stored.
            for (const auto& member : roles->value.GetObject()) {
                const auto known = std::find(std::begin(kRoleNames), std::end(kRoleNames),
                                             std::string(member.name.GetString()));
                if (known == std::end(kRoleNames)) {
                    error = std::string("unknown role ") + member.name.GetString();
                    return false;
                }
            }
            // Roles are read in enum order; the first bad role stops the loop, and members read
            // before it stay applied.
            for (int role = 0; role < kRoleCount; ++role) {
                if (!ReadRole(roles->value, Role(role), error)) {
                    return false;
                }
            }
        }
    }
    return Register(error);
}

// A role that is missing from "roles" keeps its defaults. Each member is accepted only by its own
// role, so "network" under sessionMonitor is reported as unknown.
bool PlatformPeers::ReadRole(const rapidjson::Value& roles, Role role, std::string& error) {
    const auto found = roles.FindMember(kRoleNames[role]);
    if (found == roles.MemberEnd()) {
        return true;
    }
    const auto& config = found->value;
    const std::string prefix = std::string(kRoleNames[role]) + ": ";
    if (!config.IsObject()) {
        error = prefix + "must be an object";
        return false;
    }
    for (const auto& member : config.GetObject()) {
        const std::string key = member.name.GetString();
        const auto& value = member.value;
        bool ok = true;
        if (key == "enabled") {
            // The comma expression stores the value only after the type check succeeds, leaving ok
            // true; a non-bool leaves the member unchanged and ok false.
            ok = value.IsBool() && (enabled_[role] = value.GetBool(), true);
        } else if (role == kSystemMonitor && key == "network") {
            const auto network = value.IsString() ? ParseNetwork(value.GetString()) : std::nullopt;
            ok = network.has_value() && (network_ = *network, true);
        } else if (role == kSettingsManager && key == "replyName") {
            ok = value.IsString() && value.GetStringLength() > 0 &&
                 (settingsReplyName_ = value.GetString(), true);
        } else if (role == kSettingsManager && key == "rawPayload") {
            ok = value.IsString() && (rawProperty_ = value.GetString(), true);
        } else if (role == kSettingsManager && key == "properties") {
            ok = value.IsObject() && ReadProperties(value);
        } else if (role == kAlertManager && key == "queue") {
            // Only "idle" or "busy"; queueBusy_ is set here on every pass, so a bad value also
            // leaves it false before the error return.
            ok = value.IsString() && (std::string(value.GetString()) == "idle" ||
                                      std::string(value.GetString()) == "busy");
            queueBusy_ = ok && std::string(value.GetString()) == "busy";
        } else if (role == kAlertManager && key == "instanceIds") {
            ok = value.IsArray() && SetInstanceIds(value);
        } else if (role == kAlertManager && key == "dismissAfterMs") {
            // Caps the automatic dismissal delay at ten minutes; 0 means alerts end only on
            // command.
            ok = value.IsUint() && value.GetUint() <= 600000 &&
                 (dismissAfterMs_ = value.GetUint(), true);
        } else {
            bool flagged = false;
            for (const Flag& flag : kFlags) {
                // "retail" is accepted only under systemMonitor, and the four other flags only
                // under sessionMonitor.
                if (key == flag.key && flag.session == (role == kSessionMonitor) &&
                    (role == kSessionMonitor || role == kSystemMonitor)) {
                    flagged = true;
                    // StateOf cannot return null here, because key has just matched a kFlags key.
                    ok = value.IsBool() && (*StateOf(key) = value.GetBool(), true);
                }
            }
            if (!flagged) {
                error = prefix + "unknown member \"" + key + "\"";
                return false;
            }
        }
        if (!ok) {
            error = prefix + "bad value of \"" + key + "\"";
            return false;
        }
    }
    return true;
}

// Handlers are registered for every request whatever enabled_ holds; a disabled role answers
// nothing at request time. The chain of && stops at the first registration that fails, with error
// describing it.
bool PlatformPeers::Register(std::string& error) {
    for (const Flag& flag : kFlags) {
        // A copy of the request name is captured so that SessionAnswer can find the matching flag
        // again when the handler runs.
        const std::string request = flag.request;
        if (!peer_.Handle(
                request, [this, request](const Received&) { return SessionAnswer(request); },
                error)) {
            return false;
        }
    }
    return peer_.Handle(
               kNetworkRequest, [this](const Received&) { return SystemAnswer(kNetworkRequest); },
               error) &&
           peer_.Handle(
               kPropertyRequest,
               [this](const Received& request) { return SettingsAnswer(request); }, error) &&
           peer_.Handle(
               kQueueRequest,
               [this](const Received&) -> std::optional<Answer> {
                   std::lock_guard lock(mutex_);
                   if (!enabled_[kAlertManager]) {
                       return std::nullopt;
                   }
                   // The queue reports busy ("1") when it was set busy or while any shown alert is
                   // still queued; "0" otherwise.
                   return Reply(kQueueReply, queueBusy_ || !alerts_.empty() ? "1" : "0");
               },
               error) &&
           peer_.Handle(
               kIdRequest,
               [this](const Received&) -> std::optional<Answer> {
                   std::lock_guard lock(mutex_);
                   if (!enabled_[kAlertManager]) {
                       return std::nullopt;
                   }
                   // Called under mutex_, which guards instanceIds_ and nextInstance_.
                   return Reply(kIdReply, NextInstanceId());
               },
               error) &&
           peer_.HandlePattern(
               "AlertManager\\.Alert\\.Show\\..*",
               [this](const Received& request) { return ShowAnswer(request); }, error);
}

// Each property needs a bool "status"; "value" is optional text stored as "" when absent.
// Properties read before a bad entry stay stored.
bool PlatformPeers::ReadProperties(const rapidjson::Value& properties) {
    for (const auto& property : properties.GetObject()) {
        if (!property.value.IsObject()) {
            return false;
        }
        const auto status = property.value.FindMember("status");
        const auto text = property.value.FindMember("value");
        if (status == property.value.MemberEnd() || !status->value.IsBool() ||
            (text != property.value.MemberEnd() && !text->value.IsString())) {
            return false;
        }
        properties_[property.name.GetString()] =
            Property{status->value.GetBool(),
                     text == property.value.MemberEnd() ? "" : text->value.GetString()};
    }
    return true;
}

bool PlatformPeers::SetInstanceIds(const rapidjson::Value& ids) {
    // All ids are checked before the old queue is cleared, so a list with one non-text entry
    // leaves the previous ids in place.
    if (!std::all_of(ids.Begin(), ids.End(), [](const auto& id) { return id.IsString(); })) {
        return false;
    }
    instanceIds_.clear();
    for (const auto& id : ids.GetArray()) {
        instanceIds_.push_back(id.GetString());
    }
    return true;
}

// Returns the member at the same index as the flag in kFlags; relies on both lists having the same
// order.
bool* PlatformPeers::StateOf(const std::string& key) {
    bool* states[] = {&metro_, &locked_, &fullScreen_, &screenSaver_, &retail_};
    for (size_t i = 0; i < std::size(kFlags); ++i) {
        if (key == kFlags[i].key) {
            return states[i];
        }
    }
    return nullptr;
}

// Matches the request to its flag and answers from that flag's monitor; e.g. locked_ true answers
// "SessionMonitor.UserSession.Locked".
std::optional<Answer> PlatformPeers::SessionAnswer(const std::string& request) {
    std::lock_guard lock(mutex_);
    for (const Flag& flag : kFlags) {
        if (request == flag.request) {
            if (!enabled_[flag.session ? kSessionMonitor : kSystemMonitor]) {
                return std::nullopt;
            }
            // StateOf is non-null here because flag.key comes from kFlags itself.
            return Reply(*StateOf(flag.key) ? flag.whenSet : flag.whenClear);
        }
    }
    return std::nullopt;
}

std::optional<Answer> PlatformPeers::SystemAnswer(const std::string& request) {
    std::lock_guard lock(mutex_);
    if (request != kNetworkRequest || !enabled_[kSystemMonitor]) {
        return std::nullopt;
    }
    // Unknown breaks out of the switch to the final return, which also covers any value outside
    // the three listed.
    switch (network_) {
        case Network::Connected:
            return Reply("SystemMonitor.NetworkStatus.Connected");
        case Network::Disconnected:
            return Reply("SystemMonitor.NetworkStatus.Disconnected");
        case Network::Unknown:
            break;
    }
    return Reply("SystemMonitor.NetworkStatus.Unknown");
}

std::optional<Answer> PlatformPeers::SettingsAnswer(const Received& request) {
    std::lock_guard lock(mutex_);
    if (!enabled_[kSettingsManager]) {
        return std::nullopt;
    }
    // A raw payload, when set, answers every property request unchanged, whatever name it asks
    // for.
    if (rawProperty_) {
        return Reply(settingsReplyName_, *rawProperty_);
    }
    std::string name;
    rapidjson::Document query;
    // The request payload is expected to be an object such as {"name":"X"}; anything else leaves
    // name empty.
    if (!query.Parse(request.payload.c_str(), request.payload.size()).HasParseError() &&
        query.IsObject() && query.HasMember("name") && query["name"].IsString()) {
        name = query["name"].GetString();
    }
    const auto property = properties_.find(name);
    // Unknown, empty or unparsable names get status false and no "value". A known property always
    // includes "value", even "" when the scenario gave none.
    if (name.empty() || property == properties_.end()) {
        return Reply(settingsReplyName_, PropertyPayload(name, false, nullptr));
    }
    return Reply(settingsReplyName_,
                 PropertyPayload(name, property->second.status, &property->second.value));
}

// The handler is registered for a pattern beginning with kShowPrefix, which is what makes
// stripping its length valid.
std::optional<Answer> PlatformPeers::ShowAnswer(const Received& request) {
    // "AlertManager.Alert.Show.<message>.<instance>": the instance id follows the last dot.
    const std::string rest = request.name.substr(std::string(kShowPrefix).size());
    // The last dot separates the two parts, so the message may contain dots: "A.B.12" gives
    // message "A.B" and instance "12", answered with "AlertManager.Alert.A.B.Queued.12".
    const auto dot = rest.rfind('.');
    // No dot, or an empty message, gets no answer, and nothing is queued.
    if (dot == std::string::npos || dot == 0) {
        return std::nullopt;
    }
    // Parsed before taking the lock, since it uses only the request.
    Alert alert{rest.substr(0, dot), rest.substr(dot + 1), ViewerOf(request.payload)};
    uint32_t dismissAfter = 0;
    {
        std::lock_guard lock(mutex_);
        if (!enabled_[kAlertManager]) {
            return std::nullopt;
        }
        alerts_.push_back(alert);
        dismissAfter = dismissAfterMs_;
    }
    // The timer is scheduled after the lock is released. Its callback goes through EndAlert, which
    // takes mutex_ itself, and copies the instance because the alert may be gone by then.
    if (dismissAfter > 0) {
        peer_.After(dismissAfter, [this, instance = alert.instance] { EndAlert(instance, false); });
    }
    return Reply("AlertManager.Alert." + alert.message + ".Queued." + alert.instance);
}

// Scripted ids are used first, in order; e.g. ["7",""] gives "7", then "", then "1". The counter
// advances only when the scripted queue is empty.
std::string PlatformPeers::NextInstanceId() {
    if (!instanceIds_.empty()) {
        std::string id = instanceIds_.front();
        instanceIds_.pop_front();
        return id;
    }
    return std::to_string(nextInstance_++);
}

// Publishes with an empty payload. Two names give "ok published A B". No names give just "ok". A
// failure stops at that name, and names before it stay published.
std::string PlatformPeers::PublishAll(const std::vector<std::string>& names) {
    std::string line = "ok";
    for (const std::string& name : names) {
        const uint32_t status = peer_.Publish(name, "");
        if (status != TIDEWIRE_STATUS_SUCCESS) {
            return "error cannot publish " + name + ": " + std::to_string(status);
        }
        line += (line == "ok" ? " published " : " ") + name;
    }
    return line;
}

std::string PlatformPeers::Set(const std::string& key, const std::string& value) {
    // Collected under the lock and published only after it is released.
    std::vector<std::string> notifications;
    {
        std::lock_guard lock(mutex_);
        if (key == "network") {
            const auto network = ParseNetwork(value);
            if (!network) {
                return "error network is connected, disconnected or unknown";
            }
            // Reconnected is published only on a change into connected from another state, and
            // only while the system monitor is on; setting connected twice publishes once.
            if (*network == Network::Connected && network_ != Network::Connected &&
                enabled_[kSystemMonitor]) {
                notifications.push_back(kReconnected);
            }
            network_ = *network;
        } else if (key == "queue") {
            if (value != "idle" && value != "busy") {
                return "error queue is idle or busy";
            }
            // Affects only the queue's own state; queued alerts still make the queue report busy.
            queueBusy_ = value == "busy";
        } else {
            const auto flag = std::find_if(std::begin(kFlags), std::end(kFlags),
                                           [&](const Flag& f) { return key == f.key; });
            const auto on = ParseBool(value);
            if (flag == std::end(kFlags) || !on) {
                return "error set takes a known state and its value";
            }
            // Not null: flag was found in kFlags by this same key.
            bool& state = *StateOf(key);
            // Only a change from true to false notifies; e.g. locked true then "set locked false"
            // replies "ok published SystemMonitor.UserSession.Unlock". Retail never notifies.
            if (state && !*on && flag->onEnd != nullptr &&
                enabled_[flag->session ? kSessionMonitor : kSystemMonitor]) {
                notifications.push_back(flag->onEnd);
            }
            state = *on;
        }
    }
    return PublishAll(notifications);
}

std::string PlatformPeers::EndAlert(const std::string& instance, bool viewerFailed) {
    Alert alert;
    bool idle = false;
    {
        std::lock_guard lock(mutex_);
        // With no instance named, the first element is used; alerts are appended in the order
        // shown, so this is the oldest. With an empty queue, this is end() and gives the error
        // below.
        auto found = alerts_.begin();
        if (!instance.empty()) {
            found = std::find_if(alerts_.begin(), alerts_.end(),
                                 [&](const Alert& a) { return a.instance == instance; });
        }
        if (found == alerts_.end()) {
            return "error no queued alert " + instance;
        }
        alert = *found;
        alerts_.erase(found);
        // Idle is announced only when this removal empties the queue and the queue was not set
        // busy.
        idle = alerts_.empty() && !queueBusy_;
    }
    std::vector<std::string> names;
    // A viewer failure names the alert's preferred viewer; a dismissal names its message. Both
    // append the instance id.
    names.push_back(viewerFailed
                        ? "AlertManager.Viewer." + alert.viewer + ".Failed." + alert.instance
                        : "AlertManager.Alert." + alert.message + ".Dismissed." + alert.instance);
    if (idle) {
        names.push_back(kQueueIdle);
    }
    return PublishAll(names);
}

void PlatformPeers::AddCommands(LineControl& control) {
    control.Add("set", [this](const std::string& arguments) {
        // E.g. "set network disconnected" gives key "network" and value "disconnected".
        const auto [key, value] = SplitWord(arguments);
        return Set(key, value);
    });
    control.Add("role", [this](const std::string& arguments) {
        const auto [name, state] = SplitWord(arguments);
        const auto role = std::find(std::begin(kRoleNames), std::end(kRoleNames), name);
        if (role == std::end(kRoleNames) || (state != "on" && state != "off")) {
            return std::string("error role takes a role name and on or off");
        }
        std::lock_guard lock(mutex_);
        // The distance from the start of kRoleNames is the Role index, because both follow the
        // same order.
        enabled_[role - std::begin(kRoleNames)] = state == "on";
        return std::string("ok");
    });
    control.Add("property", [this](const std::string& arguments) {
        const auto [name, rest] = SplitWord(arguments);
        // The value keeps its inner spaces: "property P true a b" stores status true and value "a
        // b". A missing value stores "".
        const auto [status, value] = SplitWord(rest);
        const auto on = ParseBool(status);
        if (name.empty() || !on) {
            return std::string("error property takes a name, true or false, and a value");
        }
        std::lock_guard lock(mutex_);
        properties_[name] = Property{*on, value};
        return std::string("ok");
    });
    control.Add("property-remove", [this](const std::string& name) {
        std::lock_guard lock(mutex_);
        properties_.erase(name);
        return std::string("ok");
    });
    control.Add("property-raw", [this](const std::string& payload) {
        std::lock_guard lock(mutex_);
        // An empty payload clears the raw answer, so per-property answers apply again.
        rawProperty_ = payload.empty() ? std::nullopt : std::optional<std::string>(payload);
        return std::string("ok");
    });
    control.Add("instance-ids", [this](const std::string& arguments) {
        rapidjson::Document ids;
        // The lock is taken before SetInstanceIds, which changes instanceIds_. A bad list leaves
        // the earlier ids in place.
        std::lock_guard lock(mutex_);
        if (ids.Parse(arguments.c_str(), arguments.size()).HasParseError() || !ids.IsArray() ||
            !SetInstanceIds(ids)) {
            return std::string("error instance-ids takes a JSON list of texts");
        }
        return std::string("ok");
    });
    control.Add("dismiss",
                [this](const std::string& instance) { return EndAlert(instance, false); });
    control.Add("fail-viewer",
                [this](const std::string& instance) { return EndAlert(instance, true); });
    control.Add("alerts", [this](const std::string&) {
        std::lock_guard lock(mutex_);
        std::string line = "ok";
        // Listed oldest first as MESSAGE.INSTANCE, e.g. "ok A.B.12 C.3".
        for (const Alert& alert : alerts_) {
            line += " " + alert.message + "." + alert.instance;
        }
        return line;
    });
}

}  // namespace sim::peers
