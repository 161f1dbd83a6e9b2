/*
 * Turns a CreateProcess request into a Linux spawn. StartProcess validates the request, splits the
 * command line into arguments, takes the program from the application name or the first argument,
 * resolves it to an absolute path, builds the environment and working directory, and hands the
 * result to SpawnProgram. The new pid is adopted so a reaper thread tracks it, and one process
 * object backs both returned handles.
 */
#include "process/StartProcess.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/text.h"
#include "handles/HandleTable.h"
#include "process/CommandLine.h"
#include "process/ProcessObject.h"
#include "process/Spawn.h"
#include "session/EnvironmentBlock.h"

namespace win32 {
namespace {

// Flags outside this set fail with ERROR_NOT_SUPPORTED; of those inside, only
// CREATE_UNICODE_ENVIRONMENT changes anything here.
constexpr DWORD kAcceptedFlags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | DETACHED_PROCESS |
                                 NORMAL_PRIORITY_CLASS | CREATE_NEW_CONSOLE |
                                 CREATE_NEW_PROCESS_GROUP | CREATE_DEFAULT_ERROR_MODE |
                                 CREATE_BREAKAWAY_FROM_JOB;

// ASCII case-insensitive check of the last four characters: "App.EXE" matches, "exe" is too short.
bool EndsWithExe(const std::string& path) {
    if (path.size() < 4) {
        return false;
    }
    std::string tail = path.substr(path.size() - 4);
    std::transform(tail.begin(), tail.end(), tail.begin(), [](char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return tail == ".exe";
}

// The exact path; programs here carry no ".exe", so "x.exe" that is missing means "x".
Result<std::string> ResolveProgram(const std::string& given) {
    if (given.empty()) {
        return Result<std::string>::Fail(ERROR_FILE_NOT_FOUND);
    }
    std::string path = LinuxPath(given);
    // Relative paths are made absolute against this process's directory, not the child's requested
    // one, since the child changes directory before exec.
    if (path[0] != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof(cwd)) == nullptr) {
            return Result<std::string>::Fail(Win32ErrorFromErrno(errno));
        }
        path = std::string(cwd) + "/" + path;
    }
    struct stat st {};
    // Only a missing path ending in .exe is retried bare: "tools\run.exe" in /home becomes
    // /home/tools/run.exe, and if that is absent but /home/tools/run exists, that path is used.
    // Otherwise the path goes on as is and the spawn reports any error.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT && EndsWithExe(path)) {
        const std::string bare = path.substr(0, path.size() - 4);
        if (::stat(bare.c_str(), &st) == 0) {
            return Result<std::string>::Ok(bare);
        }
    }
    return Result<std::string>::Ok(path);
}

}  // namespace

std::string LinuxPath(const std::string& path) {
    std::string out = path;
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

Result<PROCESS_INFORMATION> StartProcess(const StartRequest& request) {
    using R = Result<PROCESS_INFORMATION>;
    // Startup info is required, plus at least one of the application name and the command line.
    if (request.startupInfo == nullptr ||
        (request.applicationName == nullptr && request.commandLine == nullptr)) {
        return R::Fail(ERROR_INVALID_PARAMETER);
    }
    // Handle inheritance and redirected standard handles are refused rather than ignored.
    if ((request.creationFlags & ~kAcceptedFlags) != 0 || request.inheritHandles ||
        (request.startupInfo->dwFlags & STARTF_USESTDHANDLES) != 0) {
        return R::Fail(ERROR_NOT_SUPPORTED);
    }

    std::vector<std::u16string> arguments;
    if (request.commandLine != nullptr && request.commandLine[0] != 0) {
        std::u16string_view line(request.commandLine);
        // The program name of a line without an application name starts at its first non-blank.
        if (request.applicationName == nullptr) {
            // Example: "  app -x" is split as "app -x"; with an application name the line is split
            // as given.
            line.remove_prefix(std::min(line.find_first_not_of(u" \t"), line.size()));
        }
        arguments = SplitCommandLine(line);
    } else {
        // With no usable command line, the application name alone becomes the single argument.
        arguments.emplace_back(request.applicationName);
    }
    std::vector<std::string> argv;
    for (const auto& argument : arguments) {
        auto utf8 = Utf16ToUtf8(argument);
        if (!utf8) {
            return R::Fail(ERROR_NO_UNICODE_TRANSLATION);
        }
        argv.push_back(std::move(*utf8));
    }
    // An empty argument list gives an empty name, which ResolveProgram rejects as file not found.
    auto name = request.applicationName != nullptr
                    ? Utf16ToUtf8(request.applicationName)
                    : Result<std::string>::Ok(argv.empty() ? std::string() : argv[0]);
    if (!name) {
        return R::Fail(ERROR_NO_UNICODE_TRANSLATION);
    }
    auto program = ResolveProgram(*name);
    if (!program.ok()) {
        return R::Fail(program.error);
    }

    SpawnRequest spawn;
    spawn.program = program.value;
    spawn.arguments = std::move(argv);
    if (request.environment != nullptr) {
        auto environment = ParseEnvironmentBlock(
            request.environment, (request.creationFlags & CREATE_UNICODE_ENVIRONMENT) != 0);
        if (!environment.ok()) {
            return R::Fail(environment.error);
        }
        spawn.environment = std::move(environment.value);
    } else if (request.user != nullptr && request.user->uid != ::geteuid()) {
        // Another user's program never sees the caller's environment: it gets its own default.
        for (const auto& [variable, value] : UserEnvironment(request.user, false)) {
            spawn.environment.push_back(variable + "=" + value);
        }
    } else {
        spawn.environment = CurrentEnvironment();
    }
    if (request.currentDirectory != nullptr) {
        auto directory = Utf16ToUtf8(request.currentDirectory);
        if (!directory) {
            return R::Fail(ERROR_NO_UNICODE_TRANSLATION);
        }
        spawn.directory = LinuxPath(*directory);
        struct stat st {};
        // The directory must exist and be a directory before spawning, so a bad one fails here as
        // ERROR_DIRECTORY rather than in the child.
        if (::stat(spawn.directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            return R::Fail(ERROR_DIRECTORY);
        }
    }
    if (request.user != nullptr) {
        spawn.user = Credentials{request.user->uid, request.user->gid, request.user->groups};
    }

    auto pid = SpawnProgram(spawn);
    if (!pid.ok()) {
        return R::Fail(pid.error);
    }
    // hThread is a second handle to the same process object, and dwThreadId is the pid, because on
    // Linux a process's main thread id equals its pid.
    auto process = std::make_shared<ProcessObject>(AdoptChild(pid.value));
    PROCESS_INFORMATION info{};
    info.hProcess = InsertHandle(process);
    info.hThread = InsertHandle(process);
    info.dwProcessId = static_cast<DWORD>(pid.value);
    info.dwThreadId = static_cast<DWORD>(pid.value);
    return R::Ok(info);
}

}  // namespace win32
