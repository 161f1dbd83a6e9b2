// keelbase-host: the platform's module host service. It runs the modules of one application
// configuration through the module manager (Brantock.so, found beside this program or in the
// platform's install folder) until it is asked to end:
//
//   keelbase-host --config FILE [--param KEY=VALUE]... [--ready-file FILE]
//
// It reads the configuration, checks that the machine's bus answers, initialises and starts the
// manager, then writes its pid to the ready file (when given) and says "ready" on standard
// error. A module that fails to load is logged and the others run. SIGTERM or SIGINT stops every
// module and ends the service with 0; a bad configuration, no bus or a refused initialisation
// end it with 1 before it is ready. When the bus daemon goes away while it runs, its modules can
// neither be reached nor reach anyone: it stops them and ends with 1, so whatever supervises it
// can start it again once there is a bus.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdarg>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/Connection.h"
#include "core/Text.h"
#include "framework/PathHelpers.h"
#include "framework/host/AppConfig.h"
#include "framework/host/AppConfigFactory.h"
#include "framework/host/ModuleManagerClient.h"
#include "sqlite3.h"
#include "zelguard.h"
#include "zeltool/Conventions.h"
#include "zeltool/MachineRootCheck.h"
#include "zeltool/ProgramFiles.h"

namespace {

struct Options {
    std::string config;
    std::string readyFile;
    Ostrand::ModuleParameters parameters;
};

void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));

void Say(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::fputs("keelbase-host: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    va_end(args);
}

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

// Why a configuration the factory refused cannot be used, as far as the service can tell: the
// file, the platform's install folder every configuration searches, or the file's contents.
std::string ConfigurationProblem(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        return "cannot be read: " + std::string(std::strerror(errno));
    }
    const std::u16string installFolderToken = u"$(Keelbase.InstallDir)";
    for (const std::u16string& folder : Ostrand::AppConfig::defaultSearchPaths()) {
        std::u16string resolved = folder;
        Ostrand::PathHelpers().replace(resolved);
        if (folder == installFolderToken && resolved.find(u"$(") != std::u16string::npos) {
            return "cannot be used: the platform's install folder is not in the registry "
                   "(HKLM\\SOFTWARE\\Quillon\\Keelbase has no \"Install Dir\" value; reg add "
                   "\"HKLM\\SOFTWARE\\Quillon\\Keelbase\" /v \"Install Dir\" /d <folder> sets it)";
        }
    }
    return "cannot be used: it is not an application configuration, or it names a folder this "
           "machine does not have (ZEL_LOG_STDERR=1 shows the reader's reason)";
}

// The service's own connection to the bus, watched on a thread of its own: when the daemon
// closes it, the thread sends this process kBusLostSignal (one of the signals main waits for).
constexpr int kBusLostSignal = SIGUSR1;

class BusWatch {
public:
    ~BusWatch() {
        stopping_ = true;
        if (connection_) {
            connection_->Wake();
        }
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    bool Start() {
        const auto address = tidewire::MachineBusAddress();
        if (address) {
            connection_ = tidewire::Connection::Open(*address);
        }
        if (!connection_ || !connection_->Start([](DBusMessage*) { return false; })) {
            return false;
        }
        thread_ = std::thread([this] {
            while (!stopping_ && connection_->Connected()) {
                connection_->PollOnce();
            }
            if (!stopping_) {
                ::kill(::getpid(), kBusLostSignal);
            }
        });
        return true;
    }

private:
    std::unique_ptr<tidewire::Connection> connection_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
};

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
        Say("the database memory settings could not be made; the service runs on");
    }
}

int Run(const Options& options, const sigset_t& endSignals) {
    const auto configPath = tidewire::Utf8ToUtf16(options.config.c_str());
    std::shared_ptr<Ostrand::AppConfig> config;
    if (configPath) {
        config = Ostrand::AppConfigFactory().createAppConfigFromFile(*configPath);
    }
    if (!config) {
        Say("the configuration %s %s", options.config.c_str(),
            ConfigurationProblem(options.config).c_str());
        return 1;
    }
    BusWatch watch;
    if (!watch.Start()) {
        Say("no bus answers on this machine (is start-bus running for ZEL_MACHINE_ROOT?)");
        return 1;
    }
    std::unique_ptr<Ostrand::ModuleManager> manager = Ostrand::ModuleManagerClient::getInstance(0);
    if (!manager) {
        Say("the module manager library is not available");
        return 1;
    }
    if (manager->initialize(config, options.parameters) != MODULE_STATUS_SUCCESS) {
        Say("the module manager refused the configuration %s", options.config.c_str());
        return 1;
    }
    if (manager->start() != MODULE_STATUS_SUCCESS) {
        Say("not every module started (the module manager's lines above name them); the others "
            "run");
    }
    if (!options.readyFile.empty() && !zeltool::WritePidFile(options.readyFile)) {
        Say("the ready file %s cannot be written", options.readyFile.c_str());
        manager->stop();
        return 1;
    }
    Say("ready");

    int received = 0;
    while (sigwait(&endSignals, &received) != 0) {
    }
    if (received == kBusLostSignal) {
        Say("the bus connection was lost: stopping");
    } else {
        Say("%s received: stopping", received == SIGTERM ? "SIGTERM" : "SIGINT");
    }
    manager->stop();
    manager.reset();
    Say("stopped");
    return received == kBusLostSignal ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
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
        Say("the end signals cannot be blocked");
        return 1;
    }
    const std::optional<Options> options = ReadOptions(argc, argv);
    if (!options) {
        return zeltool::kExitUsage;
    }
    if (!zeltool::CheckMachineRoot(kTool.name)) {
        return zeltool::kExitFailure;
    }
    return zel::GuardWith([&] { return Run(*options, endSignals); },
                          [](zel::Escape escape, const char* what) {
                              if (escape == zel::Escape::Unknown) {
                                  Say("failed");
                              } else {
                                  Say("failed: %s", what);
                              }
                              return 1;
                          });
}
