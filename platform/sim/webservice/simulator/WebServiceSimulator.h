// The simulated message web service (and vault content server): HTTPS on a loopback port,
// answering GET requests from a scenario and recording each request it receives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "webservice/simulator/Scenario.h"

namespace httplib {
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace sim::webservice {

struct RecordedRequest {
    std::string method;
    std::string target;                                        // as it stood on the request line
    std::string path;                                          // decoded, without the query
    std::multiset<std::pair<std::string, std::string>> query;  // decoded names and values
    std::vector<std::pair<std::string, std::string>> headers;  // as received
};

// The query of a request target as the service reads it: decoded name/value pairs ('+' is a
// blank), every repetition kept, empty pieces skipped.
std::multiset<std::pair<std::string, std::string>> ParseQuery(const std::string& target);

class WebServiceSimulator {
public:
    WebServiceSimulator(std::string certFile, std::string keyFile, Scenario scenario);
    ~WebServiceSimulator();
    WebServiceSimulator(const WebServiceSimulator&) = delete;
    WebServiceSimulator& operator=(const WebServiceSimulator&) = delete;

    // Listens on the address and port (0: any free port) and returns the port, or -1.
    int Start(const std::string& address = "127.0.0.1", int port = 0);
    // Stops listening; waiting answers are cut short. Safe to call more than once.
    void Stop();

    void SetScenario(Scenario scenario);
    // Appends each request as one JSON line to the file (for the program's callers), readable by
    // its owner only; each header value is recorded as the text "sent".
    void SetRecordFile(std::string path);

    std::vector<RecordedRequest> Requests() const;

private:
    void Handle(const httplib::Request& req, httplib::Response& res);
    void Record(const httplib::Request& req);
    bool ServeFile(const std::string& relative, httplib::Response& res);
    void Answer(const ScriptedResponse& scripted, const httplib::Request& req,
                httplib::Response& res);
    bool StreamBody(const ScriptedResponse& scripted, httplib::Response& res);
    static std::string RedirectTarget(const std::string& redirect, const httplib::Request& req);
    // Waits the time, cut short by Stop; false when it was.
    bool WaitUnlessStopped(std::chrono::milliseconds time);

    std::unique_ptr<httplib::SSLServer> server_;
    std::thread listener_;
    mutable std::mutex mutex_;
    std::condition_variable stopping_;
    bool stopped_ = false;
    Scenario scenario_;
    std::map<std::string, size_t> served_;  // responses used per route
    std::vector<RecordedRequest> requests_;
    std::string recordFile_;
};

}  // namespace sim::webservice
