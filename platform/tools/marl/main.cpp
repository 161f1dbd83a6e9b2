// marl: shows and edits the service platform's data of the emulated machine (ZEL_MACHINE_ROOT)
// for scripts and the demo. Exit code 0 on success, 1 on a failure (with its reason on standard
// error), 2 on a usage error.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "CacheStore.h"
#include "DataFiles.h"
#include "Json.h"
#include "Outbox.h"
#include "comserver/ServerRegistration.h"
#include "zeltool/CodeText.h"
#include "zeltool/Conventions.h"
#include "zeltool/MachineRootCheck.h"

namespace {

// The text for usage errors and for --help, handed to zeltool through kTool.
constexpr char kUsage[] =
    "usage:\n"
    "  marl policy set <app-id> <file>      store the application's policy (a JSON object)\n"
    "  marl policy show <app-id>            print the stored policy\n"
    "  marl policy get <app-id> <path>      print the item at a dotted path (\"a.b.c\")\n"
    "  marl policy list                     print the ids that have a policy (policies are\n"
    "                                       kept under the messaging id)\n"
    "  marl context set <app-id> <json>     store the application's context (a JSON object)\n"
    "  marl context show <app-id>           print the stored context\n"
    "  marl appinfo set <device-id> [<service-name>=<primary-url> ...]\n"
    "  marl appinfo show\n"
    "  marl tokens set <file>               store the token table (readable only by its owner)\n"
    "  marl cache get <app-id> <key>        print a local-cache item\n"
    "  marl cache set <app-id> <key> <data> store a local-cache item\n"
    "  marl cache list                      print every local-cache item\n"
    "  marl outbox [clear]                  print (or empty) the telemetry outbox\n"
    "  marl outbox --codes|--raw            the outbox with each code's text on a line below\n"
    "                                       (the default on a terminal), or as the file holds\n"
    "                                       it (the default in a pipe)\n"
    "  marl register|unregister <Marl.so>   run the server library's (un)registration\n"
    "  --help this text; --version the tool's version record\n"
    "The data live under $ZEL_MACHINE_ROOT/marl. A missing document or path is a failure.\n"
    "Exit code: 0 done, 1 failed (the reason on standard error), 2 usage.\n";

// The two outbox switches, declared to zeltool with the tool spec.
constexpr zeltool::OptionSpec kOptions[] = {{"--codes", false}, {"--raw", false}};

constexpr zeltool::ToolSpec kTool{.name = "marl", .usage = kUsage, .options = kOptions};

// Reports a failed status through zeltool::Fail, with the HRESULT turned into text by CodeText and
// appended to the status message. The return value is the exit code.
int Fail(const marl::Status& status) {
    return zeltool::Fail(kTool.name, status.message + "; HRESULT " +
                                         zeltool::CodeText(zeltool::CodeKind::HResult,
                                                           static_cast<uint32_t>(status.hr)));
}

int Fail(const std::string& message) {
    return zeltool::Fail(kTool.name, message);
}

int Usage(const std::string& reason) {
    return zeltool::UsageError(kTool, reason);
}

// Used in failure messages. Any kind other than Policy is named "application context".
const char* DocumentName(marl::AppDocument kind) {
    return kind == marl::AppDocument::Policy ? "policy" : "application context";
}

// Reads the whole file in binary mode into text. Only a file that cannot be opened is reported, as
// an E_FAIL status naming the path.
bool ReadInput(const std::string& path, std::string& text, marl::Status& status) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        status = marl::Status::Fail(E_FAIL, "Cannot read " + path);
        return false;
    }
    std::ostringstream content;
    content << in.rdbuf();
    text = content.str();
    return true;
}

// On failure it reports the status. On success it prints the text with a line end if there is one,
// and returns 0 even when there is none.
int Print(const marl::Status& status, const std::optional<std::string>& text) {
    if (!status.ok()) {
        return Fail(status);
    }
    if (text) {
        std::cout << *text << "\n";
    }
    return 0;
}

int Done(const marl::Status& status) {
    return status.ok() ? 0 : Fail(status);
}

// The stored document, or a failure naming what is missing.
int ReadDocument(marl::AppDocument kind, const std::string& appId, std::string& text) {
    // Both a read error and an absent document fail. Only an absent policy gets the hint about the
    // messaging id and marl policy list.
    std::optional<std::string> stored;
    if (const marl::Status status = marl::ReadAppDocument(kind, appId, stored); !status.ok()) {
        return Fail(status);
    }
    if (!stored) {
        std::string message = std::string("no ") + DocumentName(kind) + " is stored for " + appId;
        if (kind == marl::AppDocument::Policy) {
            message += " (policies are kept under the messaging id; marl policy list names them)";
        }
        return Fail(message);
    }
    text = std::move(*stored);
    return 0;
}

// The ids are printed before the status is checked, so whatever ListAppDocuments returned is shown
// even when it then reports a failure.
int List(marl::AppDocument kind) {
    std::vector<std::string> ids;
    const marl::Status status = marl::ListAppDocuments(kind, ids);
    for (const auto& id : ids) {
        std::cout << id << "\n";
    }
    return Done(status);
}

// What is wrong with a policy or context command line (empty when its verb takes its
// arguments): the verb's missing arguments by name, or that it takes no more.
std::string DocumentProblem(marl::AppDocument kind, const std::vector<std::string>& args) {
    const bool policy = kind == marl::AppDocument::Policy;
    const std::string noun = policy ? "policy" : "context";
    // An empty verb stands for a command line with only the noun, for example "marl policy".
    const std::string verb = args.size() > 1 ? args[1] : "";
    struct VerbArguments {
        const char* verb;
        std::vector<const char*> names;
        bool policyOnly;
    };
    // Each verb with the names of its arguments. get and list are marked policyOnly, so "context
    // get" falls through the loop and is reported as a verb context does not have.
    const VerbArguments verbs[] = {
        {"set", {"<app-id>", policy ? "<file>" : "<json>"}, false},
        {"show", {"<app-id>"}, false},
        {"get", {"<app-id>", "<path>"}, true},
        {"list", {}, true},
    };
    if (verb.empty()) {
        return noun + " needs a verb (" + (policy ? "set, show, get or list" : "set or show") + ")";
    }
    for (const VerbArguments& entry : verbs) {
        if (verb != entry.verb || (entry.policyOnly && !policy)) {
            continue;
        }
        // A verb is present here, so args.size() is at least 2 and the subtraction cannot wrap.
        const size_t have = args.size() - 2;  // after the noun and the verb
        if (have == entry.names.size()) {
            return {};
        }
        std::string names;
        for (const char* name : entry.names) {
            names += std::string(" ") + name;
        }
        // Example: "policy get A" has 1 of 2 arguments and gives "policy get is missing <path>
        // (policy get <app-id> <path>)".
        if (have < entry.names.size()) {
            std::string missing;
            for (size_t i = have; i < entry.names.size(); ++i) {
                missing += std::string(missing.empty() ? "" : " ") + entry.names[i];
            }
            return noun + " " + verb + " is missing " + missing + " (" + noun + " " + verb + names +
                   ")";
        }
        // Example: "policy list x" gives "policy list takes no arguments, not more".
        return noun + " " + verb + " takes" + (names.empty() ? " no arguments" : names) +
               ", not more";
    }
    return noun + " has no verb " + zeltool::Shortened(verb);
}

// Runs a policy or context command line that DocumentProblem passed (Run checks it before the
// machine is looked at).
int Document(marl::AppDocument kind, const std::vector<std::string>& args) {
    const bool policy = kind == marl::AppDocument::Policy;
    // DocumentProblem has already matched the verb and its exact argument count, so args[2] and
    // args[3] are indexed without checks.
    const std::string& verb = args[1];
    if (verb == "set") {
        // For context, args[3] is the JSON text itself. For policy it is a file path, and
        // ReadInput replaces it with the file's content.
        std::string content = args[3];
        marl::Status status;
        if (policy && !ReadInput(args[3], content, status)) {
            return Fail(status);
        }
        return Done(marl::WriteAppDocument(kind, args[2], content));
    }
    if (verb == "show") {
        std::string text;
        const int read = ReadDocument(kind, args[2], text);
        if (read == 0) {
            std::cout << text << "\n";
        }
        // A non-zero result has already been reported by ReadDocument.
        return read;
    }
    if (verb == "get") {
        std::string text;
        if (const int read = ReadDocument(kind, args[2], text); read != 0) {
            return read;
        }
        rapidjson::Document document;
        // Reached only for policies, because get is policyOnly, which is why the text is labelled
        // "stored policy".
        if (const marl::Status status = marl::ParseJson(text, "stored policy", document);
            !status.ok()) {
            return Fail(status);
        }
        const std::optional<std::string> item = marl::FindDottedPath(document, args[3]);
        if (!item) {
            return Fail("the policy of " + args[2] + " has nothing at " + args[3]);
        }
        std::cout << *item << "\n";
        return 0;
    }
    // Only policy list is left here, because context takes only set and show.
    return List(kind);  // list, the one verb left
}

// CommandProblem admits either "show" with nothing after it, or "set" with a device id and entries
// that each have '=' past their first character. So args[2] exists and every find below succeeds.
int AppInfo(const std::vector<std::string>& args) {
    if (args.size() == 2 && args[1] == "show") {
        std::optional<std::string> text;
        return Print(marl::ReadAppInfo(text), text);
    }
    rapidjson::Document info(rapidjson::kObjectType);
    auto& alloc = info.GetAllocator();
    info.AddMember("deviceid", rapidjson::Value(args[2].c_str(), alloc), alloc);
    rapidjson::Value urls(rapidjson::kArrayType);
    for (size_t i = 3; i < args.size(); ++i) {
        const size_t equals = args[i].find('=');
        rapidjson::Value entry(rapidjson::kObjectType);
        entry.AddMember("service_name", rapidjson::Value(args[i].substr(0, equals).c_str(), alloc),
                        alloc);
        entry.AddMember("primary_url", rapidjson::Value(args[i].substr(equals + 1).c_str(), alloc),
                        alloc);
        urls.PushBack(entry, alloc);
    }
    info.AddMember("urls", urls, alloc);
    return Done(marl::WriteAppInfo(marl::WriteCompact(info)));
}

int Tokens(const std::vector<std::string>& args) {
    std::string content;
    marl::Status status;
    if (!ReadInput(args[2], content, status)) {
        return Fail(status);
    }
    return Done(marl::WriteTokenTable(content));
}

int Cache(const std::vector<std::string>& args) {
    if (args.size() == 4 && args[1] == "get") {
        std::optional<std::string> data;
        marl::Status status = marl::CacheGet(args[2], args[3], data);
        // An item that is absent is a failure too, not an empty line.
        if (status.ok() && !data) {
            status = marl::Status::Fail(E_FAIL,
                                        "No data is stored for " + args[2] + " under " + args[3]);
        }
        return Print(status, data);
    }
    if (args.size() == 5 && args[1] == "set") {
        return Done(marl::CacheSet(args[2], args[3], args[4]));
    }
    // CommandProblem admits only "cache list" besides get and set, so nothing else reaches this
    // point.
    std::vector<marl::CacheEntry> entries;  // list, the one command left
    const marl::Status status = marl::CacheList(entries);
    for (const auto& entry : entries) {
        std::cout << entry.appId << "\t" << entry.serviceKey << "\t" << entry.data << "\n";
    }
    return Done(status);
}

int Outbox(const std::vector<std::string>& args) {
    if (args.size() == 2 && args[1] == "clear") {
        return Done(marl::ClearOutbox());
    }
    bool annotate = false;
    // When no switch was given, an empty string is passed, and zeltool::CodesOption chooses
    // between annotated and raw text.
    zeltool::CodesOption(args.size() == 2 ? args[1] : "", &annotate);
    std::string text;
    const marl::Status status = marl::ReadOutbox(text);
    // The text is printed before the status is checked. The dropped-events note appears only when
    // both the read and the count succeed.
    std::cout << (annotate ? zeltool::WithCodeTexts(text) : text);
    uint64_t dropped = 0;
    if (status.ok() && marl::OutboxDropped(dropped).ok() && dropped > 0) {
        std::cerr << "marl: " << dropped << " event(s) dropped: the outbox was full\n";
    }
    return Done(status);
}

// Runs the server library's DllRegisterServer or DllUnregisterServer after the trust check, as
// the regsvr tool does.
int Registration(const std::vector<std::string>& args) {
    // args[1] is the library path, guaranteed by CommandProblem. unregister is chosen by the area
    // name, because both areas share this handler.
    comserver::ServerRegistration request;
    request.path = args[1];
    request.unregister = args[0] == "unregister";
    const comserver::RegistrationResult result = comserver::RunServerRegistration(request);
    return SUCCEEDED(result.hr) ? 0 : Fail(marl::Status::Fail(result.hr, result.message));
}

// A command that only reads the machine (show, get, list, the outbox without clear): it makes
// nothing, so a folder that holds no machine is named as such.
bool OnlyReads(const std::vector<std::string>& args) {
    // The outbox reads unless its one argument is clear. The other areas read only with show, get
    // or list, so tokens and every set count as writes.
    if (args[0] == "outbox") {
        return args.size() == 1 || args[1] != "clear";
    }
    const bool reads =
        args.size() > 1 && (args[1] == "show" || args[1] == "get" || args[1] == "list");
    return reads && (args[0] == "policy" || args[0] == "context" || args[0] == "appinfo" ||
                     args[0] == "cache");
}

// What is wrong with the command line of an area other than policy and context (empty: nothing),
// named before the machine is looked at; the handlers take the shapes this lets through.
std::string CommandProblem(const std::vector<std::string>& args) {
    const std::string& area = args[0];
    const size_t count = args.size();
    const std::string verb = count > 1 ? args[1] : "";
    // Only "appinfo show" with nothing after it is a show. Anything else must be set with at least
    // a device id, and each further argument needs a non-empty name before '='. For example, "=x"
    // or "svc" is refused.
    if (area == "appinfo") {
        if (count == 2 && verb == "show") {
            return "";
        }
        if (count < 3 || verb != "set") {
            return "appinfo takes show, or set with a device id";
        }
        for (size_t i = 3; i < count; ++i) {
            const size_t equals = args[i].find('=');
            if (equals == std::string::npos || equals == 0) {
                return "not <service-name>=<primary-url>: " + zeltool::Shortened(args[i]);
            }
        }
    } else if (area == "tokens" && (count != 3 || verb != "set")) {
        return "tokens takes set and a file";
    } else if (area == "cache" && !(count == 4 && verb == "get") &&
               !(count == 5 && verb == "set") && !(count == 2 && verb == "list")) {
        return "cache takes get, set or list";
    } else if (area == "outbox" && !(count == 2 && verb == "clear")) {
        // More than one argument, or a switch CodesOption does not accept, is a usage error.
        bool annotate = false;
        if (count > 2 || !zeltool::CodesOption(verb, &annotate)) {
            return "outbox takes nothing, --codes, --raw or clear";
        }
    } else if ((area == "register" || area == "unregister") && count != 2) {
        return area + " takes the server library";
    }
    // Areas not named here, including unknown ones, pass. Run reports an unknown area after its
    // table lookup fails.
    return "";
}

int Run(int argc, char** argv) {
    // The program name is dropped, so args[0] is the area and args[1] the verb.
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        return Usage("no area given");
    }
    const std::string& area = args[0];
    using Handler = int (*)(const std::vector<std::string>&);
    // The lambdas capture nothing, so they convert to the plain function pointer type Handler.
    const struct {
        const char* area;
        Handler handler;
    } kAreas[] = {
        {"policy", [](const auto& a) { return Document(marl::AppDocument::Policy, a); }},
        {"context", [](const auto& a) { return Document(marl::AppDocument::Context, a); }},
        {"appinfo", &AppInfo},
        {"tokens", &Tokens},
        {"cache", &Cache},
        {"outbox", &Outbox},
        {"register", &Registration},
        {"unregister", &Registration},
    };
    // A command line that is wrong is named before the machine is looked at.
    if (area == "policy" || area == "context") {
        // Policy and context are checked by DocumentProblem, and every other area by
        // CommandProblem. Either way a usage error exits 2 before any machine check or data
        // access.
        const auto kind = area == "policy" ? marl::AppDocument::Policy : marl::AppDocument::Context;
        if (const std::string problem = DocumentProblem(kind, args); !problem.empty()) {
            return Usage(problem);
        }
    } else if (const std::string problem = CommandProblem(args); !problem.empty()) {
        return Usage(problem);
    }
    for (const auto& entry : kAreas) {
        if (area == entry.area) {
            // register and unregister work on a library file, so they skip the machine check.
            const bool machine = area != "register" && area != "unregister";
            // Read-only commands use CheckMachine and all others CheckMachineRoot, and a failed
            // check exits with zeltool::kExitFailure.
            if (machine && !(OnlyReads(args) ? zeltool::CheckMachine(kTool.name)
                                             : zeltool::CheckMachineRoot(kTool.name))) {
                return zeltool::kExitFailure;
            }
            return entry.handler(args);
        }
    }
    return Usage("unknown area " + zeltool::Shortened(area));
}

}  // namespace

int main(int argc, char** argv) {
    // zeltool::Main receives the tool spec and Run, and its result is the exit code.
    return zeltool::Main(kTool, argc, argv, Run);
}
