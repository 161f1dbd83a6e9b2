/*
 * Parses scripted answer rules from JSON. A rule names a request, either exactly with "request" or
 * as an ECMAScript regex with "requestPattern". Its answer is written inline in the same object or
 * as a list under "replies". Each answer goes through ParseAnswer, and any failure returns nullopt
 * with a message in error.
 */
#include "peers/core/Answer.h"

#include <regex>

namespace sim::peers {
namespace {

// The longest delay a script may ask for: a peer never holds a reply for longer than a test runs.
constexpr uint64_t kMaxDelayMs = 600000;

// Rule keys are skipped because an inline answer shares its object with them; any other unknown
// key, or a known key with a bad value, fails.
std::optional<Answer> ParseAnswer(const rapidjson::Value& value, std::string& error) {
    if (!value.IsObject()) {
        error = "an answer must be an object";
        return std::nullopt;
    }
    Answer answer;
    for (const auto& member : value.GetObject()) {
        const std::string key = member.name.GetString();
        const auto& field = member.value;
        if (key == "reply" && field.IsString()) {
            answer.name = field.GetString();
        } else if (key == "payload" && field.IsString()) {
            answer.payload.assign(field.GetString(), field.GetStringLength());
        } else if (key == "delayMs" && field.IsUint64() && field.GetUint64() <= kMaxDelayMs) {
            answer.delayMs = uint32_t(field.GetUint64());
        } else if (key == "silent" && field.IsBool()) {
            answer.silent = field.GetBool();
        } else if (key != "request" && key != "requestPattern") {
            error = "bad answer member \"" + key + "\"";
            return std::nullopt;
        }
    }
    // A silent answer needs no reply name; a non-silent one must have a non-empty one.
    if (!answer.silent && answer.name.empty()) {
        error = "an answer needs a \"reply\" name or \"silent\": true";
        return std::nullopt;
    }
    return answer;
}

}  // namespace

std::optional<AnswerRule> ParseAnswerRule(const rapidjson::Value& value, std::string& error) {
    if (!value.IsObject()) {
        error = "an answer rule must be an object";
        return std::nullopt;
    }
    AnswerRule rule;
    const auto request = value.FindMember("request");
    const auto pattern = value.FindMember("requestPattern");
    // True when both are missing or both are present; exactly one must be given.
    if ((request == value.MemberEnd()) == (pattern == value.MemberEnd())) {
        error = "an answer rule needs one of \"request\" and \"requestPattern\"";
        return std::nullopt;
    }
    const auto& key = request != value.MemberEnd() ? request->value : pattern->value;
    if (!key.IsString() || key.GetStringLength() == 0) {
        error = "the request of an answer rule must be a name";
        return std::nullopt;
    }
    rule.request = key.GetString();
    rule.pattern = pattern != value.MemberEnd();
    if (rule.pattern) {
        try {
            // Compiled only to validate it; "ping(" throws and is rejected here.
            std::regex check(rule.request, std::regex::ECMAScript);
        } catch (const std::regex_error&) {
            error = "bad request pattern " + rule.request;
            return std::nullopt;
        }
    }
    const auto replies = value.FindMember("replies");
    if (replies == value.MemberEnd()) {
        auto answer = ParseAnswer(value, error);
        if (!answer) {
            return std::nullopt;
        }
        rule.answers.push_back(std::move(*answer));
        return rule;
    }
    // The object may hold only "replies" and the request key, so
    // {"request":"a","replies":[...],"delayMs":5} is rejected.
    if (!replies->value.IsArray() || replies->value.Empty() || value.MemberCount() != 2) {
        error = "\"replies\" must be a list of answers and the rule's only other member";
        return std::nullopt;
    }
    for (const auto& item : replies->value.GetArray()) {
        auto answer = ParseAnswer(item, error);
        if (!answer) {
            return std::nullopt;
        }
        rule.answers.push_back(std::move(*answer));
    }
    return rule;
}

std::optional<AnswerRule> ParseAnswerRule(const std::string& json, std::string& error) {
    rapidjson::Document document;
    // Invalid JSON is reported without the parser's own message or offset.
    if (document.Parse(json.c_str(), json.size()).HasParseError()) {
        error = "an answer rule must be JSON";
        return std::nullopt;
    }
    return ParseAnswerRule(document, error);
}

}  // namespace sim::peers
