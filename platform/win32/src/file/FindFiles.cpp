// Folder searches with Windows wildcards.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "fileapi.h"

#include "base/ExportGuard.h"
#include "file/FileHandles.h"
#include "file/Files.h"
#include "file/Paths.h"

namespace win32 {
namespace {

// Folds only the ASCII letters A–Z, so each byte of a multi-byte UTF-8 character compares as it is
// and "É" never equals "é".
char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool MatchFrom(std::string_view p, std::string_view n) {
    // Iterative '*' matching with one backtrack point: linear in practice, never exponential.
    size_t pi = 0, ni = 0, starP = std::string_view::npos, starN = 0;
    while (ni < n.size()) {
        if (pi < p.size() && (p[pi] == '?' || LowerAscii(p[pi]) == LowerAscii(n[ni]))) {
            ++pi, ++ni;
        } else if (pi < p.size() && p[pi] == '*') {
            starP = pi++, starN = ni;
        } else if (starP != std::string_view::npos) {
            // A mismatch after a '*' restarts the pattern just past that star, with the star
            // taking one more name byte; for "a*c" against "abxc", starN goes 1, 2, 3 until 'c'
            // meets 'c' and the match succeeds.
            pi = starP + 1, ni = ++starN;
        } else {
            return false;
        }
    }
    // Leftover stars match the empty rest, so "abc*" matches "abc"; any other pattern text left
    // means the name ran out first.
    while (pi < p.size() && p[pi] == '*') {
        ++pi;
    }
    return pi == p.size();
}

// 11644473600 is the number of seconds from 1601 to the Unix epoch, so Unix second 0 becomes
// 116444736000000000 ticks; nanoseconds below 100 are dropped.
FILETIME ToFileTime(int64_t sec, int64_t nsec) {
    // 100-nanosecond intervals since 1601-01-01.
    const uint64_t ticks = static_cast<uint64_t>(sec + 11644473600LL) * 10000000ULL +
                           static_cast<uint64_t>(nsec / 100);
    // FILETIME holds the low 32 bits first, then the high 32 bits.
    return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

bool HasWildcard(std::string_view s) {
    return s.find_first_of("*?") != std::string_view::npos;
}

bool DescribeEntry(const std::string& folder, const std::string& name, FindEntry* entry) {
    std::string full = folder;
    // The folder is never empty here (StartFind gives ".", "/" or a non-empty prefix); the check
    // keeps "/" from becoming "//".
    if (full.back() != '/') {
        full.push_back('/');
    }
    full.append(name);
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) {
        return false;  // vanished between the listing and now
    }
    struct stat followed {};
    // The target is stat'ed only for a link, and only to give the link its folder bit; a dangling
    // link is described by lstat alone.
    const bool haveTarget = S_ISLNK(st.st_mode) && ::stat(full.c_str(), &followed) == 0;
    entry->name = name;
    entry->attributes = AttributesFromStat(st, haveTarget ? &followed : nullptr);
    // A link or a folder reports size 0, because lstat describes the link itself, not its target.
    entry->size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    entry->mtimeSec = st.st_mtim.tv_sec, entry->mtimeNsec = st.st_mtim.tv_nsec;
    entry->atimeSec = st.st_atim.tv_sec, entry->atimeNsec = st.st_atim.tv_nsec;
    // st_ctim is the status-change time; NextEntry reports it as the creation time.
    entry->ctimeSec = st.st_ctim.tv_sec, entry->ctimeNsec = st.st_ctim.tv_nsec;
    return true;
}

int Rank(const std::string& name) {
    return name == "." ? 0 : name == ".." ? 1 : 2;
}

// Sorts ".", then "..", then the rest by their lowercased bytes, so "a" comes before "B";
// std::sort is not stable, so names that differ only in case keep no fixed order.
bool NameLess(const FindEntry& a, const FindEntry& b) {
    const int ra = Rank(a.name), rb = Rank(b.name);
    if (ra != rb) {
        return ra < rb;
    }
    return std::lexicographical_compare(
        a.name.begin(), a.name.end(), b.name.begin(), b.name.end(),
        [](char x, char y) { return LowerAscii(x) < LowerAscii(y); });
}

}  // namespace

// "*.*" against "README" fails the first match for want of a '.', then matches through "*".
bool WildcardMatch(std::string_view pattern, std::string_view name) {
    if (MatchFrom(pattern, name)) {
        return true;
    }
    // "name.*" also finds "name": Windows treats an extension wildcard as optional.
    if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == ".*") {
        return MatchFrom(pattern.substr(0, pattern.size() - 2), name);
    }
    return false;
}

Result<HANDLE> StartFind(const std::string& pattern) {
    using R = Result<HANDLE>;
    const size_t slash = pattern.rfind('/');
    const std::string mask = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
    const std::string folder = slash == std::string::npos ? std::string(".")
                               : slash == 0               ? std::string("/")
                                                          : pattern.substr(0, slash);
    if (mask.empty()) {
        return R::Fail(ERROR_FILE_NOT_FOUND);
    }
    struct stat st {};
    // stat follows links, so a folder reached through a link is searched.
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return R::Fail(ERROR_PATH_NOT_FOUND);
    }
    auto search = std::make_shared<FindSearch>();
    // A mask without '*' or '?' names one entry, "." and ".." included, and is described directly
    // instead of listing the folder.
    if (!HasWildcard(mask)) {
        FindEntry entry;
        if (!DescribeEntry(folder, mask, &entry)) {
            // errno here is left by the lstat in DescribeEntry.
            return R::Fail(errno == ENOENT ? ERROR_FILE_NOT_FOUND : Win32ErrorFromErrno(errno));
        }
        search->entries.push_back(std::move(entry));
    } else {
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
        if (dir == nullptr) {
            return R::Fail(Win32ErrorFromErrno(errno));
        }
        while (const dirent* d = ::readdir(dir.get())) {
            const std::string name = d->d_name;
            FindEntry entry;
            // An entry that vanishes between readdir and lstat is dropped from the search.
            if (WildcardMatch(mask, name) && DescribeEntry(folder, name, &entry)) {
                search->entries.push_back(std::move(entry));
            }
        }
        std::sort(search->entries.begin(), search->entries.end(), NameLess);
    }
    if (search->entries.empty()) {
        return R::Fail(ERROR_FILE_NOT_FOUND);
    }
    HANDLE handle = AddFindHandle(std::move(search));
    if (handle == nullptr) {
        return R::Fail(ERROR_TOO_MANY_OPEN_FILES);
    }
    return R::Ok(handle);
}

}  // namespace win32

namespace {

// Fills the caller's record with the search's next entry; ERROR_NO_MORE_FILES at the end.
DWORD NextEntry(win32::FindSearch& search, LPWIN32_FIND_DATAW data) {
    // The lock serialises calls on the same search; `next` advances even past entries that are
    // skipped.
    std::lock_guard<std::mutex> guard(search.lock);
    while (search.next < search.entries.size()) {
        const win32::FindEntry& e = search.entries[search.next++];
        auto name = win32::Utf8ToUtf16(e.name);
        // MAX_PATH counts the terminating null, and the memset below zeroes the rest of the
        // record, so the copied name always ends in a null.
        if (!name.ok() || name.value.size() >= MAX_PATH) {
            continue;  // a name Windows could not show is left out of the listing
        }
        std::memset(data, 0, sizeof(*data));
        data->dwFileAttributes = e.attributes;
        data->ftCreationTime = win32::ToFileTime(e.ctimeSec, e.ctimeNsec);
        data->ftLastAccessTime = win32::ToFileTime(e.atimeSec, e.atimeNsec);
        data->ftLastWriteTime = win32::ToFileTime(e.mtimeSec, e.mtimeNsec);
        data->nFileSizeHigh = static_cast<DWORD>(e.size >> 32);
        data->nFileSizeLow = static_cast<DWORD>(e.size & 0xFFFFFFFFu);
        std::copy(name.value.begin(), name.value.end(), data->cFileName);
        return ERROR_SUCCESS;
    }
    return ERROR_NO_MORE_FILES;
}

}  // namespace

WINBASEAPI HANDLE WINAPI FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
    return win32::GuardExport(INVALID_HANDLE_VALUE, [&]() -> HANDLE {
        if (lpFindFileData == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        auto path = win32::ToLinuxPath(lpFileName);
        auto found =
            path.ok() ? win32::StartFind(path.value) : win32::Result<HANDLE>::Fail(path.error);
        if (!found.ok()) {
            SetLastError(found.error);
            return INVALID_HANDLE_VALUE;
        }
        auto search = win32::LookupFindHandle(found.value);
        // Fills the caller's record with the first entry, so the handle returned has already been
        // advanced once.
        const DWORD err = NextEntry(*search, lpFindFileData);
        // When every entry was skipped for an unshowable name, the whole search reports
        // ERROR_FILE_NOT_FOUND.
        if (err != ERROR_SUCCESS) {
            // The search found nothing: that is the answer, whatever closing its handle says.
            (void)win32::CloseFindHandle(found.value);
            SetLastError(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        SetLastError(ERROR_SUCCESS);
        return found.value;
    });
}

WINBASEAPI BOOL WINAPI FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData) {
    return win32::GuardExport<BOOL>(FALSE, [&]() -> BOOL {
        // The handle is checked before the record, so an unknown handle reports
        // ERROR_INVALID_HANDLE even when the record is null.
        auto search = win32::LookupFindHandle(hFindFile);
        if (search == nullptr) {
            return win32::Finish(ERROR_INVALID_HANDLE);
        }
        if (lpFindFileData == nullptr) {
            return win32::Finish(ERROR_INVALID_PARAMETER);
        }
        return win32::Finish(NextEntry(*search, lpFindFileData));
    });
}

// Whether the handle is valid is decided by CloseFindHandle, and its error is what the caller
// gets.
WINBASEAPI BOOL WINAPI FindClose(HANDLE hFindFile) {
    return win32::GuardExport<BOOL>(
        FALSE, [&]() -> BOOL { return win32::Finish(win32::CloseFindHandle(hFindFile)); });
}
