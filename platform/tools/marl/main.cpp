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

namespace {

constexpr char kUsage[] =
    "usage:\n"
    "  marl policy set <app-id> <file>      store the application's policy (a JSON object)\n"
    "  marl policy show <app-id>            print the stored policy\n"
    "  marl policy get <app-id> <path>      print the item at a dotted path\n"
    "  marl context set <app-id> <json>     store the application's context (a JSON object)\n"
    "  marl context show <app-id>           print the stored context\n"
    "  marl appinfo set <device-id> [<service-name>=<primary-url> ...]\n"
    "  marl appinfo show\n"
    "  marl tokens set <file>               store the token table (readable only by its owner)\n"
    "  marl cache get <app-id> <key>        print a local-cache item\n"
    "  marl cache set <app-id> <key> <data> store a local-cache item\n"
    "  marl cache list                      print every local-cache item\n"
    "  marl outbox [clear]                  print (or empty) the telemetry outbox\n"
    "  marl register|unregister <Marl.so>   run the server library's (un)registration\n";

int Fail(const marl::Status& status) {
    std::cerr << "marl: " << status.message << "\n";
    return 1;
}

int Usage() {
    std::cerr << kUsage;
    return 2;
}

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

int Document(marl::AppDocument kind, const std::vector<std::string>& args) {
    std::optional<std::string> text;
    if (args.size() == 4 && args[1] == "set") {
        std::string content = args[3];
        marl::Status status;
        if (kind == marl::AppDocument::Policy && !ReadInput(args[3], content, status)) {
            return Fail(status);
        }
        return Done(marl::WriteAppDocument(kind, args[2], content));
    }
    if (args.size() == 3 && args[1] == "show") {
        return Print(marl::ReadAppDocument(kind, args[2], text), text);
    }
    if (args.size() == 4 && args[1] == "get" && kind == marl::AppDocument::Policy) {
        marl::Status status = marl::ReadAppDocument(kind, args[2], text);
        rapidjson::Document document;
        if (status.ok() && text) {
            status = marl::ParseJson(*text, "stored policy", document);
        }
        if (!status.ok()) {
            return Fail(status);
        }
        std::cout << (text ? marl::LookupDottedPath(document, args[3]) : std::string()) << "\n";
        return 0;
    }
    return Usage();
}

int AppInfo(const std::vector<std::string>& args) {
    if (args.size() == 2 && args[1] == "show") {
        std::optional<std::string> text;
        return Print(marl::ReadAppInfo(text), text);
    }
    if (args.size() < 3 || args[1] != "set") {
        return Usage();
    }
    rapidjson::Document info(rapidjson::kObjectType);
    auto& alloc = info.GetAllocator();
    info.AddMember("deviceid", rapidjson::Value(args[2].c_str(), alloc), alloc);
    rapidjson::Value urls(rapidjson::kArrayType);
    for (size_t i = 3; i < args.size(); ++i) {
        const size_t equals = args[i].find('=');
        if (equals == std::string::npos || equals == 0) {
            return Usage();
        }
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
    if (args.size() != 3 || args[1] != "set") {
        return Usage();
    }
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
        if (status.ok() && !data) {
            status = marl::Status::Fail(E_FAIL,
                                        "No data is stored for " + args[2] + " under " + args[3]);
        }
        return Print(status, data);
    }
    if (args.size() == 5 && args[1] == "set") {
        return Done(marl::CacheSet(args[2], args[3], args[4]));
    }
    if (args.size() == 2 && args[1] == "list") {
        std::vector<marl::CacheEntry> entries;
        const marl::Status status = marl::CacheList(entries);
        for (const auto& entry : entries) {
            std::cout << entry.appId << "\t" << entry.serviceKey << "\t" << entry.data << "\n";
        }
        return Done(status);
    }
    return Usage();
}

int Outbox(const std::vector<std::string>& args) {
    if (args.size() == 2 && args[1] == "clear") {
        return Done(marl::ClearOutbox());
    }
    if (args.size() != 1) {
        return Usage();
    }
    std::string text;
    const marl::Status status = marl::ReadOutbox(text);
    std::cout << text;
    uint64_t dropped = 0;
    if (status.ok() && marl::OutboxDropped(dropped).ok() && dropped > 0) {
        std::cerr << "marl: " << dropped << " event(s) dropped: the outbox was full\n";
    }
    return Done(status);
}

// Runs the server library's DllRegisterServer or DllUnregisterServer after the trust check, as
// the regsvr tool does.
int Registration(const std::vector<std::string>& args) {
    if (args.size() != 2) {
        return Usage();
    }
    comserver::ServerRegistration request;
    request.path = args[1];
    request.unregister = args[0] == "unregister";
    const comserver::RegistrationResult result = comserver::RunServerRegistration(request);
    return SUCCEEDED(result.hr) ? 0 : Fail(marl::Status::Fail(result.hr, result.message));
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        return Usage();
    }
    try {
        const std::string& area = args[0];
        if (area == "policy") {
            return Document(marl::AppDocument::Policy, args);
        }
        if (area == "context") {
            return Document(marl::AppDocument::Context, args);
        }
        if (area == "appinfo") {
            return AppInfo(args);
        }
        if (area == "tokens") {
            return Tokens(args);
        }
        if (area == "cache") {
            return Cache(args);
        }
        if (area == "outbox") {
            return Outbox(args);
        }
        if (area == "register" || area == "unregister") {
            return Registration(args);
        }
    } catch (const std::exception& e) {
        std::cerr << "marl: " << e.what() << "\n";
        return 1;
    }
    return Usage();
}
