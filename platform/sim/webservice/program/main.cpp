// zel-webservice-sim: the simulated message web service as a program.
//
//   zel-webservice-sim serve --cert FILE --key FILE --scenario FILE [--record FILE]
//                            [--address 127.0.0.1] [--port N]
//       Serves until SIGTERM or SIGINT. Prints the port it listens on (useful with --port 0,
//       the default) as one line on standard output once it accepts connections.
//   zel-webservice-sim make-pki FOLDER HOST...
//       Makes a CA and a server certificate for the hosts (ca.pem, server.pem, server-key.pem).
//   zel-webservice-sim show-requests FILE [HEADER...]
//       Prints the requests of a --record file: method, path and the decoded parameters, and
//       for each named header whether it came (its value is not shown: it may be a secret).
#include <signal.h>
#include <strings.h>

#include <rapidjson/document.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "webservice/simulator/TestPki.h"
#include "webservice/simulator/WebServiceSimulator.h"
#include "zeltool/Conventions.h"

namespace {

// Usage text handed to the tool conventions through kTool; Usage() below passes the reason and
// this text on to zeltool::UsageError.
constexpr char kUsage[] =
    "usage: zel-webservice-sim serve --cert FILE --key FILE --scenario FILE [--record FILE]\n"
    "                                [--address ADDR] [--port N]\n"
    "       zel-webservice-sim make-pki FOLDER HOST...\n"
    "       zel-webservice-sim show-requests FILE [HEADER...]\n"
    "  serve          serves the scenario over HTTPS until SIGTERM or SIGINT; prints the port\n"
    "                 once it accepts connections (--port 0, the default, takes a free one);\n"
    "                 --record appends every request to FILE as a JSON line\n"
    "  make-pki       makes a CA and a server certificate for the hosts (ca.pem, server.pem,\n"
    "                 server-key.pem)\n"
    "  show-requests  prints the requests of a --record file, and whether each named header\n"
    "                 came (never its value)\n"
    "  --help this text; --version the program's version record\n"
    "Exit code: 0 done, 1 failed (the reason on standard error), 2 usage.\n";

// Every option listed takes a value, which is why Serve walks the arguments two at a time and
// reads argv[i + 1] as the value.
constexpr zeltool::OptionSpec kOptions[] = {
    {.name = "--cert", .takesValue = true},     {.name = "--key", .takesValue = true},
    {.name = "--scenario", .takesValue = true}, {.name = "--record", .takesValue = true},
    {.name = "--address", .takesValue = true},  {.name = "--port", .takesValue = true},
};

constexpr zeltool::ToolSpec kTool{
    .name = "zel-webservice-sim", .usage = kUsage, .options = kOptions};

int Usage(const std::string& reason) {
    return zeltool::UsageError(kTool, reason);
}

int Serve(int argc, char** argv) {
    // The defaults go in before parsing, so a given option overwrites its default; a repeated
    // option keeps its last value.
    std::map<std::string, std::string> options{{"--address", "127.0.0.1"}, {"--port", "0"}};
    for (int i = 2; i < argc; i += 2) {
        // A word without "--" at an option position is rejected, so "serve scenario.json" is a
        // usage error rather than a silently ignored argument.
        if (std::strncmp(argv[i], "--", 2) != 0) {
            return Usage(std::string("serve takes options only, not ") +
                         zeltool::Shortened(argv[i]));
        }
        options[argv[i]] = argv[i + 1];  // the conventions saw each option's value
    }
    // The required options are checked only after the loop, so they may come in any order.
    for (const char* required : {"--cert", "--key", "--scenario"}) {
        if (options.count(required) == 0) {
            return Usage(std::string("serve needs ") + required);
        }
    }
    // Port 0 is allowed: the simulator's Start then binds any free port and returns the one it
    // took.
    const auto port = zeltool::WholeNumber(options["--port"], 0, 65535);
    if (!port) {
        return Usage("not a port from 0 to 65535: " + zeltool::Shortened(options["--port"]));
    }
    std::string error;
    // The scenario is loaded before the server exists, so a bad scenario exits with 1 and the
    // parse error, and nothing is listening.
    auto scenario = sim::webservice::LoadScenario(options["--scenario"], error);
    if (!scenario) {
        std::cerr << "zel-webservice-sim: " << error << "\n";
        return 1;
    }

    // Signals are taken by sigwait below, so every thread started from here leaves them alone.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    sim::webservice::WebServiceSimulator server(options["--cert"], options["--key"],
                                                std::move(*scenario));
    // The record file is set before Start, so the very first request is already appended to it.
    if (options.count("--record") != 0) {
        server.SetRecordFile(options["--record"]);
    }
    // Start returns the bound port, or a negative value when the certificate pair is unusable or
    // the bind fails.
    const int bound = server.Start(options["--address"], static_cast<int>(*port));
    if (bound < 0) {
        std::cerr << "zel-webservice-sim: cannot listen on " << options["--address"] << ":" << *port
                  << "\n";
        return 1;
    }
    // std::endl flushes, so a parent reading standard output gets the port line as soon as
    // connections are accepted.
    std::cout << bound << std::endl;
    int received = 0;
    // Blocks until SIGTERM or SIGINT; which signal came is not used, and both lead to the same
    // Stop and exit code 0.
    sigwait(&signals, &received);
    server.Stop();
    return 0;
}

int MakePki(int argc, char** argv) {
    if (argc < 4) {
        return Usage("make-pki takes a folder and at least one host");
    }
    // The hosts are every argument after the folder; the argc check above guarantees at least one,
    // so the default "localhost" in MakeTestPki never applies here.
    const std::vector<std::string> hosts(argv + 3, argv + argc);
    if (!sim::webservice::MakeTestPki(argv[2], hosts)) {
        std::cerr << "zel-webservice-sim: cannot make certificates in " << argv[2] << "\n";
        return 1;
    }
    return 0;
}

int ShowRequests(int argc, char** argv) {
    if (argc < 3) {
        return Usage("show-requests takes a record file");
    }
    std::ifstream in(argv[2]);
    if (!in) {
        std::cerr << "zel-webservice-sim: cannot read " << argv[2] << "\n";
        return 1;
    }
    // Collects the [name, value] string pairs of a record member; malformed entries are skipped,
    // and a missing or non-array member gives an empty list.
    const auto pairs = [](const rapidjson::Value& record, const char* name) {
        std::vector<std::pair<std::string, std::string>> out;
        const auto member = record.FindMember(name);
        if (member != record.MemberEnd() && member->value.IsArray()) {
            for (const auto& pair : member->value.GetArray()) {
                if (pair.IsArray() && pair.Size() == 2 && pair[0].IsString() &&
                    pair[1].IsString()) {
                    out.emplace_back(pair[0].GetString(), pair[1].GetString());
                }
            }
        }
        return out;
    };
    std::string line;
    while (std::getline(in, line)) {
        rapidjson::Document record;
        // Any line that is not a JSON object with "method" and "path" ends the run with 1;
        // requests on earlier lines have already been printed.
        if (record.Parse(line.c_str()).HasParseError() || !record.IsObject() ||
            !record.HasMember("method") || !record.HasMember("path")) {
            std::cerr << "zel-webservice-sim: not a request record: " << line << "\n";
            return 1;
        }
        std::cout << record["method"].GetString() << " " << record["path"].GetString() << "\n";
        for (const auto& [name, value] : pairs(record, "query")) {
            std::cout << "  " << name << " = " << value << "\n";
        }
        // Header values in a record are always "sent", so only each header's presence is checked,
        // never its value.
        const auto headers = pairs(record, "headers");
        for (int i = 3; i < argc; ++i) {
            bool found = false;
            for (const auto& header : headers) {
                // Matched without regard to case, so asking for "authorization" finds a recorded
                // "Authorization".
                found = found || strcasecmp(header.first.c_str(), argv[i]) == 0;
            }
            std::cout << "  header " << argv[i] << ": " << (found ? "sent" : "missing") << "\n";
        }
    }
    return 0;
}

int Run(int argc, char** argv) {
    // No verb at all becomes the empty string, which selects the "no verb given" usage error
    // below.
    const std::string verb = argc >= 2 ? argv[1] : "";
    if (verb == "serve") {
        return Serve(argc, argv);
    }
    if (verb == "make-pki") {
        return MakePki(argc, argv);
    }
    if (verb == "show-requests") {
        return ShowRequests(argc, argv);
    }
    return Usage(verb.empty() ? "no verb given" : "unknown verb " + zeltool::Shortened(verb));
}

}  // namespace

int main(int argc, char** argv) {
    return zeltool::Main(kTool, argc, argv, Run);
}
