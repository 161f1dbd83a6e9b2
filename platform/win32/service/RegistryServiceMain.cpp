// registry-service: serves the registry of the machine named by ZEL_MACHINE_ROOT to the
// machine's other users (see registry/Service.h). start-registry runs it.
//
//   registry-service [--pid-file PATH]
//
// Once it listens it writes its pid to PATH (start-registry waits for that file); it serves
// until SIGTERM or SIGINT. Exit 0 after a clean stop, 1 when it cannot serve, 2 for bad usage.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "registry/Service.h"
#include "zeltool/CodeText.h"
#include "zeltool/Conventions.h"
#include "zeltool/MachineRootCheck.h"
#include "zeltool/ProgramFiles.h"

namespace {

constexpr char kUsage[] =
    "usage: registry-service [--pid-file PATH]\n"
    "  Serves the registry of the machine named by ZEL_MACHINE_ROOT to the machine's other\n"
    "  users (start-registry runs it). Once it listens it writes its pid to PATH; it serves\n"
    "  until SIGTERM or SIGINT.\n"
    "  --help this text; --version the program's version record\n"
    "Exit code: 0 after a clean stop, 1 when it cannot serve (the reason on standard error),\n"
    "2 usage.\n";

constexpr zeltool::OptionSpec kOptions[] = {{.name = "--pid-file", .takesValue = true}};

constexpr zeltool::ToolSpec kTool{.name = "registry-service", .usage = kUsage, .options = kOptions};

int g_stopWrite = -1;

void OnStop(int) {
    const char byte = 1;
    (void)!::write(g_stopWrite, &byte, 1);
}

}  // namespace

int main(int argc, char** argv) {
    zeltool::SetProgramFileMask();
    if (auto exit = zeltool::HandleConventions(kTool, argc, argv)) {
        return *exit;
    }
    std::string pidFile;
    if (argc == 3 && std::strcmp(argv[1], "--pid-file") == 0) {
        pidFile = argv[2];
    } else if (argc != 1) {
        return zeltool::UsageError(kTool, std::string("registry-service does not take ") +
                                              zeltool::Shortened(argv[argc == 3 ? 1 : argc - 1]));
    }
    if (!zeltool::CheckMachineRoot(kTool.name)) {
        return zeltool::kExitFailure;
    }
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("registry-service: pipe");
        return 1;
    }
    g_stopWrite = stop[1];
    struct sigaction action {};
    action.sa_handler = OnStop;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    bool announced = pidFile.empty();
    const DWORD result = win32::registry::ServeRegistry(stop[0], [&] {
        announced = announced || zeltool::WritePidFile(pidFile);
        if (!announced) {
            std::perror("registry-service: pid file");
            OnStop(0);
        }
    });
    if (result != ERROR_SUCCESS) {
        const char* root = std::getenv("ZEL_MACHINE_ROOT");
        zeltool::Fail(kTool.name, std::string("cannot serve the registry of ") + root + ": error " +
                                      zeltool::CodeText(zeltool::CodeKind::Win32, result));
    }
    // Connections still served end with the process; SQLite keeps the database whole.
    std::fflush(nullptr);
    ::_exit(result == ERROR_SUCCESS && announced ? 0 : 1);
}
