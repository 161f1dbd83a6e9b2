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
#include "zeltool/CodeText.h"
#include "zeltool/Conventions.h"
#include "zeltool/MachineRootCheck.h"

namespace {

constexpr char kUsage[] =
    "usage: regsvr [/u] [/s] [/n] [/i[:text]] <library>\n"
    "  Runs the library's registration after the trust check COM activation makes.\n"
    "  /u         unregister (DllUnregisterServer)\n"
    "  /s         print nothing on success\n"
    "  /i[:text]  call DllInstall as well, passing the text\n"
    "  /n         do not call DllRegisterServer or DllUnregisterServer (with /i)\n"
    "  /?, --help this text; --version the tool's version record\n"
    "Exit code: 0 done, 1 failed (the reason on standard error), 2 usage.\n";

constexpr zeltool::ToolSpec kTool{
    .name = "regsvr", .usage = kUsage, .syntax = zeltool::Syntax::Windows};

int Run(int argc, char** argv) {
    std::string error;
    const auto options =
        regsvr::ParseOptions(std::vector<std::string>(argv + 1, argv + argc), &error);
    if (!options) {
        return zeltool::UsageError(kTool, error);
    }
    // Registration writes the machine's registry: the machine must be there.
    if (!zeltool::CheckMachineRoot(kTool.name)) {
        return zeltool::kExitFailure;
    }
    const comserver::RegistrationResult result =
        comserver::RunServerRegistration(options->registration);
    if (FAILED(result.hr)) {
        return zeltool::Fail(kTool.name, result.message + "; HRESULT " +
                                             zeltool::CodeText(zeltool::CodeKind::HResult,
                                                               static_cast<uint32_t>(result.hr)));
    }
    if (!options->silent) {
        std::cout << (options->registration.unregister ? "Unregistered " : "Registered ")
                  << options->registration.path << "\n";
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return zeltool::Main(kTool, argc, argv, Run);
}
