// analytics: the analytics outbox of the emulated machine (ZEL_MACHINE_ROOT) for scripts, the
// demo and tests. Exit code 0 on success, 1 on a failure (with its reason on standard error),
// 2 on a usage error.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "AnalyticsOutbox.h"
#include "comserver/ServerRegistration.h"
#include "zeltool/CodeText.h"
#include "zeltool/Conventions.h"
#include "zeltool/MachineRootCheck.h"

namespace {

constexpr char kUsage[] =
    "usage:\n"
    "  analytics outbox [clear]                         print (or empty) the analytics outbox\n"
    "  analytics outbox --codes|--raw                   the outbox with each code's text on a\n"
    "                                                   line below (the default on a terminal),\n"
    "                                                   or as the file holds it (in a pipe)\n"
    "  analytics register|unregister <AnalyticsServer.so>  run the server's (un)registration\n"
    "  --help this text; --version the tool's version record\n"
    "The outbox lives under $ZEL_MACHINE_ROOT.\n"
    "Exit code: 0 done, 1 failed (the reason on standard error), 2 usage.\n";

constexpr zeltool::OptionSpec kOptions[] = {{"--codes", false}, {"--raw", false}};

constexpr zeltool::ToolSpec kTool{.name = "analytics", .usage = kUsage, .options = kOptions};

int Fail(const std::string& message) {
    return zeltool::Fail(kTool.name, message);
}

int Outbox(const std::vector<std::string>& args) {
    bool annotate = false;
    const bool clear = args.size() == 2 && args[1] == "clear";
    if (args.size() > 2 ||
        (!clear && !zeltool::CodesOption(args.size() == 2 ? args[1] : "", &annotate))) {
        return zeltool::UsageError(kTool, "outbox takes nothing, --codes, --raw or clear");
    }
    // Reading the outbox makes nothing: a folder that holds no machine is named as such.
    if (!(clear ? zeltool::CheckMachineRoot(kTool.name) : zeltool::CheckMachine(kTool.name))) {
        return zeltool::kExitFailure;
    }
    std::string error;
    if (clear) {
        return SUCCEEDED(analytics::ClearOutbox(&error)) ? 0 : Fail(error);
    }
    std::string text;
    if (FAILED(analytics::ReadOutbox(text, &error))) {
        return Fail(error);
    }
    std::cout << (annotate ? zeltool::WithCodeTexts(text) : text);
    return 0;
}

// Runs the server library's DllRegisterServer or DllUnregisterServer after the trust check, as
// the regsvr tool does.
int Registration(const std::vector<std::string>& args) {
    if (args.size() != 2) {
        return zeltool::UsageError(kTool, args[0] + " takes the server library");
    }
    comserver::ServerRegistration request;
    request.path = args[1];
    request.unregister = args[0] == "unregister";
    const comserver::RegistrationResult result = comserver::RunServerRegistration(request);
    if (SUCCEEDED(result.hr)) {
        return 0;
    }
    return Fail(result.message + "; HRESULT " +
                zeltool::CodeText(zeltool::CodeKind::HResult, static_cast<uint32_t>(result.hr)));
}

int Run(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        return zeltool::UsageError(kTool, "no verb given");
    }
    if (args[0] == "outbox") {
        return Outbox(args);
    }
    if (args[0] == "register" || args[0] == "unregister") {
        return Registration(args);
    }
    return zeltool::UsageError(kTool, "unknown verb " + zeltool::Shortened(args[0]));
}

}  // namespace

int main(int argc, char** argv) {
    return zeltool::Main(kTool, argc, argv, Run);
}
