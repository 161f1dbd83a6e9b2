#include "helpers/CWinUserProcessWalker.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "foundation/text/WideFormat.h"
#include "handleapi.h"
#include "processthreadsapi.h"
#include "winbase.h"
#include "winver.h"

namespace ZelCommon {
namespace {

constexpr DWORD kImagePathChars = 260;
constexpr DWORD kMaxVersionBlock = 65536;
constexpr size_t kQueryBufferChars = 50;

BOOL CALLBACK EnumWindowsCallback(HWND window, LPARAM walker) {
    try {
        return reinterpret_cast<CWinUserProcessWalker*>(walker)->OnWindow(window) ? TRUE : FALSE;
    } catch (...) {
        // A window that cannot be looked at (out of memory) is skipped like any other.
        return TRUE;
    }
}

}  // namespace

DWORD CWinUserProcessWalker::GetActiveUIProcesses(std::u16string& activeProcess,
                                                  WindowCounts& counts, DWORD& subStatus) {
    activeProcess.clear();
    activeProcess_ = &activeProcess;
    counts_ = &counts;
    namesSeen_.clear();
    DWORD result = ERROR_SUCCESS;
    if (!::EnumWindows(EnumWindowsCallback, reinterpret_cast<LPARAM>(this))) {
        subStatus = kEnumWindowsFailed;
        result = ::GetLastError();
    }
    activeProcess_ = nullptr;
    counts_ = nullptr;
    return result;
}

bool CWinUserProcessWalker::OnWindow(HWND window) {
    if (!::IsWindowVisible(window) ||
        (::GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_TOOLWINDOW) != 0) {
        return true;
    }
    DWORD processId = 0;
    ::GetWindowThreadProcessId(window, &processId);
    if (processId == ::GetCurrentProcessId() || !::IsWindow(window) || processId == 0) {
        return true;
    }
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    if (process == nullptr) {
        return true;
    }
    std::u16string path;
    const DWORD pathResult = GetProcessImagePath(process, path);
    ::CloseHandle(process);
    if (pathResult != ERROR_SUCCESS || path.empty()) {
        return true;
    }
    std::u16string name;
    if (GetProcessDisplayName(path, name) != ERROR_SUCCESS || name.empty()) {
        return true;
    }
    if (activeProcess_->empty() && !::IsIconic(window)) {
        *activeProcess_ = name;
    }
    if (namesSeen_.insert(name).second) {
        (*counts_)[name] = 1;
    } else {
        ++(*counts_)[name];
    }
    return true;
}

DWORD CWinUserProcessWalker::GetProcessImagePath(HANDLE process, std::u16string& path) {
    if (process == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    std::unique_ptr<WCHAR[]> buffer(new (std::nothrow) WCHAR[kImagePathChars + 1]);
    if (!buffer) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    DWORD size = kImagePathChars;
    if (!::QueryFullProcessImageNameW(process, 0, buffer.get(), &size)) {
        return ::GetLastError();
    }
    if (size == 0) {
        return ERROR_INTERNAL_ERROR;
    }
    path.assign(buffer.get(), size);
    return ERROR_SUCCESS;
}

DWORD CWinUserProcessWalker::GetProcessDisplayName(const std::u16string& imagePath,
                                                   std::u16string& name) {
    // Our paths are Linux paths: the file name follows the last separator of either kind.
    const size_t slash = imagePath.find_last_of(u"\\/");
    name = slash == std::u16string::npos ? imagePath : imagePath.substr(slash + 1);

    DWORD handle = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(imagePath.c_str(), &handle);
    if (size == 0) {
        return ERROR_SUCCESS;
    }
    if (size > kMaxVersionBlock) {
        return ERROR_INTERNAL_ERROR;
    }
    std::unique_ptr<BYTE[]> block(new (std::nothrow) BYTE[size]);
    if (!block) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (!::GetFileVersionInfoW(imagePath.c_str(), handle, size, block.get())) {
        return ::GetLastError();
    }
    struct LanguageAndCodePage {
        WORD language;
        WORD codePage;
    };
    LPVOID translations = nullptr;
    UINT translationBytes = 0;
    if (!::VerQueryValueW(block.get(), u"\\VarFileInfo\\Translation", &translations,
                          &translationBytes)) {
        return ::GetLastError();
    }
    if (translations == nullptr) {
        return ERROR_INTERNAL_ERROR;
    }
    const size_t entries = translationBytes / sizeof(LanguageAndCodePage);
    for (size_t i = 0; i < entries; ++i) {
        LanguageAndCodePage entry;
        std::memcpy(&entry, static_cast<const BYTE*>(translations) + i * sizeof entry,
                    sizeof entry);
        const std::u16string query = Ambertide::text::Format(
            u"\\StringFileInfo\\%04x%04x\\FileDescription", static_cast<unsigned>(entry.language),
            static_cast<unsigned>(entry.codePage));
        if (query.size() >= kQueryBufferChars) {
            return ERROR_INTERNAL_ERROR;
        }
        LPVOID value = nullptr;
        UINT valueChars = 0;
        if (!::VerQueryValueW(block.get(), query.c_str(), &value, &valueChars)) {
            break;
        }
        if (valueChars == 0 || value == nullptr) {
            continue;
        }
        const auto* text = static_cast<const WCHAR*>(value);
        size_t length = 0;
        while (length < valueChars && text[length] != u'\0') {
            ++length;
        }
        name.assign(text, length);
        break;
    }
    return ERROR_SUCCESS;
}

}  // namespace ZelCommon
