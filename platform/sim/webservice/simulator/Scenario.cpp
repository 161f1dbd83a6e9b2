/*
 * Turns a scenario JSON text into a Scenario. LoadScenario reads the whole file and hands the text
 * to ParseScenario. ParseScenario normalises basePath, parses each route's response list through
 * ParseResponse, and reads the optional files section. The first problem found stops parsing,
 * leaves its reason in error and yields no scenario.
 */
#include "webservice/simulator/Scenario.h"

#include <rapidjson/document.h>

#include <fstream>
#include <sstream>

namespace sim::webservice {

namespace {

// Reads the file byte for byte; on a failed open it returns false and leaves out untouched.
bool ReadFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return true;
}

// Each member must match both a known name and its type; an unknown name, a wrong type, a negative
// delayMs, a zero rate, an empty redirect or an unknown drop value all fail. "body", "bodySize"
// and "bodyFile" all write r.body, so the last of them in member order wins.
bool ParseResponse(const rapidjson::Value& v, ScriptedResponse& r, std::string& error) {
    if (!v.IsObject()) {
        error = "a response is not an object";
        return false;
    }
    for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
        const std::string name = it->name.GetString();
        const rapidjson::Value& m = it->value;
        if (name == "status" && m.IsInt()) {
            r.status = m.GetInt();
        } else if (name == "body" && m.IsString()) {
            // Assigning with the length keeps any embedded NUL bytes of the JSON string.
            r.body.assign(m.GetString(), m.GetStringLength());
        } else if (name == "bodySize" && m.IsUint()) {
            r.body = GeneratedBody(m.GetUint());
        } else if (name == "bodyFile" && m.IsString()) {
            if (!ReadFile(m.GetString(), r.body)) {
                error = std::string("cannot read ") + m.GetString();
                return false;
            }
        } else if (name == "zelcache" && m.IsString()) {
            r.zelcache = std::string(m.GetString(), m.GetStringLength());
        } else if (name == "headers" && m.IsObject()) {
            for (auto h = m.MemberBegin(); h != m.MemberEnd(); ++h) {
                if (!h->value.IsString()) {
                    error = "a header value is not a string";
                    return false;
                }
                // Headers are kept in their JSON order and later set one by one on the response.
                r.headers.emplace_back(h->name.GetString(), h->value.GetString());
            }
        } else if (name == "delayMs" && m.IsInt() && m.GetInt() >= 0) {
            r.delayMs = m.GetInt();
        } else if (name == "drop" && m.IsString() &&
                   std::string(m.GetString()) == "before-response") {
            r.drop = ScriptedResponse::Drop::BeforeResponse;
        } else if (name == "drop" && m.IsString() && std::string(m.GetString()) == "mid-body") {
            r.drop = ScriptedResponse::Drop::MidBody;
        } else if (name == "file" && m.IsString()) {
            r.file = m.GetString();
        } else if (name == "truncateAt" && m.IsUint64()) {
            r.truncateAt = static_cast<size_t>(m.GetUint64());
        } else if (name == "contentLength" && m.IsUint64()) {
            r.contentLength = static_cast<size_t>(m.GetUint64());
        } else if (name == "rateBytesPerSec" && m.IsUint64() && m.GetUint64() > 0) {
            r.rateBytesPerSec = static_cast<size_t>(m.GetUint64());
        } else if (name == "corruptAt" && m.IsUint64()) {
            r.corruptAt = static_cast<size_t>(m.GetUint64());
        } else if (name == "chunked" && m.IsBool()) {
            r.chunked = m.GetBool();
        } else if (name == "redirect" && m.IsString() && m.GetStringLength() > 0) {
            r.redirect = m.GetString();
        } else {
            error = "bad response member \"" + name + "\"";
            return false;
        }
    }
    return true;
}

}  // namespace

// Cycles through the alphabet by index: a size of 28 gives "abcdefghijklmnopqrstuvwxyzab", and 0
// gives an empty body.
std::string GeneratedBody(size_t size) {
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        body[i] = static_cast<char>('a' + i % 26);
    }
    return body;
}

std::optional<Scenario> ParseScenario(const std::string& json, std::string& error) {
    rapidjson::Document doc;
    doc.Parse(json.c_str(), json.size());
    if (doc.HasParseError() || !doc.IsObject()) {
        error = "the scenario is not a JSON object";
        return std::nullopt;
    }
    Scenario scenario;
    if (doc.HasMember("basePath")) {
        if (!doc["basePath"].IsString()) {
            error = "basePath is not a string";
            return std::nullopt;
        }
        scenario.basePath = doc["basePath"].GetString();
        // Normalises both ends: "zel/v3" becomes "/zel/v3/", and an empty string becomes "/",
        // whose last character is already '/'.
        if (scenario.basePath.empty() || scenario.basePath.front() != '/') {
            scenario.basePath.insert(0, "/");
        }
        if (scenario.basePath.back() != '/') {
            scenario.basePath.push_back('/');
        }
    }
    if (doc.HasMember("routes")) {
        const rapidjson::Value& routes = doc["routes"];
        if (!routes.IsObject()) {
            error = "routes is not an object";
            return std::nullopt;
        }
        for (auto it = routes.MemberBegin(); it != routes.MemberEnd(); ++it) {
            std::vector<ScriptedResponse> list;
            const rapidjson::Value& v = it->value;
            // An empty list is refused because Handle always indexes the list at size() - 1 or
            // below.
            if (!v.IsArray() || v.Empty()) {
                error = std::string("route ") + it->name.GetString() + " needs a list of responses";
                return std::nullopt;
            }
            for (const auto& item : v.GetArray()) {
                ScriptedResponse r;
                if (!ParseResponse(item, r, error)) {
                    return std::nullopt;
                }
                list.push_back(std::move(r));
            }
            // A route name that appears twice in the JSON keeps only the list of its later
            // appearance.
            scenario.routes[it->name.GetString()] = std::move(list);
        }
    }
    if (doc.HasMember("files")) {
        const rapidjson::Value& files = doc["files"];
        // The files section needs both strings; without it filesPrefix stays empty, which Handle
        // treats as serving no files.
        if (!files.IsObject() || !files.HasMember("prefix") || !files["prefix"].IsString() ||
            !files.HasMember("root") || !files["root"].IsString()) {
            error = "files needs a prefix and a root";
            return std::nullopt;
        }
        scenario.filesPrefix = files["prefix"].GetString();
        scenario.filesRoot = files["root"].GetString();
    }
    return scenario;
}

std::optional<Scenario> LoadScenario(const std::string& path, std::string& error) {
    std::string text;
    if (!ReadFile(path, text)) {
        error = "cannot read " + path;
        return std::nullopt;
    }
    return ParseScenario(text, error);
}

}  // namespace sim::webservice
