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

    // Content-server faults, applied to the body (or to the file, read when answering).
    std::string file;                     // served from disk instead of body
    std::optional<size_t> truncateAt;     // close the connection after this many body bytes
    std::optional<size_t> contentLength;  // the length declared, when not the length sent
    size_t rateBytesPerSec = 0;           // 0: as fast as the connection takes it
    std::optional<size_t> corruptAt;      // this body byte goes out with its bits flipped
    bool chunked = false;                 // no length declared: the body goes out in chunks
    // "same-host", "http" (same host, plain http) or another host name: a 302 to the request's
    // own path and query there.
    std::string redirect;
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
//                 "delayMs": 100, "drop": "before-response" | "mid-body",
//                 "file": "/path", "truncateAt": 100, "contentLength": 5, "rateBytesPerSec": 20,
//                 "corruptAt": 7, "chunked": true,
//                 "redirect": "same-host" | "http" | "host.name" } ] },
//     "files": { "prefix": "/vault/", "root": "/folder" } }
// "bodySize" makes a body of that many bytes ('a' to 'z' repeated). On a fault, error says why.
std::optional<Scenario> ParseScenario(const std::string& json, std::string& error);
std::optional<Scenario> LoadScenario(const std::string& path, std::string& error);

// The bytes of a "bodySize" body.
std::string GeneratedBody(size_t size);

}  // namespace sim::webservice
