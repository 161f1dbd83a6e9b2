/*
 * Implements stateless path helpers over Win32 attributes, search handles and folder calls.
 * Deletion is a mutual recursion: DeleteDirectoryTree builds a "<path>\*.*" pattern for
 * DeleteFiles, and DeleteFiles calls DeleteDirectoryTree for each ordinary subfolder but only
 * removes folder links, so a link's target is never walked. Creation goes the other way:
 * CreateDirectoryPath makes a relative path absolute against GetCurrentFolder, and
 * CreateDirectoryTree recurses on the parent before it creates each level. The ownership checks
 * wrap ZelOpenCheckedFile and put its error codes into words.
 */
#include "foundation/FileSystemFunctions.h"

#include <algorithm>
#include <vector>

#include <shlwapi.h>
#include <zelprotect.h>

#include "foundation/com/UniqueHandle.h"
#include "foundation/text/WideFormat.h"

namespace Ambertide {
namespace {

// CreateDirectoryTree strips this prefix to find the separators and puts it back on each parent.
constexpr std::u16string_view kLongPrefix = u"\\\\?\\";
// Either separator splits a path, so "a/b\c" splits at both.
constexpr char16_t kSeparators[] = u"\\/";

bool IsDotName(std::u16string_view name) {
    return name == u"." || name == u"..";
}

DWORD Attributes(LPCWSTR path) {
    // Null or empty gives INVALID_FILE_ATTRIBUTES without a system call, so every test built on
    // this answers false for them.
    return (path == nullptr || path[0] == u'\0') ? INVALID_FILE_ATTRIBUTES
                                                 : GetFileAttributesW(path);
}

// A link to a folder: removed itself, never entered.
bool IsFolderLink(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

void ClearReadOnly(LPCWSTR path) {
    const DWORD attributes = GetFileAttributesW(path);
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        // Only the read-only bit is cleared and the other attributes are written back as read. A
        // failure here is ignored, and the delete or remove that follows reports it.
        SetFileAttributesW(path, attributes & ~FILE_ATTRIBUTE_READONLY);
    }
}

}  // namespace

bool IsDirectory(LPCWSTR path) {
    const DWORD attributes = Attributes(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExists(LPCWSTR path) {
    return path != nullptr && !IsDotName(path) && IsDirectory(path);
}

bool IsFile(LPCWSTR path) {
    const DWORD attributes = Attributes(path);
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

DWORD CheckOwnFile(LPCWSTR path) {
    const UniqueHandle<> file(ZelOpenCheckedFile(path, GENERIC_READ));
    // The error is read while the expression is evaluated, before UniqueHandle's destructor closes
    // the handle.
    return file ? ERROR_SUCCESS : GetLastError();
}

const char16_t* OwnFileRefusal(DWORD error) {
    switch (error) {
        case ERROR_SUCCESS:
            return u"the caller's own file";
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return u"missing";
        case ERROR_CANT_RESOLVE_FILENAME:
            return u"a link";
        case ERROR_BAD_FILE_TYPE:
            return u"a pipe, socket or device";
        case ERROR_DIRECTORY_NOT_SUPPORTED:
            return u"a folder";
        case ERROR_INVALID_OWNER:
            return u"owned by another user";
        case ERROR_INVALID_ACL:
            return u"writable by other users";
        // Any other code, access denied for example, is put into words as "not readable".
        default:
            return u"not readable";
    }
}

bool IsNotOwnFolder(DWORD error) {
    return error == ERROR_INVALID_OWNER || error == ERROR_CANT_RESOLVE_FILENAME ||
           error == ERROR_DIRECTORY || error == ERROR_BAD_FILE_TYPE;
}

bool IsRegularFile(LPCWSTR path) {
    // What the C run-time's status query calls a regular file: it follows links, so a link
    // counts by what it points to.
    const DWORD attributes = Attributes(path);
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))) {
        return false;
    }
    // A reparse point counts only when PathFileExistsW finds what it points to, so a link whose
    // target is gone is not a regular file.
    return !(attributes & FILE_ATTRIBUTE_REPARSE_POINT) || PathFileExistsW(path);
}

bool DeleteFiles(LPCWSTR pattern, bool recurse) {
    if (pattern == nullptr || pattern[0] == u'\0') {
        return false;
    }
    const std::u16string text(pattern);
    if (IsDotName(text)) {
        return false;
    }
    const size_t last = text.find_last_of(kSeparators);
    // The pattern needs a separator with a mask after it. "C:\tmp\*.log" gives the folder
    // "C:\tmp\", and each match is joined to it. "C:\tmp\" and "file.txt" are refused.
    if (last == std::u16string::npos || last + 1 == text.size()) {
        return false;
    }
    const std::u16string folder = text.substr(0, last + 1);
    WIN32_FIND_DATAW data;
    UniqueFindHandle search(FindFirstFileW(pattern, &data));
    if (!search) {
        return false;
    }
    // The result starts true and can only fall. One failed entry makes the whole call false, but
    // the loop still goes on deleting the rest.
    bool result = true;
    do {
        const std::u16string name = data.cFileName;
        const std::u16string full = folder + name;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            // Without recurse, subfolders are skipped without counting as failures.
            if (IsDotName(name) || !recurse) {
                continue;
            }
            // The link test comes before any recursion, so the search never enters a link's
            // target.
            if (IsFolderLink(data.dwFileAttributes)) {
                result = RemoveDirectoryW(full.c_str()) && result;
            } else if (!DeleteDirectoryTree(full.c_str())) {
                result = false;
            }
        } else {
            // DeleteFileW fails on a read-only file, which is why the bit is cleared first.
            ClearReadOnly(full.c_str());
            if (!DeleteFileW(full.c_str())) {
                result = false;
            }
        }
    } while (FindNextFileW(search.Get(), &data));
    return result;
}

bool DeleteDirectoryTree(LPCWSTR path) {
    // Only an existing folder gets past this test, so a path to a file returns false and nothing
    // is deleted.
    if (path == nullptr || path[0] == u'\0' || IsDotName(path) || !IsDirectory(path)) {
        return false;
    }
    if (IsFolderLink(GetFileAttributesW(path))) {
        return RemoveDirectoryW(path) != FALSE;
    }
    // For "C:\tmp\a" the pattern is "C:\tmp\a\*.*", which DeleteFiles splits back into the folder
    // "C:\tmp\a\".
    const std::u16string pattern = text::Format(u"%s\\*.*", path);
    if (!DeleteFiles(pattern.c_str(), true)) {
        return false;
    }
    // The folder's own read-only bit is cleared so that RemoveDirectoryW can remove it once it is
    // empty.
    ClearReadOnly(path);
    return RemoveDirectoryW(path) != FALSE;
}

bool CreateDirectoryPath(LPCWSTR path, DWORD* error) {
    DWORD local = 0;
    // err refers either to the caller's slot or to a local, so every branch below writes to one
    // place whether or not error was given.
    DWORD& err = error != nullptr ? *error : local;
    if (path == nullptr || path[0] == u'\0') {
        err = ERROR_INVALID_PARAMETER;
        return false;
    }
    if (IsDirectory(path)) {
        // An existing folder counts as success but reports ERROR_ALREADY_EXISTS, so callers can
        // tell an old folder from a new one.
        err = ERROR_ALREADY_EXISTS;
        return true;
    }
    const std::u16string text(path);
    std::u16string absolute;
    // A relative path such as "logs\a" becomes "<current>\logs\a". If the current folder cannot be
    // read, the result starts with a bare backslash.
    if (text.compare(0, kLongPrefix.size(), kLongPrefix) == 0 || text[0] == u'\\' ||
        text[0] == u'/' || (text.size() > 1 && text[1] == u':')) {
        // Already absolute; a path with a drive is passed on for the file functions to refuse.
        absolute = text;
    } else {
        // Relative, with or without folders: below the current directory.
        absolute = text::Format(u"%s\\%s", GetCurrentFolder(), text);
    }
    err = CreateDirectoryTree(absolute.c_str());
    return err == 0;
}

DWORD CreateDirectoryTree(LPCWSTR path) {
    // Once a level already exists, the recursion stops there.
    if (IsDirectory(path)) {
        return 0;
    }
    std::u16string copy(path);
    const bool prefixed = copy.compare(0, kLongPrefix.size(), kLongPrefix) == 0;
    if (prefixed) {
        copy.erase(0, kLongPrefix.size());
    }
    const size_t first = copy.find_first_of(kSeparators);
    // A path with no separator at all returns 0 without creating anything.
    if (first == std::u16string::npos) {
        return 0;
    }
    const size_t last = copy.find_last_of(kSeparators);
    // For "C:\a\b\c" the call recurses on "C:\a\b", which recurses on "C:\a". That path has one
    // separator, so it is created directly, and then each level below it is created in turn.
    if (first != last) {
        std::u16string parent = copy.substr(0, last);
        if (prefixed) {
            parent.insert(0, kLongPrefix);
        }
        const DWORD err = CreateDirectoryTree(parent.c_str());
        if (err != 0) {
            return err;
        }
    }
    if (!CreateDirectoryW(path, nullptr)) {
        const DWORD err = GetLastError();
        // An existing folder counts as success, including one that appeared after the IsDirectory
        // check.
        return err == ERROR_ALREADY_EXISTS ? 0 : err;
    }
    return 0;
}

std::u16string GetCurrentFolder() {
    // The buffer starts at one character, so the first call reports the size needed, terminator
    // included.
    std::vector<WCHAR> buffer(1);
    for (;;) {
        const DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
        if (n == 0) {
            return {};
        }
        // A result below the buffer size is the length without the terminator. Otherwise it is the
        // size needed, and the loop asks again in case the directory changed in between.
        if (n < buffer.size()) {
            return std::u16string(buffer.data(), n);
        }
        buffer.resize(n);
    }
}

bool SplitFolderAndName(HMODULE module, std::u16string& folder, std::u16string& name) {
    std::vector<WCHAR> buffer(MAX_PATH);
    DWORD n = 0;
    for (;;) {
        n = GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
        // GetModuleFileNameW truncates a path that does not fit and returns the buffer size. The
        // buffer therefore doubles from MAX_PATH until the result fits or the buffer holds at
        // least 32768 characters.
        if (n == 0 || n < buffer.size() || buffer.size() >= 32768) {
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    // The min caps a truncated result to the buffer. When n is 0 the path is empty and the call
    // returns false.
    const std::u16string path(buffer.data(), std::min<size_t>(n, buffer.size()));
    const size_t last = path.find_last_of(kSeparators);
    if (path.empty() || last == std::u16string::npos) {
        return false;
    }
    // The folder excludes the separator: "C:\app\x.exe" gives "C:\app" and "x.exe".
    folder = path.substr(0, last);
    name = path.substr(last + 1);
    return true;
}

}  // namespace Ambertide
