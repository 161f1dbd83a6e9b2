/*
 * Reads a scenario file into a JSON document and applies its common members to a BusPeer: the
 * sender, then the answer rules in list order, then the names and patterns to watch. Applying
 * stops at the first bad member, and whatever was applied before it stays on the peer.
 */
#include "peers/core/Scenario.h"

#include <fstream>
#include <sstream>

#include "peers/core/Answer.h"
#include "peers/core/BusPeer.h"

namespace sim::peers {
namespace {

// Calls `take` with each string of the member's list; false (with error) on a bad list.
template <typename Take>
bool EachText(const rapidjson::Value& scenario, const char* member, std::string& error,
              Take&& take) {
    const auto found = scenario.FindMember(member);
    // A missing member counts as an empty list.
    if (found == scenario.MemberEnd()) {
        return true;
    }
    if (!found->value.IsArray()) {
        error = std::string("\"") + member + "\" must be a list of names";
        return false;
    }
    for (const auto& item : found->value.GetArray()) {
        // Empty strings are refused as well as values that are not strings.
        if (!item.IsString() || item.GetStringLength() == 0) {
            error = std::string("\"") + member + "\" must be a list of names";
            return false;
        }
        // When take returns false, the walk ends and keeps the error that take set.
        if (!take(std::string(item.GetString()))) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<rapidjson::Document> ParseScenario(const std::string& json, std::string& error) {
    rapidjson::Document document;
    // A syntax error and a valid document that is not an object get the same message.
    if (document.Parse(json.c_str(), json.size()).HasParseError() || !document.IsObject()) {
        error = "a scenario must be a JSON object";
        return std::nullopt;
    }
    return document;
}

std::optional<rapidjson::Document> ReadScenarioFile(const std::string& path, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read the scenario " + path;
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return ParseScenario(text.str(), error);
}

bool ApplyPeerScenario(const rapidjson::Value& scenario, BusPeer& peer, std::string& error) {
    const auto sender = scenario.FindMember("sender");
    if (sender != scenario.MemberEnd()) {
        if (!sender->value.IsString()) {
            error = "\"sender\" must be a text";
            return false;
        }
        peer.SetSender(sender->value.GetString());
    }
    const auto answers = scenario.FindMember("answers");
    if (answers != scenario.MemberEnd()) {
        if (!answers->value.IsArray()) {
            error = "\"answers\" must be a list of answer rules";
            return false;
        }
        for (const auto& item : answers->value.GetArray()) {
            auto rule = ParseAnswerRule(item, error);
            // Rules are scripted in list order, so a later rule for the same request text replaces
            // an earlier one.
            if (!rule || !peer.Script(std::move(*rule), error)) {
                return false;
            }
        }
    }
    // "watch" is applied before "watchPatterns", and && stops at the first failure.
    return EachText(scenario, "watch", error,
                    [&](const std::string& name) { return peer.Watch(name, error); }) &&
           EachText(scenario, "watchPatterns", error,
                    [&](const std::string& pattern) { return peer.WatchPattern(pattern, error); });
}

}  // namespace sim::peers
