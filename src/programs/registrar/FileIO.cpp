/*
 * Implements the registry's file interface with the Windows wide-character C runtime and file
 * functions, turning narrow paths and modes into UTF-16 first.
 */
#include "programs/registrar/FileIO.h"

#include <windows.h>
#include <zelcrt.h>
#include <zeltext.h>

namespace Messaging {

IFileIO::~IFileIO() = default;

std::shared_ptr<FILE> FileIO::Open(const std::string& path, const std::string& mode) {
    // Invalid UTF-8 in either string is refused, so the narrow Open returns empty rather than
    // opening a mangled name.
    const auto widePath = zel::text::ToUtf16(path, zel::text::Invalid::Refuse);
    const auto wideMode = zel::text::ToUtf16(mode, zel::text::Invalid::Refuse);
    if (!widePath || !wideMode) {
        return nullptr;
    }
    return Open(*widePath, *wideMode);
}

std::shared_ptr<FILE> FileIO::Open(const std::u16string& path, const std::u16string& mode) {
    FILE* file = _wfopen(path.c_str(), mode.c_str());
    if (file == nullptr) {
        return nullptr;
    }
    return std::shared_ptr<FILE>(file, [](FILE* f) { fclose(f); });
}

bool FileIO::Exists(const std::u16string& path) {
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
        return true;
    }
    const DWORD error = GetLastError();
    // Only a missing file or folder counts as absent; any other failure, such as access denied,
    // reports the path as existing.
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}

bool FileIO::Commit(FILE* file) {
    if (fflush(file) != 0 || ferror(file) != 0) {
        return false;
    }
    // fflush hands the runtime's buffer to the system and ferror catches an earlier failed write;
    // _commit then has the system write the file out to disk.
    return _commit(_fileno(file)) == 0;
}

bool FileIO::Replace(const std::u16string& from, const std::u16string& to) {
    return MoveFileExW(from.c_str(), to.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == TRUE;
}

bool FileIO::Remove(const std::u16string& path) {
    return DeleteFileW(path.c_str()) == TRUE;
}

}  // namespace Messaging
