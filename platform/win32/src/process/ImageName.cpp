// QueryFullProcessImageNameW: a process's program from /proc.
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/ExportGuard.h"
#include "base/text.h"
#include "base/ExportGuard.h"
#include "processthreadsapi.h"
#include "winbase.h"

namespace win32 {

// The target of /proc/<pid>/exe; ERROR_ACCESS_DENIED when it cannot be read.
WIN32_INTERNAL Result<std::u16string> ProcessImagePath(pid_t pid) {
    using R = Result<std::u16string>;
    // readlink adds no terminating NUL, so the buffer is sized up front and trimmed to the
    // returned length afterwards.
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::string target(4096, '\0');
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    // A result that fills the whole 4096-byte buffer may have been cut short, so it is refused
    // like a failed read.
    if (length <= 0 || static_cast<size_t>(length) >= target.size()) {
        return R::Fail(ERROR_ACCESS_DENIED);
    }
    target.resize(static_cast<size_t>(length));
    auto wide = Utf8ToUtf16(target);
    // A target that is not valid UTF-8 is reported with the same error as an unreadable link.
    return wide.ok() ? R::Ok(std::move(wide.value)) : R::Fail(ERROR_ACCESS_DENIED);
}

}  // namespace win32

WINBASEAPI BOOL WINAPI QueryFullProcessImageNameW(HANDLE hProcess, DWORD dwFlags, LPWSTR lpExeName,
                                                  PDWORD lpdwSize) {
    return win32::GuardExport<BOOL>(FALSE, [&] {
        if (lpExeName == nullptr || lpdwSize == nullptr) {
            return win32::Finish(ERROR_INVALID_PARAMETER);
        }
        // Only 0, the Win32 path form, is served; PROCESS_NAME_NATIVE is refused as unsupported
        // and any other value as invalid.
        if (dwFlags != 0) {
            return win32::Finish(dwFlags == PROCESS_NAME_NATIVE
                                     ? static_cast<DWORD>(ERROR_NOT_SUPPORTED)
                                     : static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        }
        // 0 means the handle is no process; whatever error GetProcessId set is replaced by
        // ERROR_INVALID_HANDLE.
        const DWORD pid = GetProcessId(hProcess);
        if (pid == 0) {
            return win32::Finish(ERROR_INVALID_HANDLE);
        }
        auto path = win32::ProcessImagePath(static_cast<pid_t>(pid));
        if (!path.ok()) {
            return win32::Finish(path.error);
        }
        // *lpdwSize is the capacity in characters including the terminator: a 20-character path
        // needs 21, and on success *lpdwSize becomes 20.
        if (path.value.size() + 1 > *lpdwSize) {
            return win32::Finish(ERROR_INSUFFICIENT_BUFFER);
        }
        std::memcpy(lpExeName, path.value.c_str(), (path.value.size() + 1) * sizeof(WCHAR));
        *lpdwSize = static_cast<DWORD>(path.value.size());
        return win32::Finish(ERROR_SUCCESS);
    });
}
