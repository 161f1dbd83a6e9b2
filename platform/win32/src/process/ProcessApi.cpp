// Exported process, token-less thread, command-line and local-heap functions.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/text.h"
#include "module/ModuleFileName.h"
#include "errhandlingapi.h"
#include "base/ExportGuard.h"
#include "handles/HandleTable.h"
#include "process/CommandLine.h"
#include "process/ProcessInfo.h"
#include "process/ProcessObject.h"
#include "process/StartProcess.h"
#include "processthreadsapi.h"
#include "zelidentity.h"
#include "session/Sessions.h"
#include "shellapi.h"

namespace {

using win32::Finish;
using win32::GuardExport;
using win32::kCurrentProcess;
using win32::kCurrentThread;

// The current-process pseudo-handle is not in the handle table, so it gets a fresh object opened
// on this pid; any other handle must be a process entry in the table.
win32::Result<std::shared_ptr<win32::ProcessObject>> ProcessFor(HANDLE handle) {
    if (handle == kCurrentProcess) {
        return win32::OpenProcessObject(::getpid());
    }
    return win32::LookupAs<win32::ProcessObject>(handle, win32::ObjectType::Process);
}

// The program's path as UTF-16, or empty when it cannot be found or converted; used as the sole
// argument for an empty command line.
std::u16string ExecutablePath() {
    const auto path = win32::ProgramPath();
    if (!path.ok()) {
        return u"";
    }
    auto wide = win32::Utf8ToUtf16(path.value);
    return wide ? *wide : u"";
}

// Shared by both CreateProcess variants: the new handles and ids reach info only on success, and
// Finish records the error code either way.
BOOL Start(const win32::StartRequest& request, LPPROCESS_INFORMATION info) {
    if (info == nullptr) {
        return Finish(ERROR_INVALID_PARAMETER);
    }
    auto started = win32::StartProcess(request);
    if (!started.ok()) {
        return Finish(started.error);
    }
    *info = started.value;
    return Finish(ERROR_SUCCESS);
}

// A session has one desktop here: "winsta0\default" (any case), or none named.
bool IsTheSessionDesktop(const char16_t* desktop) {
    if (desktop == nullptr || desktop[0] == u'\0') {
        return true;
    }
    return win32::EqualsAsciiNoCase(desktop, u"winsta0\\default");
}

}  // namespace

// These return fixed pseudo-handles, not table entries; functions below compare against them
// before any lookup.
WINBASEAPI HANDLE WINAPI GetCurrentProcess(void) {
    return kCurrentProcess;
}
WINBASEAPI HANDLE WINAPI GetCurrentThread(void) {
    return kCurrentThread;
}
WINBASEAPI DWORD WINAPI GetCurrentProcessId(void) {
    return static_cast<DWORD>(::getpid());
}
// The effective user id, so a process running setuid reports the user whose rights it holds.
WINBASEAPI DWORD WINAPI ZelGetCurrentUserId(void) {
    return static_cast<DWORD>(::geteuid());
}
WINBASEAPI DWORD WINAPI GetCurrentThreadId(void) {
    return static_cast<DWORD>(win32::CurrentThreadId());
}

WINBASEAPI LPWSTR WINAPI GetCommandLineW(void) {
    // Built once and kept for the life of the process, as Windows keeps it.
    static LPWSTR line = [] {
        std::vector<std::u16string> arguments;
        // Each argument ends in a NUL; the file is read in chunks until EOF because its size is
        // unknown. If it cannot be opened, the line is built from no arguments.
        const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
        std::string bytes;
        if (fd >= 0) {
            char chunk[4096];
            ssize_t n;
            while ((n = win32::RetryOnEintr([&] { return ::read(fd, chunk, sizeof(chunk)); })) >
                   0) {
                bytes.append(chunk, static_cast<size_t>(n));
            }
            ::close(fd);
        }
        size_t start = 0;
        while (start < bytes.size()) {
            const size_t end = bytes.find('\0', start);
            // For a last argument with no NUL, end is npos and substr takes the rest. One that is
            // not valid UTF-8 becomes empty so positions do not shift. Example: "a\0bc\0" gives
            // "a" and "bc"; start then reaches 5 and no empty argument follows the final NUL.
            auto wide = win32::Utf8ToUtf16(std::string_view(bytes).substr(start, end - start));
            arguments.push_back(wide ? *wide : u"");
            start = end == std::string::npos ? bytes.size() : end + 1;
        }
        const std::u16string text = win32::JoinCommandLine(arguments);
        // Never freed: the static pointer must stay valid for every caller until the process ends.
        auto* copy = new char16_t[text.size() + 1];
        std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(char16_t));
        return copy;
    }();
    return line;
}

WINBASEAPI LPWSTR* WINAPI CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs) {
    return GuardExport<LPWSTR*>(nullptr, [&]() -> LPWSTR* {
        if (pNumArgs == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        // A null or empty line yields the program's own path as the only argument.
        const std::vector<std::u16string> arguments =
            lpCmdLine == nullptr || lpCmdLine[0] == 0
                ? std::vector<std::u16string>{ExecutablePath()}
                : win32::SplitCommandLine(lpCmdLine);
        // One block: the pointer array (null-terminated), then the texts.
        size_t bytes = (arguments.size() + 1) * sizeof(LPWSTR);
        // Example on 64-bit with "a" and "bc": 3 pointer slots take 24 bytes, the texts 4 and 6
        // more, 34 in all.
        for (const auto& argument : arguments) {
            bytes += (argument.size() + 1) * sizeof(char16_t);
        }
        // One LocalAlloc block lets the caller release everything with a single LocalFree;
        // zero-init leaves the last pointer slot null.
        auto** argv = static_cast<LPWSTR*>(LocalAlloc(LMEM_ZEROINIT, bytes));
        if (argv == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        // The texts begin right after the null-terminated pointer array.
        auto* text = reinterpret_cast<char16_t*>(argv + arguments.size() + 1);
        for (size_t i = 0; i < arguments.size(); ++i) {
            argv[i] = text;
            std::memcpy(text, arguments[i].c_str(), (arguments[i].size() + 1) * sizeof(char16_t));
            text += arguments[i].size() + 1;
        }
        *pNumArgs = static_cast<int>(arguments.size());
        return argv;
    });
}

// HLOCAL is a plain heap pointer here, so LocalFree just frees it.
WINBASEAPI HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes) {
    if ((uFlags & ~static_cast<UINT>(LMEM_ZEROINIT)) != 0) {
        SetLastError(ERROR_NOT_SUPPORTED);  // only fixed memory
        return nullptr;
    }
    // A zero-byte request is raised to one byte so success never returns null, which would read as
    // failure.
    void* memory = (uFlags & LMEM_ZEROINIT) ? std::calloc(1, uBytes ? uBytes : 1)
                                            : std::malloc(uBytes ? uBytes : 1);
    if (memory == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return memory;
}

// Returns null, the Win32 signal that the free succeeded; free ignores a null pointer.
WINBASEAPI HLOCAL WINAPI LocalFree(HLOCAL hMem) {
    std::free(hMem);
    return nullptr;
}

WINBASEAPI BOOL WINAPI CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                                      LPSECURITY_ATTRIBUTES /*lpProcessAttributes*/,
                                      LPSECURITY_ATTRIBUTES /*lpThreadAttributes*/,
                                      BOOL bInheritHandles, DWORD dwCreationFlags,
                                      LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory,
                                      LPSTARTUPINFOW lpStartupInfo,
                                      LPPROCESS_INFORMATION lpProcessInformation) {
    return GuardExport<BOOL>(FALSE, [&]() -> BOOL {
        // No user data means the child keeps the caller's identity, and its environment unless one
        // is given.
        return Start({lpApplicationName, lpCommandLine, bInheritHandles != FALSE, dwCreationFlags,
                      lpEnvironment, lpCurrentDirectory, lpStartupInfo, nullptr},
                     lpProcessInformation);
    });
}

WINBASEAPI BOOL WINAPI CreateProcessAsUserW(
    HANDLE hToken, LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
    LPSECURITY_ATTRIBUTES /*lpProcessAttributes*/, LPSECURITY_ATTRIBUTES /*lpThreadAttributes*/,
    BOOL bInheritHandles, DWORD dwCreationFlags, LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory,
    LPSTARTUPINFOW lpStartupInfo, LPPROCESS_INFORMATION lpProcessInformation) {
    return GuardExport<BOOL>(FALSE, [&]() -> BOOL {
        // The checks run in order: a token handle, primary type, a privileged caller, then the
        // desktop; the first failure sets the error.
        auto token = win32::LookupAs<win32::TokenObject>(hToken, win32::ObjectType::Token);
        if (!token.ok()) {
            return Finish(token.error);
        }
        if (token.value->data().type != TokenPrimary) {
            return Finish(ERROR_BAD_TOKEN_TYPE);
        }
        if (!win32::CallerIsPrivileged()) {
            return Finish(ERROR_PRIVILEGE_NOT_HELD);
        }
        // A null startup info passes this check but is refused by StartProcess with
        // ERROR_INVALID_PARAMETER.
        if (lpStartupInfo != nullptr && !IsTheSessionDesktop(lpStartupInfo->lpDesktop)) {
            return Finish(ERROR_NOT_SUPPORTED);
        }
        // token.value stays alive while Start runs; StartProcess takes the uid, gid and groups
        // from this data, and for another user its default environment.
        return Start({lpApplicationName, lpCommandLine, bInheritHandles != FALSE, dwCreationFlags,
                      lpEnvironment, lpCurrentDirectory, lpStartupInfo, &token.value->data()},
                     lpProcessInformation);
    });
}

// Desired access and inheritance are ignored; a pid this process started yields an object backed
// by its child record.
WINBASEAPI HANDLE WINAPI OpenProcess(DWORD /*dwDesiredAccess*/, BOOL /*bInheritHandle*/,
                                     DWORD dwProcessId) {
    return GuardExport<HANDLE>(nullptr, [&]() -> HANDLE {
        auto process = win32::OpenProcessObject(static_cast<pid_t>(dwProcessId));
        if (!process.ok()) {
            SetLastError(process.error);
            return nullptr;
        }
        HANDLE handle = win32::InsertHandle(std::move(process.value));
        // Success clears the last error.
        SetLastError(ERROR_SUCCESS);
        return handle;
    });
}

WINBASEAPI BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
    return GuardExport<BOOL>(FALSE, [&]() -> BOOL {
        if (lpExitCode == nullptr) {
            return Finish(ERROR_INVALID_PARAMETER);
        }
        auto process = ProcessFor(hProcess);
        if (!process.ok()) {
            return Finish(process.error);
        }
        // A running process answers STILL_ACTIVE.
        auto code = process.value->ExitCode();
        if (!code.ok()) {
            return Finish(code.error);
        }
        *lpExitCode = code.value;
        return Finish(ERROR_SUCCESS);
    });
}

WINBASEAPI BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode) {
    return GuardExport<BOOL>(FALSE, [&]() -> BOOL {
        // Exits at once, skipping atexit handlers and static destructors; the lambda never returns
        // in this case.
        if (hProcess == kCurrentProcess) {
            ::_exit(static_cast<int>(uExitCode));
        }
        auto process = ProcessFor(hProcess);
        if (!process.ok()) {
            return Finish(process.error);
        }
        // Terminate yields a Win32 error code, which Finish turns into the BOOL result.
        return Finish(process.value->Terminate(uExitCode));
    });
}

WINBASEAPI DWORD WINAPI GetProcessId(HANDLE Process) {
    return GuardExport<DWORD>(0, [&]() -> DWORD {
        // Unlike ProcessFor, the pseudo-handle needs no object: the pid is answered directly.
        if (Process == kCurrentProcess) {
            return static_cast<DWORD>(::getpid());
        }
        auto process = win32::LookupAs<win32::ProcessObject>(Process, win32::ObjectType::Process);
        if (!process.ok()) {
            // 0 is the failure value, with the lookup's error as the last error.
            SetLastError(process.error);
            return 0;
        }
        return static_cast<DWORD>(process.value->pid());
    });
}

WINBASEAPI BOOL WINAPI ProcessIdToSessionId(DWORD dwProcessId, DWORD* pSessionId) {
    return GuardExport<BOOL>(FALSE, [&]() -> BOOL {
        if (pSessionId == nullptr) {
            return Finish(ERROR_INVALID_PARAMETER);
        }
        // The session comes from the current session source; the pid is not checked here.
        auto session =
            win32::CurrentSessionSource()->SessionOfProcess(static_cast<pid_t>(dwProcessId));
        if (!session.ok()) {
            return Finish(session.error);
        }
        *pSessionId = session.value;
        return Finish(ERROR_SUCCESS);
    });
}
