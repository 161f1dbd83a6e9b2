#include "file/Paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

namespace win32 {

Result<std::string> Utf16ToUtf8(std::u16string_view in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        char32_t cp = in[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) {
                return Result<std::string>::Fail(ERROR_NO_UNICODE_TRANSLATION);
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return Result<std::string>::Fail(ERROR_NO_UNICODE_TRANSLATION);
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return Result<std::string>::Ok(std::move(out));
}

Result<std::u16string> Utf8ToUtf16(std::string_view in) {
    std::u16string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size();) {
        const auto b0 = static_cast<unsigned char>(in[i]);
        char32_t cp;
        size_t len;
        char32_t min;
        if (b0 < 0x80) {
            cp = b0, len = 1, min = 0;
        } else if ((b0 & 0xE0) == 0xC0) {
            cp = b0 & 0x1F, len = 2, min = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            cp = b0 & 0x0F, len = 3, min = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            cp = b0 & 0x07, len = 4, min = 0x10000;
        } else {
            return Result<std::u16string>::Fail(ERROR_NO_UNICODE_TRANSLATION);
        }
        if (i + len > in.size()) {
            return Result<std::u16string>::Fail(ERROR_NO_UNICODE_TRANSLATION);
        }
        for (size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(in[i + k]);
            if ((b & 0xC0) != 0x80) {
                return Result<std::u16string>::Fail(ERROR_NO_UNICODE_TRANSLATION);
            }
            cp = (cp << 6) | (b & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return Result<std::u16string>::Fail(ERROR_NO_UNICODE_TRANSLATION);
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return Result<std::u16string>::Ok(std::move(out));
}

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

std::string LastComponent(const std::string& path) {
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') {
        --end;
    }
    const size_t slash = path.rfind('/', end - 1);
    return slash == std::string::npos ? path.substr(0, end)
                                      : path.substr(slash + 1, end - slash - 1);
}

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
