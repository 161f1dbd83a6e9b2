// Line control of a simulated peer: the test writes one command per line on the peer's standard
// input and reads one reply line per command ("ok ..." or "error ..."); the end of the input
// tells the peer to quit. Simulators add commands of their own to the peer's common ones.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <string>

namespace sim::peers {

class BusPeer;

class LineControl {
public:
    // Runs a command with the rest of its line (after the command word and one space); returns
    // the reply line.
    using Command = std::function<std::string(const std::string& arguments)>;

    void Add(const std::string& word, Command command);
    // The reply line to one command line ("error unknown command ..." for an unknown word).
    std::string Run(const std::string& line) const;
    // Runs every line of `in` and writes each reply line to `out`, until the end of the input.
    void Serve(std::istream& in, std::ostream& out) const;

private:
    std::map<std::string, Command> commands_;
};

// The commands every peer takes:
//   publish NAME [PAYLOAD]   publishes an ordinary message (the payload is the rest of the line)
//   answer RULE              a scripted answer: one answer rule as JSON (see Answer.h)
//   unanswer REQUEST         drops the scripted answer for the name or pattern (a simulated
//                            component answers again)
//   watch NAME               records messages of the name
//   watch-pattern PATTERN    records messages whose whole name matches the pattern
//   ping                     "ok" (a test knows every earlier command has been carried out)
void AddPeerCommands(LineControl& control, BusPeer& peer);

// "ok" or "error <text>", the replies commands give.
std::string Done(bool ok, const std::string& error);

}  // namespace sim::peers
