// Finds the applications the user sees: walks the top-level windows of the caller's desktop,
// keeps the visible application windows of other processes, names each by its program's
// "FileDescription" (or its file name) and counts the windows per name. The first such window
// that is not minimised names the active application.
#pragma once

#include <windows.h>

#include <map>
#include <set>
#include <string>

#include "winuser.h"

namespace ZelCommon {

class CWinUserProcessWalker {
public:
    // Window counts per application name.
    using WindowCounts = std::map<std::u16string, INT32>;

    // Sub-status of a walk whose window enumeration failed.
    static constexpr DWORD kEnumWindowsFailed = 2301;

    virtual ~CWinUserProcessWalker() = default;

    // One walk: the active application (empty when every counted window is minimised) and the
    // counts added to `counts`. 0, or the error of the failed enumeration with `subStatus`
    // 2301. The walker can walk again; it must not walk on two threads at once.
    virtual DWORD GetActiveUIProcesses(std::u16string& activeProcess, WindowCounts& counts,
                                       DWORD& subStatus);

    // One window of the walk; always true (a window that does not qualify is skipped).
    bool OnWindow(HWND window);

    // The program file of a process: 87 for a null handle, the query's error, 1359 for an
    // empty answer.
    DWORD GetProcessImagePath(HANDLE process, std::u16string& path);

    // The program's "FileDescription" from the first translation that has a non-empty one,
    // else its file name (the part after the last '\' or '/'). Errors of a version record
    // that is there but unreadable are returned.
    DWORD GetProcessDisplayName(const std::u16string& imagePath, std::u16string& name);

private:
    std::u16string* activeProcess_ = nullptr;
    WindowCounts* counts_ = nullptr;
    std::set<std::u16string> namesSeen_;
};

}  // namespace ZelCommon
