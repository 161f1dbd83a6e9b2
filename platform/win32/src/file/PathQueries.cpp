// Temporary names, full paths, the current directory and the module file name.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <vector>

#include "fileapi.h"
#include "winbase.h"
#include "shlwapi.h"

#include "base/ExportGuard.h"
#include "file/Files.h"
#include "file/Paths.h"
#include "knownfolders/KnownFolders.h"

namespace win32 {
namespace {

// The next unique number to try. Seeded at random once per process and only counted upwards,
// so this process never hands out a number twice before all 65535 were used.
std::atomic<uint32_t>& NextUnique() {
    // Initialized once, on the first call, by the lambda, and C++ makes that first initialization
    // safe when several threads reach it together. When getrandom cannot fill all four bytes, the
    // seed is derived from the process id instead, so it still tends to differ between processes.
    static std::atomic<uint32_t> next = [] {
        uint32_t seed = 0;
        if (::getrandom(&seed, sizeof seed, 0) != sizeof seed) {
            seed = static_cast<uint32_t>(::getpid()) * 2654435761u;
        }
        return seed;
    }();
    return next;
}

// Builds folder, prefix, the low 16 bits of the number as four upper-case hexadecimal digits, and
// ".TMP", adding no separator, so the folder must already end in one. For example "/tmp/", "ab"
// and 0x1A2B give "/tmp/ab1A2B.TMP", and 0x12345 gives the same digits as 0x2345.
std::string TempNameIn(const std::string& folder, const std::string& prefix, UINT number) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04X", number & 0xFFFFu);
    return folder + prefix + digits + ".TMP";
}

}  // namespace

// With a nonzero unique the name is only computed, not created or checked, and its number is
// unique's low 16 bits. With zero, numbers come from the shared counter and the first name that
// open creates exclusively wins; that new, empty file is left in place for the caller.
Result<TempName> MakeTempFileName(const std::string& folder, const std::string& prefix,
                                  UINT unique) {
    using R = Result<TempName>;
    if (unique != 0) {
        return R::Ok(TempName{unique & 0xFFFFu, TempNameIn(folder, prefix, unique)});
    }
    for (uint32_t attempt = 0; attempt < 0xFFFFu; ++attempt) {
        // fetch_add gives each caller in the process its own value and wraps at 2^32, a multiple
        // of 2^16, so the low 16 bits cycle evenly through 0 to 0xFFFF.
        const UINT number = NextUnique().fetch_add(1) & 0xFFFFu;
        if (number == 0) {
            continue;  // 0 means "pick one" and is never a file's number
        }
        const std::string path = TempNameIn(folder, prefix, number);
        // O_EXCL: the name is ours only when this call created the file.
        const int fd = RetryOnEintr([&] {
            return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode);
        });
        if (fd >= 0) {
            ::close(fd);
            return R::Ok(TempName{number, path});
        }
        // Taken by another file, perhaps made by another process, so the next number is tried.
        if (errno == EEXIST) {
            continue;
        }
        // The folder is missing or part of it is not a folder, which no other number changes, so
        // the loop stops at once.
        if (errno == ENOENT || errno == ENOTDIR) {
            return R::Fail(ERROR_DIRECTORY);
        }
        return R::Fail(Win32ErrorFromErrno(errno));
    }
    // Every attempt either met an existing name or was the skipped zero.
    return R::Fail(ERROR_FILE_EXISTS);
}

Result<std::string> CurrentDirectory() {
    std::vector<char> buffer(256);
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
            return Result<std::string>::Ok(std::string(buffer.data()));
        }
        // getcwd fails with ERANGE when the path and its terminator do not fit, and the buffer
        // then doubles from 256. A 1 MiB buffer still doubles, so the largest size tried is 2 MiB
        // before the loop gives up.
        if (errno != ERANGE || buffer.size() > (1u << 20)) {
            return Result<std::string>::Fail(Win32ErrorFromErrno(errno));
        }
        buffer.resize(buffer.size() * 2);
    }
}

// Purely textual: no component is looked up, so "link/.." drops the link's name rather than going
// to its target's parent, and the path need not exist. A relative path is first put after the
// current directory.
Result<std::string> FullPath(const std::string& path) {
    std::string absolute = path;
    if (path.empty() || path[0] != '/') {
        auto cwd = CurrentDirectory();
        if (!cwd.ok()) {
            return cwd;
        }
        absolute = cwd.value + "/" + path;
    }
    // Kept apart because the splitting below drops the empty part after a trailing '/'.
    const bool trailing = absolute.size() > 1 && absolute.back() == '/';
    std::vector<std::string> parts;
    size_t start = 0;
    // Uses <= so the text after the last '/' is taken too; end then equals the size and start
    // moves past it. Example: current directory "/home/a" and "b/../c/./" give parts home, a, c,
    // and with the trailing separator "/home/a/c/".
    while (start <= absolute.size()) {
        size_t end = absolute.find('/', start);
        if (end == std::string::npos) {
            end = absolute.size();
        }
        const std::string part = absolute.substr(start, end - start);
        if (part == "..") {
            // ".." at the root is dropped, as the root is its own parent.
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string out;
    for (const std::string& part : parts) {
        out += "/" + part;
    }
    // No parts left, as for "/..", means the root itself.
    if (out.empty() || trailing) {
        out += "/";
    }
    return Result<std::string>::Ok(std::move(out));
}

}  // namespace win32

// Returns the temporary folder with a trailing '/' in CopyOutWithTerminator's convention: the
// length without terminator when copied, else the size needed including it. For "/tmp/", a
// capacity of 6 copies the name and returns 5, while a capacity of 5 returns 6 and writes nothing.
WINBASEAPI DWORD WINAPI GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer) {
    return win32::GuardExport<DWORD>(0, [&]() -> DWORD {
        auto folder = win32::TempFolder(true);
        if (!folder.ok()) {
            SetLastError(folder.error);
            return 0;
        }
        auto wide = win32::Utf8ToUtf16(folder.value + "/");
        if (!wide.ok()) {
            SetLastError(wide.error);
            return 0;
        }
        SetLastError(ERROR_SUCCESS);
        return win32::CopyOutWithTerminator(wide.value, lpBuffer, nBufferLength);
    });
}

// The name is the folder as given, a separator when it has none at its end, up to three
// characters of the prefix, four hexadecimal digits and ".TMP".
WINBASEAPI UINT WINAPI GetTempFileNameW(LPCWSTR lpPathName, LPCWSTR lpPrefixString, UINT uUnique,
                                        LPWSTR lpTempFileName) {
    return win32::GuardExport<UINT>(0, [&]() -> UINT {
        if (lpPathName == nullptr || lpTempFileName == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        std::u16string folder(lpPathName);
        // An empty folder gets no separator and later fails in ToLinuxPath as a path not found.
        if (!folder.empty() && folder.back() != u'\\' && folder.back() != u'/') {
            // Keep the caller's style of separator.
            const bool backslashes = folder.find(u'\\') != std::u16string::npos &&
                                     folder.find(u'/') == std::u16string::npos;
            folder.push_back(backslashes ? u'\\' : u'/');
        }
        std::u16string prefix = lpPrefixString == nullptr ? u"" : lpPrefixString;
        prefix = prefix.substr(0, 3);
        // Nothing is created when the name could not be handed back.
        if (folder.size() + prefix.size() + 8 >= MAX_PATH) {
            SetLastError(ERROR_BUFFER_OVERFLOW);
            return 0;
        }
        auto linuxFolder = win32::ToLinuxPath(folder);
        auto narrowPrefix = win32::Utf16ToUtf8(prefix);
        if (!linuxFolder.ok() || !narrowPrefix.ok()) {
            SetLastError(!linuxFolder.ok() ? linuxFolder.error : ERROR_INVALID_NAME);
            return 0;
        }
        // A separator in the prefix would put the file into another folder, and LastComponent
        // would then return only part of the prefix, which the splice below relies on.
        if (narrowPrefix.value.find_first_of("/\\*?<>|\"") != std::string::npos) {
            SetLastError(ERROR_INVALID_NAME);
            return 0;
        }
        auto made = win32::MakeTempFileName(linuxFolder.value, narrowPrefix.value, uUnique);
        if (!made.ok()) {
            SetLastError(made.error);
            return 0;
        }
        // The name part is ASCII apart from the prefix, so the folder keeps the caller's text.
        const std::string namePart = win32::LastComponent(made.value.path);
        std::u16string result = folder;
        // Cutting off the prefix's UTF-8 bytes leaves the ASCII digits and ".TMP", widened one by
        // one; the caller's UTF-16 prefix then goes back between folder and digits. Example:
        // folder \tmp and prefix abcd give \tmp\abc1A2B.TMP.
        for (char c : namePart.substr(narrowPrefix.value.size())) {
            result.push_back(static_cast<char16_t>(c));
        }
        result.insert(folder.size(), prefix);
        win32::CopyOutWithTerminator(result, lpTempFileName, MAX_PATH);
        SetLastError(ERROR_SUCCESS);
        // The number in the name, which for a caller-given uUnique is only its low 16 bits.
        return made.value.unique;
    });
}

// The result has '/' separators: this machine's paths are Linux paths.
WINBASEAPI DWORD WINAPI GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer,
                                         LPWSTR* lpFilePart) {
    return win32::GuardExport<DWORD>(0, [&]() -> DWORD {
        if (lpFilePart != nullptr) {
            *lpFilePart = nullptr;
        }
        // A null lpFileName fails here with ERROR_INVALID_PARAMETER; each later step passes on an
        // earlier failure, so the single SetLastError reports the first one.
        auto path = win32::ToLinuxPath(lpFileName);
        auto full =
            path.ok() ? win32::FullPath(path.value) : win32::Result<std::string>::Fail(path.error);
        auto wide = full.ok() ? win32::Utf8ToUtf16(full.value)
                              : win32::Result<std::u16string>::Fail(full.error);
        if (!wide.ok()) {
            SetLastError(wide.error);
            return 0;
        }
        const DWORD n = win32::CopyOutWithTerminator(wide.value, lpBuffer, nBufferLength);
        // A copy returns a count below nBufferLength and a too-small buffer one above it, which
        // this test tells apart. FullPath's result starts with '/', so rfind finds one:
        // "/home/a/x.txt" points lpFilePart at "x.txt", and a name ending in '/' leaves it null.
        if (n < nBufferLength && lpFilePart != nullptr && wide.value.back() != u'/') {
            *lpFilePart = lpBuffer + wide.value.rfind(u'/') + 1;
        }
        SetLastError(ERROR_SUCCESS);
        return n;
    });
}

WINBASEAPI DWORD WINAPI GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer) {
    return win32::GuardExport<DWORD>(0, [&]() -> DWORD {
        // Same return convention as GetTempPathW; getcwd gives no trailing separator except for
        // "/" itself.
        auto cwd = win32::CurrentDirectory();
        auto wide = cwd.ok() ? win32::Utf8ToUtf16(cwd.value)
                             : win32::Result<std::u16string>::Fail(cwd.error);
        if (!wide.ok()) {
            SetLastError(wide.error);
            return 0;
        }
        SetLastError(ERROR_SUCCESS);
        return win32::CopyOutWithTerminator(wide.value, lpBuffer, nBufferLength);
    });
}

WINBASEAPI BOOL WINAPI SetCurrentDirectoryW(LPCWSTR lpPathName) {
    return win32::GuardExport<BOOL>(FALSE, [&]() -> BOOL {
        auto path = win32::ToLinuxPath(lpPathName);
        if (!path.ok()) {
            return win32::Finish(path.error);
        }
        if (::chdir(path.value.c_str()) == 0) {
            return win32::Finish(ERROR_SUCCESS);
        }
        // Whether the parent is a folder decides between a missing file and a missing folder; a
        // part that is not a folder becomes ERROR_DIRECTORY.
        if (errno == ENOENT) {
            return win32::Finish(win32::MissingPathError(path.value));
        }
        return win32::Finish(errno == ENOTDIR ? ERROR_DIRECTORY
                                              : win32::Win32ErrorFromErrno(errno));
    });
}

// No short names exist here, so once lstat finds the path (a link counts even when its target is
// gone) the long path is copied back unchanged, backslashes and all, in CopyOutWithTerminator's
// convention.
WINBASEAPI DWORD WINAPI GetShortPathNameW(LPCWSTR lpszLongPath, LPWSTR lpszShortPath,
                                          DWORD cchBuffer) {
    return win32::GuardExport<DWORD>(0, [&]() -> DWORD {
        if (lpszLongPath == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        auto path = win32::ToLinuxPath(lpszLongPath);
        struct stat st {};
        if (!path.ok()) {
            SetLastError(path.error);
            return 0;
        }
        if (::lstat(path.value.c_str(), &st) != 0) {
            SetLastError(errno == ENOENT ? win32::MissingPathError(path.value)
                                         : win32::Win32ErrorFromErrno(errno));
            return 0;
        }
        SetLastError(ERROR_SUCCESS);
        return win32::CopyOutWithTerminator(lpszLongPath, lpszShortPath, cchBuffer);
    });
}

WINBASEAPI BOOL WINAPI PathIsURLW(LPCWSTR pszPath) {
    if (pszPath == nullptr) {
        return FALSE;
    }
    const std::u16string_view text(pszPath);
    const size_t colon = text.find(u':');
    if (colon == std::u16string_view::npos || colon < 2) {
        return FALSE;  // one letter before ':' is a drive, not a scheme
    }
    const auto isAlpha = [](char16_t c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
    };
    if (!isAlpha(text[0])) {
        return FALSE;
    }
    for (size_t i = 1; i < colon; ++i) {
        const char16_t c = text[i];
        if (!isAlpha(c) && !(c >= u'0' && c <= u'9') && c != u'+' && c != u'-' && c != u'.') {
            return FALSE;
        }
    }
    return TRUE;
}
