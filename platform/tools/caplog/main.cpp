// caplog: runs a service with its standard error written to a log of bounded size. The machine's
// start scripts run each service through it, so a flood of what the service logs never fills
// the disk; they also ask it, before they touch anything, whether the machine root is one their
// user may take (the programs' own check, so that one rule serves scripts and programs alike).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "FolderAccess.h"
#include "LogWriter.h"
#include "zeltool/Conventions.h"
#include "zeltool/MachineRootCheck.h"

namespace {

constexpr uint64_t kDefaultMaxBytes = uint64_t(4) << 20;
constexpr uint64_t kMinMaxBytes = 4096;

constexpr char kUsage[] =
    "usage: caplog run --log FILE [--max-bytes N] -- PROGRAM [ARG...]\n"
    "       caplog write --log FILE [--max-bytes N]\n"
    "       caplog check-root\n"
    "       caplog restrict-folder DIR [UID...]\n"
    "  run    runs PROGRAM (in this process, with this process's pid) with its standard error\n"
    "         written to FILE by a detached writer, which ends when the program's last copy of\n"
    "         it closes; SIGPIPE is ignored in the program\n"
    "  write  writes its standard input to FILE until it ends\n"
    "  check-root  exits 0 when ZEL_MACHINE_ROOT names a folder this user may take as a machine\n"
    "         root (run as root: one that no other user owns or may change, nor any folder\n"
    "         above it, as written and as resolved); else prints why on standard output and\n"
    "         exits 1\n"
    "  restrict-folder  makes DIR (this user's own) one its owner may use and the given uids\n"
    "         may only pass through (mode 0710 with an access list naming them; 0700 with\n"
    "         none): the kernel refuses anyone else a socket in it\n"
    "  --log FILE       the log; when the next line would take it past the bound it becomes\n"
    "                   FILE.1 (replacing the one before) and FILE starts anew\n"
    "  --max-bytes N    the bound of FILE in bytes (default 4194304, at least 4096)\n"
    "The writer holds a shared lock on FILE's folder while it runs (flock DIR true waits until\n"
    "every writer there has written all it was given).\n"
    "  --help this text; --version the tool's version record\n"
    "Exit code: run: the program's; 0 done, 1 failed (the reason on standard error), 2 usage.\n";

constexpr zeltool::OptionSpec kOptions[] = {{"--log", true}, {"--max-bytes", true}};
constexpr zeltool::ToolSpec kTool{.name = "caplog", .usage = kUsage, .options = kOptions};

struct Arguments {
    std::string verb;
    std::string log;
    uint64_t maxBytes = kDefaultMaxBytes;
    std::vector<char*> program;
    std::string folder;          // restrict-folder
    std::vector<uint32_t> uids;  // restrict-folder
};

int Fail(const std::string& message) {
    return zeltool::Fail(kTool.name, message);
}

// Parses the arguments; a usage error's exit code, or 0.
int Parse(int argc, char** argv, Arguments& args) {
    if (argc < 2) {
        return zeltool::UsageError(kTool, "no verb given");
    }
    args.verb = argv[1];
    if (args.verb == "check-root") {
        return argc == 2 ? 0
                         : zeltool::UsageError(kTool,
                                               "check-root takes no argument (it reads "
                                               "ZEL_MACHINE_ROOT)");
    }
    if (args.verb == "restrict-folder") {
        if (argc < 3 || argv[2][0] == '\0' || argv[2][0] == '-') {
            return zeltool::UsageError(kTool, "restrict-folder needs a folder");
        }
        args.folder = argv[2];
        for (int i = 3; i < argc; ++i) {
            const std::string value = argv[i];
            uint32_t uid = 0;
            const auto [end, error] =
                std::from_chars(value.data(), value.data() + value.size(), uid);
            if (value.empty() || error != std::errc() || end != value.data() + value.size()) {
                return zeltool::UsageError(kTool,
                                           "a uid is a number, not " + zeltool::Shortened(value));
            }
            args.uids.push_back(uid);
        }
        return 0;
    }
    if (args.verb != "run" && args.verb != "write") {
        return zeltool::UsageError(kTool, "unknown verb " + zeltool::Shortened(args.verb));
    }
    int i = 2;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if ((arg == "--log" || arg == "--max-bytes") && i + 1 >= argc) {
            return zeltool::UsageError(kTool, arg + " needs a value");
        }
        if (arg == "--log") {
            args.log = argv[++i];
        } else if (arg == "--max-bytes") {
            const std::string value = argv[++i];
            const auto [end, error] =
                std::from_chars(value.data(), value.data() + value.size(), args.maxBytes);
            if (error != std::errc() || end != value.data() + value.size() ||
                args.maxBytes < kMinMaxBytes) {
                return zeltool::UsageError(
                    kTool, "--max-bytes takes a number of bytes, at least 4096, not " +
                               zeltool::Shortened(value));
            }
        } else {
            return zeltool::UsageError(kTool, "unexpected argument " + zeltool::Shortened(arg));
        }
    }
    if (args.log.empty()) {
        return zeltool::UsageError(kTool, args.verb + " needs --log FILE");
    }
    args.program.assign(argv + i, argv + argc);
    if (args.verb == "run" && args.program.empty()) {
        return zeltool::UsageError(kTool, "run needs -- PROGRAM");
    }
    if (args.verb == "write" && !args.program.empty()) {
        return zeltool::UsageError(kTool, "write takes no program");
    }
    args.program.push_back(nullptr);
    return 0;
}

std::string Folder(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

int Write(const Arguments& args) {
    // The writer ends when its input does, not when asked: what the service wrote last (its
    // reason for ending among it) still reaches the log.
    ::signal(SIGTERM, SIG_IGN);
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    const int folder = ::open(Folder(args.log).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::flock(folder, LOCK_SH);
    }
    std::string error;
    const int result = caplog::CopyToLog(STDIN_FILENO, args.log, {args.maxBytes}, error);
    if (result != 0) {
        return Fail(error);
    }
    return 0;
}

// Starts the writer detached (a grandchild, so the program has no child of ours to reap) on the
// pipe's read end, with the shared lock of the log's folder (taken before the program starts, so
// whoever waits for the lock waits for all the program writes) and no other descriptor. The
// grandchild writes without starting a program of its own: this process has one thread, so the
// fork's copy runs the writer as `caplog write` would, and the services' starts cost no second
// program start.
bool StartWriter(const Arguments& args, int readEnd, int folderLock, std::string& error) {
    const pid_t child = ::fork();
    if (child < 0) {
        error = std::string("cannot start the log writer: ") + std::strerror(errno);
        return false;
    }
    if (child == 0) {
        if (::fork() != 0) {
            ::_exit(0);
        }
        ::setsid();
        const int null = ::open("/dev/null", O_RDWR);
        if (::dup2(readEnd, STDIN_FILENO) < 0 || null < 0 || ::dup2(null, STDOUT_FILENO) < 0 ||
            ::dup2(null, STDERR_FILENO) < 0 || (folderLock >= 0 && ::dup2(folderLock, 3) < 0)) {
            ::_exit(1);
        }
        ::close_range(folderLock >= 0 ? 4 : 3, ~0U, 0);
        ::_exit(Write(args));
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

int RunProgram(const Arguments& args) {
    std::string error;
    // The log is checked before the program starts, so a log that cannot be written is a
    // failure of this start, not a silent loss.
    const int check = caplog::OpenLog(args.log, error);
    if (check < 0) {
        return Fail(error);
    }
    ::close(check);
    const int folderLock = ::open(Folder(args.log).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderLock >= 0) {
        ::flock(folderLock, LOCK_SH);
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return Fail(std::string("cannot make the log's pipe: ") + std::strerror(errno));
    }
    if (!StartWriter(args, ends[0], folderLock, error)) {
        return Fail(error);
    }
    ::close(ends[0]);
    if (folderLock >= 0) {
        ::close(folderLock);  // the writer holds the lock from here
    }
    const int original = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (::dup2(ends[1], STDERR_FILENO) < 0) {
        return Fail(std::string("cannot hand the log to the program: ") + std::strerror(errno));
    }
    ::close(ends[1]);
    // A writer that is gone costs the program its log lines, not its life.
    ::signal(SIGPIPE, SIG_IGN);
    ::execvp(args.program[0], args.program.data());
    const int err = errno;
    if (original >= 0) {
        ::dup2(original, STDERR_FILENO);
    }
    return Fail("cannot run " + std::string(args.program[0]) + ": " + std::strerror(err));
}

int Run(int argc, char** argv) {
    Arguments args;
    if (const int usage = Parse(argc, argv, args); usage != 0) {
        return usage;
    }
    if (args.verb == "check-root") {
        // The reason alone, on standard output: the script that asked prints it as its own.
        const std::string problem = zeltool::MachineRootProblem();
        if (problem.empty()) {
            return 0;
        }
        std::fputs((problem + "\n").c_str(), stdout);
        return 1;
    }
    if (args.verb == "restrict-folder") {
        const std::string problem = caplog::RestrictFolder(args.folder, args.uids);
        return problem.empty() ? 0 : Fail(problem);
    }
    return args.verb == "run" ? RunProgram(args) : Write(args);
}

}  // namespace

int main(int argc, char** argv) {
    return zeltool::Main(kTool, argc, argv, Run);
}
