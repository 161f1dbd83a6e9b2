// What the simulated message web service answers: per path under its base path, a list of
// scripted responses used in order (the last one repeats), and a folder of files it serves.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sim::webservice {

struct ScriptedResponse {
    enum class Drop {
        None,
        BeforeResponse,  // close the connection without answering
        MidBody,         // send the head and half the body, then close
    };

    int status = 200;
    std::string body;
    std::optional<std::string> zelcache;  // value of the "x-zelcache" header
    std::vector<std::pair<std::string, std::string>> headers;
    int delayMs = 0;  // wait before answering (cut short when the server stops)
    Drop drop = Drop::None;
};

struct Scenario {
    std::string basePath = "/";  // begins and ends with '/'
    // Keyed by the path below the base path, e.g. "messages/from-event".
    std::map<std::string, std::vector<ScriptedResponse>> routes;
    std::string filesPrefix;  // URL path prefix of the served files, e.g. "/vault/"
    std::string filesRoot;    // folder they come from
};

// Reads a scenario from JSON text:
//   { "basePath": "/zel/v3/",
//     "routes": { "messages/from-event": [ { "status": 200, "body": "...", "bodySize": 3000,
//                 "bodyFile": "/path", "zelcache": "digest", "headers": { "Name": "value" },
//                 "delayMs": 100, "drop": "before-response" | "mid-body" } ] },
//     "files": { "prefix": "/vault/", "root": "/folder" } }
// "bodySize" makes a body of that many bytes ('a' to 'z' repeated). On a fault, error says why.
std::optional<Scenario> ParseScenario(const std::string& json, std::string& error);
std::optional<Scenario> LoadScenario(const std::string& path, std::string& error);

// The bytes of a "bodySize" body.
std::string GeneratedBody(size_t size);

}  // namespace sim::webservice
