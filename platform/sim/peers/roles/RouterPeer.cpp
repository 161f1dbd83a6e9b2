/*
 * Simulates a router that answers kRouterMessage and any extra scenario names with the request
 * name plus ".ack" and a JSON status. The mode decides how: reply at once, late with the
 * configured delay, silent, or with an error status. Configure sets the mode and delay and
 * registers the handlers. The "router" command changes only the mode; mutex_ guards it against
 * answers running at the same time.
 */
#include "peers/roles/RouterPeer.h"

#include "peers/core/LineControl.h"

namespace sim::peers {

namespace {

// Upper limit, in milliseconds, accepted for "router.delayMs".
constexpr uint32_t kMaxDelayMs = 600000;

}  // namespace

std::optional<RouterPeer::Mode> RouterPeer::ParseMode(const std::string& text) {
    if (text == "reply") {
        return Mode::Reply;
    }
    if (text == "late") {
        return Mode::Late;
    }
    if (text == "none") {
        return Mode::None;
    }
    if (text == "error") {
        return Mode::Error;
    }
    return std::nullopt;
}

bool RouterPeer::Configure(const rapidjson::Value& scenario, std::string& error) {
    // With no "router" member, nothing is registered and Configure still succeeds.
    if (!scenario.IsObject() || !scenario.HasMember("router")) {
        return true;
    }
    const rapidjson::Value& router = scenario["router"];
    if (!router.IsObject()) {
        error = "\"router\" must be an object";
        return false;
    }
    // Mode and delay are checked before any name is served, so a bad value registers nothing.
    if (router.HasMember("mode")) {
        const auto mode =
            router["mode"].IsString() ? ParseMode(router["mode"].GetString()) : std::nullopt;
        if (!mode) {
            error = "\"router.mode\" must be reply, late, none or error";
            return false;
        }
        mode_ = *mode;
    }
    if (router.HasMember("delayMs")) {
        if (!router["delayMs"].IsUint() || router["delayMs"].GetUint() > kMaxDelayMs) {
            error = "\"router.delayMs\" must be a number of milliseconds up to 600000";
            return false;
        }
        delayMs_ = router["delayMs"].GetUint();
    }
    // The fixed router message is always served once "router" is present; "names" only adds to it.
    if (!Serve(kRouterMessage, error)) {
        return false;
    }
    if (router.HasMember("names")) {
        if (!router["names"].IsArray()) {
            error = "\"router.names\" must be an array of names";
            return false;
        }
        for (const auto& name : router["names"].GetArray()) {
            if (!name.IsString() || name.GetStringLength() == 0) {
                error = "\"router.names\" must be an array of names";
                return false;
            }
            // Names are registered in order, and the first failure stops the loop with error set.
            if (!Serve(name.GetString(), error)) {
                return false;
            }
        }
    }
    return true;
}

bool RouterPeer::Serve(const std::string& name, std::string& error) {
    return peer_.Handle(
        name, [this](const Received& request) { return AnswerTo(request); }, error);
}

// Every mode answers the name plus ".ack"; e.g. a request named "X" gets "X.ack". Only the
// payload, the delay or the silent mark differ.
std::optional<Answer> RouterPeer::AnswerTo(const Received& request) {
    std::lock_guard lock(mutex_);
    Answer answer;
    answer.name = request.name + ".ack";
    answer.payload = R"({"status":"ok"})";
    switch (mode_) {
        case Mode::Reply:
            break;
        case Mode::Late:
            // Reads delayMs_ at answer time, so it uses the value configured in the scenario.
            answer.delayMs = delayMs_;
            break;
        case Mode::None:
            // Marked silent rather than returning nullopt; the name and payload are still filled
            // in.
            answer.silent = true;
            break;
        case Mode::Error:
            answer.payload = R"({"status":"error","error":"router failure"})";
            break;
    }
    return answer;
}

void RouterPeer::AddCommands(LineControl& control) {
    control.Add("router", [this](const std::string& arguments) {
        const auto mode = ParseMode(arguments);
        if (!mode) {
            return Done(false, "router takes reply, late, none or error");
        }
        std::lock_guard lock(mutex_);
        // The delay stays as the scenario set it; switching to "late" uses that delay.
        mode_ = *mode;
        return Done(true, "");
    });
}

}  // namespace sim::peers
