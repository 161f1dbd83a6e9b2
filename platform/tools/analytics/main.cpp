// analytics: the analytics outbox of the emulated machine (ZEL_MACHINE_ROOT) for scripts, the
// demo and tests. Exit code 0 on success, 1 on a failure (with its reason on standard error),
// 2 on a usage error.
#include <iostream>
#include <string>
#include <vector>

#include "AnalyticsOutbox.h"
#include "comserver/ServerRegistration.h"

namespace {

constexpr char kUsage[] =
    "usage:\n"
    "  analytics outbox [clear]                         print (or empty) the analytics outbox\n"
    "  analytics register|unregister <AnalyticsServer.so>  run the server's (un)registration\n";

int Usage() {
    std::cerr << kUsage;
    return 2;
}

int Fail(const std::string& message) {
    std::cerr << "analytics: " << message << "\n";
    return 1;
}

int Outbox(const std::vector<std::string>& args) {
    std::string error;
    if (args.size() == 2 && args[1] == "clear") {
        return SUCCEEDED(analytics::ClearOutbox(&error)) ? 0 : Fail(error);
    }
    if (args.size() != 1) {
        return Usage();
    }
    std::string text;
    if (FAILED(analytics::ReadOutbox(text, &error))) {
        return Fail(error);
    }
    std::cout << text;
    return 0;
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
    return SUCCEEDED(result.hr) ? 0 : Fail(result.message);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        return Usage();
    }
    if (args[0] == "outbox") {
        return Outbox(args);
    }
    if (args[0] == "register" || args[0] == "unregister") {
        return Registration(args);
    }
    return Usage();
}
