// regsvr: runs an in-process COM server library's DllRegisterServer, DllUnregisterServer or
// DllInstall after the library passed the trust check COM activation makes.
// Exit code 0 on success, 1 on a failure (with its reason on standard error), 2 on a usage
// error.
//
// Differences from Windows: no dialogs; /s silences only the success line, a failure is always
// written to standard error (scripts need its reason).
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "RegsvrOptions.h"

namespace {

constexpr char kUsage[] =
    "usage: regsvr [/u] [/s] [/n] [/i[:text]] <library>\n"
    "  /u         unregister (DllUnregisterServer)\n"
    "  /s         print nothing on success\n"
    "  /i[:text]  call DllInstall as well, passing the text\n"
    "  /n         do not call DllRegisterServer or DllUnregisterServer (with /i)\n";

int Run(const std::vector<std::string>& args) {
    const auto options = regsvr::ParseOptions(args);
    if (!options) {
        std::cerr << kUsage;
        return 2;
    }
    const comserver::RegistrationResult result =
        comserver::RunServerRegistration(options->registration);
    if (FAILED(result.hr)) {
        std::cerr << "regsvr: " << result.message << "\n";
        return 1;
    }
    if (!options->silent) {
        std::cout << (options->registration.unregister ? "Unregistered " : "Registered ")
                  << options->registration.path << "\n";
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        std::cerr << "regsvr: " << e.what() << "\n";
    } catch (...) {
        std::cerr << "regsvr: unexpected failure\n";
    }
    return 1;
}
