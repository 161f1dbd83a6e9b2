/*
 * Implements PathAPI by forwarding each virtual operation to one foundation file-system function
 * or one Win32 call, with arguments and results unchanged. It also provides a whole-file text read
 * and write that map one byte to one character. readFile and writeFile call the Win32 file
 * functions directly, not the virtual createFile, so a double that overrides createFile does not
 * change them.
 */
#include "framework/PathAPI.h"

#include <algorithm>
#include <vector>

#include "foundation/FileSystemFunctions.h"
#include "foundation/com/UniqueHandle.h"

namespace Ostrand {
namespace {

using FileHandle = Ambertide::UniqueHandle<>;

}  // namespace

PathAPI::~PathAPI() = default;

bool PathAPI::isFile(LPCWSTR path) {
    return Ambertide::IsFile(path);
}

bool PathAPI::isDirectory(LPCWSTR path) {
    return Ambertide::IsDirectory(path);
}

bool PathAPI::isRegularFile(LPCWSTR path) {
    return Ambertide::IsRegularFile(path);
}

bool PathAPI::deleteFiles(LPCWSTR pattern, bool recurse) {
    return Ambertide::DeleteFiles(pattern, recurse);
}

bool PathAPI::createDirectory(LPCWSTR path) {
    return Ambertide::CreateDirectoryPath(path);
}

bool PathAPI::removeDirectory(LPCWSTR path) {
    return Ambertide::DeleteDirectoryTree(path);
}

HANDLE PathAPI::createFile(LPCWSTR name, DWORD access, DWORD shareMode,
                           LPSECURITY_ATTRIBUTES attributes, DWORD disposition, DWORD flags,
                           HANDLE templateFile) {
    return ::CreateFileW(name, access, shareMode, attributes, disposition, flags, templateFile);
}

BOOL PathAPI::moveFile(LPCWSTR from, LPCWSTR to) {
    return ::MoveFileW(from, to);
}

BOOL PathAPI::deleteFile(LPCWSTR path) {
    return ::DeleteFileW(path);
}

BOOL PathAPI::closeHandle(HANDLE handle) {
    return ::CloseHandle(handle);
}

HANDLE PathAPI::findFirstFile(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
    return ::FindFirstFileW(pattern, data);
}

BOOL PathAPI::findNextFile(HANDLE find, LPWIN32_FIND_DATAW data) {
    return ::FindNextFileW(find, data);
}

BOOL PathAPI::findClose(HANDLE find) {
    return ::FindClose(find);
}

DWORD PathAPI::getLastError() {
    return ::GetLastError();
}

bool PathAPI::readFile(const std::u16string& path, std::u16string& text) {
    // FileHandle closes the handle on every return below. Sharing both read and write lets the
    // file be read while another process holds it open for writing.
    FileHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.IsValid()) {
        return false;
    }
    LARGE_INTEGER size{};
    // Rejecting a negative size keeps the size_t cast below from wrapping to a huge count.
    if (!::GetFileSizeEx(file.Get(), &size) || size.QuadPart < 0) {
        return false;
    }
    std::vector<BYTE> bytes(static_cast<size_t>(size.QuadPart));
    size_t filled = 0;
    while (filled < bytes.size()) {
        // ReadFile takes a DWORD count, so the read is split into pieces of at most 1u << 30
        // bytes; a 3 GiB file takes three calls.
        const DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - filled, 1u << 30));
        DWORD got = 0;
        if (!::ReadFile(file.Get(), bytes.data() + filled, want, &got, nullptr)) {
            return false;
        }
        if (got == 0) {
            break;  // the file shrank meanwhile: keep what was there
        }
        filled += got;
    }
    std::u16string read;
    read.reserve(filled);
    for (size_t i = 0; i < filled; ++i) {
        // A CR is dropped only when an LF follows it: "a" CR LF "b" becomes "a" LF "b", while a
        // lone CR or a final CR is kept.
        if (bytes[i] == '\r' && i + 1 < filled && bytes[i + 1] == '\n') {
            continue;
        }
        // Each byte becomes the char16_t of the same value, so bytes 0x80 to 0xFF become U+0080 to
        // U+00FF, with no code page applied.
        read.push_back(static_cast<char16_t>(bytes[i]));
    }
    // The text is assigned only after the whole read, so every false return leaves the caller's
    // text as it was.
    text = std::move(read);
    return true;
}

bool PathAPI::writeFile(const std::u16string& path, const std::u16string& text) {
    std::vector<BYTE> bytes;
    bytes.reserve(text.size() + 2);
    for (char16_t c : text) {
        // The text is checked before the file is opened, so a text that cannot be written never
        // truncates the existing file.
        if (c > 0xFF) {
            ::SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return false;
        }
        // A CR already before the LF is kept, so a text holding CR LF is written as CR CR LF.
        if (c == u'\n') {
            bytes.push_back('\r');
        }
        bytes.push_back(static_cast<BYTE>(c));
    }
    // Every file ends with CR LF, even for an empty text. readFile turns this back into one line
    // feed, so a write then read adds a trailing line feed.
    bytes.push_back('\r');
    bytes.push_back('\n');
    FileHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.IsValid()) {
        return false;
    }
    size_t written = 0;
    while (written < bytes.size()) {
        const DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - written, 1u << 30));
        DWORD put = 0;
        if (!::WriteFile(file.Get(), bytes.data() + written, want, &put, nullptr) || put == 0) {
            return false;  // a short write is a failure, not a success with a cut file
        }
        written += put;
    }
    // The result is true only when the buffered bytes were also flushed; FileHandle closes the
    // handle afterwards.
    return ::FlushFileBuffers(file.Get()) != FALSE;
}

}  // namespace Ostrand
