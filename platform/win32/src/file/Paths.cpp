/*
 * Translates UTF-16 Windows paths into Linux paths and picks apart Linux paths with '/'
 * separators. ToLinuxPath refuses network paths and drive letters and swaps backslashes for
 * slashes. LastComponent and ParentFolder split a path at its last separator after dropping
 * trailing ones, and MissingPathError uses ParentFolder to choose between two Windows errors.
 * CopyOutWithTerminator hands a result to a caller's buffer or reports the size it needs.
 */
#include "file/Paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

namespace win32 {

Result<std::string> ToLinuxPath(const char16_t* path) {
    if (path == nullptr) {
        return Result<std::string>::Fail(ERROR_INVALID_PARAMETER);
    }
    return ToLinuxPath(std::u16string_view(path));
}

Result<std::string> ToLinuxPath(std::u16string_view path) {
    constexpr std::u16string_view kLongPrefix = u"\\\\?\\";
    if (path.substr(0, kLongPrefix.size()) == kLongPrefix) {
        path.remove_prefix(kLongPrefix.size());
        if (path.size() >= 4 && (path.substr(0, 4) == u"UNC\\" || path.substr(0, 4) == u"unc\\")) {
            return Result<std::string>::Fail(ERROR_BAD_NETPATH);
        }
    } else if (path.size() >= 2 && path[0] == u'\\' && path[1] == u'\\') {
        return Result<std::string>::Fail(ERROR_BAD_NETPATH);
    }
    if (path.empty()) {
        return Result<std::string>::Fail(ERROR_PATH_NOT_FOUND);
    }
    if (path.size() >= 2 && path[1] == u':' &&
        ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z'))) {
        // This machine has no drives; Windows answers the same for a drive that does not exist.
        return Result<std::string>::Fail(ERROR_PATH_NOT_FOUND);
    }
    auto utf8 = Utf16ToUtf8(path);
    if (!utf8.ok()) {
        return Result<std::string>::Fail(ERROR_INVALID_NAME);
    }
    std::replace(utf8.value.begin(), utf8.value.end(), '\\', '/');
    return utf8;
}

bool IsValidNameForCreate(const std::string& path) {
    return LastComponent(path).find_first_of("*?<>|\"") == std::string::npos;
}

// "/a/b//" gives "b", "b" gives "b", and "/" gives an empty string, since end stops at 1 to keep
// the root.
std::string LastComponent(const std::string& path) {
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') {
        --end;
    }
    const size_t slash = path.rfind('/', end - 1);
    return slash == std::string::npos ? path.substr(0, end)
                                      : path.substr(slash + 1, end - slash - 1);
}

// "/a/b/" gives "/a", "/b" gives "/", "b" and "" give ".", and "/" gives "/".
std::string ParentFolder(const std::string& path) {
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') {
        --end;
    }
    const size_t slash = end == 0 ? std::string::npos : path.rfind('/', end - 1);
    if (slash == std::string::npos) {
        return ".";
    }
    if (slash == 0) {
        return "/";
    }
    return path.substr(0, slash);
}

DWORD MissingPathError(const std::string& path) {
    struct stat st {};
    const std::string parent = ParentFolder(path);
    // stat follows links, so a parent that is a link to a folder counts as a folder.
    if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return ERROR_PATH_NOT_FOUND;
    }
    return ERROR_FILE_NOT_FOUND;
}

DWORD CopyOutWithTerminator(std::u16string_view text, char16_t* buffer, DWORD capacity) {
    if (buffer == nullptr || text.size() + 1 > capacity) {
        return static_cast<DWORD>(text.size() + 1);
    }
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = u'\0';
    return static_cast<DWORD>(text.size());
}

}  // namespace win32
