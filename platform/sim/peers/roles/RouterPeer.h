// The message router outside the system, as a role of the simulated bus peer: it answers the
// retrieval module's "messaging.message.received" and any other names the scenario gives it
// (the vault's "zel.message.digest.available" when no vault runs) in one of four modes. The peer
// records every request it receives, so tests read the router message and the digest there.
//
// Scenario member (no router when it is missing):
//   "router": { "names": [ "zel.message.digest.available" ],   (besides the router's own)
//               "mode": "reply" | "late" | "none" | "error",   (default "reply")
//               "delayMs": 5000 }                               (the late reply's delay)
// A reply is named after the request with ".ack" appended; its payload is {"status":"ok"}, or
// {"status":"error","error":"router failure"} in the mode "error".
//
// Command: router reply|late|none|error   changes the mode of every name.
#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "peers/core/Answer.h"
#include "peers/core/BusPeer.h"

namespace sim::peers {

class LineControl;

class RouterPeer {
public:
    enum class Mode { Reply, Late, None, Error };
    static constexpr char kRouterMessage[] = "messaging.message.received";
    static constexpr uint32_t kDefaultDelayMs = 5000;

    explicit RouterPeer(BusPeer& peer) : peer_(peer) {}
    RouterPeer(const RouterPeer&) = delete;
    RouterPeer& operator=(const RouterPeer&) = delete;

    // Reads the scenario's "router" and registers its answers with the peer.
    bool Configure(const rapidjson::Value& scenario, std::string& error);
    void AddCommands(LineControl& control);

    static std::optional<Mode> ParseMode(const std::string& text);

private:
    bool Serve(const std::string& name, std::string& error);
    std::optional<Answer> AnswerTo(const Received& request);

    BusPeer& peer_;
    std::mutex mutex_;
    Mode mode_ = Mode::Reply;
    uint32_t delayMs_ = kDefaultDelayMs;
};

}  // namespace sim::peers
