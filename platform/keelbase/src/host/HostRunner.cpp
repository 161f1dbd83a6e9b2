// The module host service's run loop (see KeelbaseHost.h): command line, process settings, end
// signals, bus watch and ready file; the modules are the host program's (HostedModules).
#include "KeelbaseHost.h"

#include <malloc.h>
#include <signal.h>

#include <cstdarg>
#include <cstdio>
#include <optional>
#include <string>

#include "core/Text.h"
#include "host/BusWatch.h"
#include "sqlite3.h"
#include "zelguard.h"
#include "zeltool/Conventions.h"
#include "zeltool/MachineRootCheck.h"
#include "zeltool/ProgramFiles.h"

namespace keelbase {

void HostSay(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::fputs("keelbase-host: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    va_end(args);
}

namespace {

struct Options {
    std::string config;
    std::string readyFile;
    HostParameters parameters;
};

constexpr char kUsage[] =
    "usage: keelbase-host --config FILE [--param KEY=VALUE]... [--ready-file FILE]\n"
    "  The platform's module host service (start-host runs it): runs the modules of the\n"
    "  application configuration FILE through the module manager until SIGTERM or SIGINT.\n"
    "  Module libraries are looked for in this program's folder, then in the platform's install\n"
    "  folder (HKLM\\SOFTWARE\\Quillon\\Keelbase, \"Install Dir\"). Once ready it writes its pid\n"
    "  to the ready file and says \"ready\" on standard error.\n"
    "  --help this text; --version the program's version record\n"
    "Exit code: 0 stopped, 1 failed or the bus went away (the reason on standard error), 2\n"
    "usage.\n";

constexpr zeltool::OptionSpec kOptionSpecs[] = {
    {.name = "--config", .takesValue = true},
    {.name = "--param", .takesValue = true},
    {.name = "--ready-file", .takesValue = true},
};

constexpr zeltool::ToolSpec kTool{
    .name = "keelbase-host", .usage = kUsage, .options = kOptionSpecs};

// The options, or nothing (reported) when they are not usable.
std::optional<Options> ReadOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!arg.starts_with("--")) {
            zeltool::UsageError(kTool, "options only, not " + zeltool::Shortened(arg));
            return std::nullopt;
        }
        const std::string value = argv[++i];  // the conventions saw each option's value
        if (arg == "--config") {
            options.config = value;
        } else if (arg == "--ready-file") {
            options.readyFile = value;
        } else if (arg == "--param") {
            const size_t equals = value.find('=');
            const auto key = tidewire::Utf8ToUtf16(value.substr(0, equals));
            const auto text = tidewire::Utf8ToUtf16(
                equals == std::string::npos ? std::string() : value.substr(equals + 1));
            if (equals == 0 || equals == std::string::npos || !key || !text) {
                zeltool::UsageError(
                    kTool, "a parameter is KEY=VALUE in UTF-8: " + zeltool::Shortened(value));
                return std::nullopt;
            }
            options.parameters.emplace(*key, *text);  // the first of a repeated key holds
        }
    }
    if (options.config.empty()) {
        zeltool::UsageError(kTool, "--config is required");
        return std::nullopt;
    }
    return options;
}

// The signal the bus watch sends when the bus goes away (one of the signals the service waits
// for).
constexpr int kBusLostSignal = SIGUSR1;

// The service runs for the machine's life with a thread per waiting task, most of them idle, so
// what each thread and each database connection holds stays resident. Two process settings keep
// that small without changing what anything does: one malloc arena for every thread (glibc
// otherwise gives contending threads arenas of their own, each keeping pages of its own), and
// SQLite connections (the registry opens one per thread that reads it; the vault has its own)
// that take cache pages and small blocks from the heap as they use them, instead of reserving
// 20 cache pages and a 48 KB block buffer each when they open. Both must be set before the
// first thread starts and the first database opens.
void KeepMemorySmall() {
    (void)mallopt(M_ARENA_MAX, 1);  // a sanitizer's allocator ignores it, and that is fine
    if (sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0) != SQLITE_OK ||
        sqlite3_config(SQLITE_CONFIG_LOOKASIDE, 0, 0) != SQLITE_OK) {
        HostSay("the database memory settings could not be made; the service runs on");
    }
}

int Run(const Options& options, const sigset_t& endSignals, HostedModules& modules) {
    if (!modules.Configure(options.config)) {
        return 1;
    }
    BusWatch watch(kBusLostSignal);
    if (!watch.Start()) {
        HostSay("no bus answers on this machine (is start-bus running for ZEL_MACHINE_ROOT?)");
        return 1;
    }
    if (!modules.Start(options.parameters)) {
        return 1;
    }
    if (!options.readyFile.empty() && !zeltool::WritePidFile(options.readyFile)) {
        HostSay("the ready file %s cannot be written", options.readyFile.c_str());
        modules.Stop();
        return 1;
    }
    HostSay("ready");

    int received = 0;
    while (sigwait(&endSignals, &received) != 0) {
    }
    if (received == kBusLostSignal) {
        HostSay("%s: stopping", watch.LostReason().c_str());
    } else {
        HostSay("%s received: stopping", received == SIGTERM ? "SIGTERM" : "SIGINT");
    }
    modules.Stop();
    HostSay("stopped");
    return received == kBusLostSignal ? 1 : 0;
}

}  // namespace

int RunHost(int argc, char** argv, HostedModules& modules) {
    zeltool::SetProgramFileMask();
    if (auto exit = zeltool::HandleConventions(kTool, argc, argv)) {
        return *exit;
    }
    KeepMemorySmall();
    // The end signals are taken by sigwait only: blocked before any thread starts, so every
    // thread of the manager and the modules inherits the mask.
    sigset_t endSignals;
    sigemptyset(&endSignals);
    sigaddset(&endSignals, SIGTERM);
    sigaddset(&endSignals, SIGINT);
    sigaddset(&endSignals, kBusLostSignal);
    if (pthread_sigmask(SIG_BLOCK, &endSignals, nullptr) != 0) {
        HostSay("the end signals cannot be blocked");
        return 1;
    }
    const std::optional<Options> options = ReadOptions(argc, argv);
    if (!options) {
        return zeltool::kExitUsage;
    }
    if (!zeltool::CheckMachineRoot(kTool.name)) {
        return zeltool::kExitFailure;
    }
    return zel::GuardWith([&] { return Run(*options, endSignals, modules); },
                          [](zel::Escape escape, const char* what) {
                              if (escape == zel::Escape::Unknown) {
                                  HostSay("failed");
                              } else {
                                  HostSay("failed: %s", what);
                              }
                              return 1;
                          });
}

}  // namespace keelbase
