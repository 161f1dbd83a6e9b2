/*
 * Turns each input line into one reply line by looking up the command's first word among the
 * handlers added with Add. AddPeerCommands registers the common commands; each one holds a
 * reference to the BusPeer, which must therefore outlive the control.
 */
#include "peers/core/LineControl.h"

#include <istream>
#include <ostream>

#include "peers/core/Answer.h"
#include "peers/core/BusPeer.h"

namespace sim::peers {

std::string Done(bool ok, const std::string& error) {
    return ok ? "ok" : "error " + error;
}

void LineControl::Add(const std::string& word, Command command) {
    commands_[word] = std::move(command);
}

std::string LineControl::Run(const std::string& line) const {
    // Splits at the first space only: "publish a.b x y" runs publish with the arguments "a.b x y".
    // A line without a space gets empty arguments.
    const auto space = line.find(' ');
    const std::string word = line.substr(0, space);
    const std::string arguments =
        space == std::string::npos ? std::string() : line.substr(space + 1);
    const auto command = commands_.find(word);
    if (command == commands_.end()) {
        return "error unknown command " + word;
    }
    try {
        return command->second(arguments);
    } catch (const std::exception& e) {
        return std::string("error ") + e.what();
    }
}

void LineControl::Serve(std::istream& in, std::ostream& out) const {
    std::string line;
    while (std::getline(in, line)) {
        // Drops a trailing carriage return so that CRLF input works. Blank lines get no reply,
        // which keeps exactly one reply per command.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty()) {
            continue;
        }
        // std::endl flushes, so the test can read each reply before it writes the next command.
        out << Run(line) << std::endl;
    }
}

void AddPeerCommands(LineControl& control, BusPeer& peer) {
    control.Add("publish", [&peer](const std::string& arguments) {
        const auto space = arguments.find(' ');
        const std::string name = arguments.substr(0, space);
        const std::string payload =
            space == std::string::npos ? std::string() : arguments.substr(space + 1);
        if (name.empty()) {
            return std::string("error publish needs a name");
        }
        const uint32_t status = peer.Publish(name, payload);
        return status == TIDEWIRE_STATUS_SUCCESS
                   ? std::string("ok")
                   : "error publish failed: " + std::to_string(status);
    });
    control.Add("answer", [&peer](const std::string& arguments) {
        std::string error;
        auto rule = ParseAnswerRule(arguments, error);
        // Done is called after the &&, so error already holds the reason from ParseAnswerRule or
        // Script.
        return Done(rule && peer.Script(std::move(*rule), error), error);
    });
    control.Add("unanswer", [&peer](const std::string& request) {
        return Done(peer.Unscript(request), "no scripted answer for " + request);
    });
    control.Add("watch", [&peer](const std::string& arguments) {
        std::string error;
        // An empty argument skips Watch and leaves error empty, so the usage text becomes the
        // reply. A failing Watch gives its own reason instead.
        return Done(!arguments.empty() && peer.Watch(arguments, error),
                    error.empty() ? "watch needs a name" : error);
    });
    control.Add("watch-pattern", [&peer](const std::string& arguments) {
        std::string error;
        return Done(!arguments.empty() && peer.WatchPattern(arguments, error),
                    error.empty() ? "watch-pattern needs a pattern" : error);
    });
    control.Add("ping", [](const std::string&) { return std::string("ok"); });
}

}  // namespace sim::peers
