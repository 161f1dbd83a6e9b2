// analytics: the analytics outbox of the emulated machine (ZEL_MACHINE_ROOT) for scripts, the
// demo and tests. Exit code 0 on success, 1 on a failure (with its reason on standard error),
// 2 on a usage error.
#include <dlfcn.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "AnalyticsOutbox.h"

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

std::string HResultText(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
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

// Loads the server library and runs its DllRegisterServer or DllUnregisterServer.
int Registration(const std::vector<std::string>& args) {
    if (args.size() != 2) {
        return Usage();
    }
    void* library = ::dlopen(args[1].c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        return Fail("Cannot load " + args[1] + ": " + ::dlerror());
    }
    const char* entry = args[0] == "register" ? "DllRegisterServer" : "DllUnregisterServer";
    using Entry = HRESULT (*)();
    auto call = reinterpret_cast<Entry>(::dlsym(library, entry));
    if (call == nullptr) {
        return Fail(args[1] + " exports no " + entry);
    }
    const HRESULT hr = call();
    return SUCCEEDED(hr) ? 0 : Fail(std::string(entry) + " failed with " + HResultText(hr));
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
