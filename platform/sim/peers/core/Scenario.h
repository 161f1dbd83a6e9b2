// The scenario file a simulated peer starts from: a JSON object whose common members configure
// the bus peer; a simulator reads its own members from the same object.
//   { "sender": "PeersSim",
//     "answers": [ <answer rule>, ... ],          (see Answer.h)
//     "watch": [ "zel.sequencer.unload", ... ],
//     "watchPatterns": [ "AlertManager\\..*", ... ] }
#pragma once

#include <rapidjson/document.h>

#include <optional>
#include <string>

namespace sim::peers {

class BusPeer;

// The file's JSON object; on a fault (unreadable, not JSON, not an object) error says why.
std::optional<rapidjson::Document> ReadScenarioFile(const std::string& path, std::string& error);
std::optional<rapidjson::Document> ParseScenario(const std::string& json, std::string& error);

// Applies the common members to the peer. Members it does not know are left to the simulator.
bool ApplyPeerScenario(const rapidjson::Value& scenario, BusPeer& peer, std::string& error);

}  // namespace sim::peers
