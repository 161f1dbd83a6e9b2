// One simulated peer on the machine's message bus. It subscribes to the names and patterns it
// answers or watches, records every message it receives from others (once, with the bus's stamp
// of the sender) as a JSON line, and answers requests: a scripted answer first, else a responder
// (a simulated component's logic), else not at all. Configuration made before Open takes effect
// when the peer joins the bus; made after, at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "Tidewire.h"
#include "peers/core/Answer.h"

namespace tidewire {
class Bus;
}

namespace sim::peers {

// A message as the peer received it, with what the bus stamped on it.
struct Received {
    std::string name;
    std::string sender;
    std::string payload;
    std::string origin;  // the sender connection's unique bus name
    uint32_t uid = 0;
    uint32_t pid = 0;
    uint32_t session = 0;
    bool replyRequested = false;
    TidewireMessageHeader header{};
};

// The record line of a received message:
//   {"name":..,"sender":..,"payload":..,"origin":":1.7","uid":0,"pid":42,"session":3,
//    "replyRequested":true}
std::string RecordLine(const Received& message);

// A delivered message read from the bus's header and texts (the one reader of a received header
// for the peers and the bus tool).
Received ReceivedOf(const TidewireMessageHeader& header, const char16_t* name,
                    const char16_t* sender, const char16_t* payload);

// Computes the answer to a request; nullopt when this responder has none (no reply is sent).
using Responder = std::function<std::optional<Answer>(const Received&)>;

class BusPeer {
public:
    BusPeer();
    ~BusPeer();
    BusPeer(const BusPeer&) = delete;
    BusPeer& operator=(const BusPeer&) = delete;

    // Joins the bus of $ZEL_MACHINE_ROOT and makes the subscriptions configured so far.
    bool Open(std::string& error);
    // Drops pending delayed work and leaves the bus. Also done by the destructor.
    void Close();
    // The peer's unique bus name (empty before Open).
    std::string UniqueName() const;

    // The sender text of what the peer sends ("PeersSim" unless set).
    void SetSender(const std::string& sender);
    // Appends record lines to the file (created when missing); false when it cannot be opened.
    bool SetRecordFile(const std::string& path, std::string& error);

    // A scripted answer; replaces an earlier rule for the same name or pattern text.
    bool Script(AnswerRule rule, std::string& error);
    // Drops the scripted answer for the name or pattern text; false when there was none.
    bool Unscript(const std::string& request);
    // A responder for requests of one name or of names matching a pattern. Scripted answers take
    // precedence; an exact name before a pattern.
    bool Handle(const std::string& name, Responder responder, std::string& error);
    bool HandlePattern(const std::string& pattern, Responder responder, std::string& error);
    // Only records messages of the name or pattern.
    bool Watch(const std::string& name, std::string& error);
    bool WatchPattern(const std::string& pattern, std::string& error);

    // Publishes an ordinary message; the bus status (TIDEWIRE_STATUS_INVALID_HANDLE before Open).
    uint32_t Publish(const std::string& name, const std::string& payload);
    // Runs `work` after `delayMs` on the peer's timer thread, unless the peer closes first.
    void After(uint32_t delayMs, std::function<void()> work);

private:
    struct PatternResponder {
        std::string text;
        std::regex pattern;
        Responder responder;
    };
    struct ScriptedRule {
        AnswerRule rule;
        std::regex pattern;
        size_t used = 0;
    };

    static uint32_t OnMessage(void* context, const TidewireMessageHeader* header,
                              const char16_t* name, const char16_t* sender,
                              const char16_t* payload);
    void Receive(const TidewireMessageHeader& header, const char16_t* name, const char16_t* sender,
                 const char16_t* payload);
    // The answer to a request, from the script or a responder.
    std::optional<Answer> AnswerFor(const Received& request);
    uint32_t Reply(const Received& request, const Answer& answer);
    bool Subscribe(const std::string& text, bool pattern, std::string& error);
    bool SubscribeNow(const std::string& text, bool pattern, std::string& error);
    bool FirstDelivery(uint64_t messageId);
    void Record(const Received& message);
    void TimerLoop();

    std::unique_ptr<tidewire::Bus> bus_;
    std::u16string sender_ = u"PeersSim";

    mutable std::mutex mutex_;
    std::map<std::string, ScriptedRule> scriptedNames_;
    std::vector<ScriptedRule> scriptedPatterns_;
    std::map<std::string, Responder> responders_;
    std::vector<PatternResponder> patternResponders_;
    std::vector<std::pair<std::string, bool>> subscriptions_;  // (name or pattern, is pattern)
    std::unordered_set<uint64_t> seen_;  // message ids of the recent deliveries
    std::deque<uint64_t> seenOrder_;

    std::mutex recordMutex_;
    std::FILE* record_ = nullptr;

    std::mutex timerMutex_;
    std::condition_variable timerWake_;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timed_;
    bool stopping_ = false;
    std::thread timer_;
};

}  // namespace sim::peers
