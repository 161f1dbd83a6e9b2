// What a simulated bus peer does with a request: reply with a name and payload (after a delay),
// or stay silent. A rule binds a list of answers to one request name or to a pattern of names;
// the answers are used in order and the last one repeats.
#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim::peers {

struct Answer {
    bool silent = false;  // no reply at all: the requester times out
    std::string name;     // the reply's name
    std::string payload;
    uint32_t delayMs = 0;  // wait before replying (cut short when the peer closes)
};

struct AnswerRule {
    std::string request;  // the request name, or an ECMAScript pattern of the whole name
    bool pattern = false;
    // For a pattern, "$1", "$2"... in a reply's name and payload stand for the pattern's groups.
    std::vector<Answer> answers;
};

// Reads one rule:
//   { "request": "zel.message.show" | "requestPattern": "AlertManager\\.Alert\\.Show\\.(.*)",
//     "reply": "name", "payload": "text", "delayMs": 100, "silent": true }
// or, for answers that change from one request to the next,
//   { "request": "...", "replies": [ { "reply": ..., "payload": ..., "delayMs": ...,
//                                      "silent": ... }, ... ] }
// On a fault, error says why.
std::optional<AnswerRule> ParseAnswerRule(const rapidjson::Value& rule, std::string& error);
std::optional<AnswerRule> ParseAnswerRule(const std::string& json, std::string& error);

}  // namespace sim::peers
