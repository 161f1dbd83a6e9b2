// Cabinet members over libmspack, extracted into a private folder made with mkdtemp.
#include "zelcabinet.h"

#include <mspack.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/ExportGuard.h"
#include "base/text.h"
#include "file/Paths.h"
#include "knownfolders/KnownFolders.h"

namespace {

// Owns the libmspack decompressor and the cabinet it opened. The destructor closes the cabinet
// through the decompressor before destroying it, so each early return in Extract releases both.
struct Decompressor {
    mscab_decompressor* cab = mspack_create_cab_decompressor(nullptr);
    mscabd_cabinet* opened = nullptr;
    ~Decompressor() {
        if (cab != nullptr) {
            if (opened != nullptr) {
                cab->close(cab, opened);
            }
            mspack_destroy_cab_decompressor(cab);
        }
    }
};

// The private folder of one extraction; removed with what it holds unless kept.
struct PrivateFolder {
    std::string path;
    std::string file;
    bool keep = false;
    // The file is unlinked first because rmdir removes only an empty folder. An empty path means
    // mkdtemp never ran, so nothing is removed.
    ~PrivateFolder() {
        if (!keep && !path.empty()) {
            if (!file.empty()) {
                ::unlink(file.c_str());
            }
            ::rmdir(path.c_str());
        }
    }
};

// Finds the member by ASCII case-insensitive name, where the first match in the cabinet's list
// wins, and writes it into a new folder under the temporary folder. On success the path goes to
// extracted.
DWORD Extract(const std::string& cabinet, const std::string& member, std::string* extracted) {
    struct stat info {};
    // A missing path, or one naming a folder or a device, is reported as not found before
    // libmspack opens it.
    if (::stat(cabinet.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return ERROR_FILE_NOT_FOUND;
    }
    Decompressor decompressor;
    if (decompressor.cab == nullptr) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    decompressor.opened = decompressor.cab->open(decompressor.cab, cabinet.c_str());
    if (decompressor.opened == nullptr) {
        return ERROR_BAD_FORMAT;
    }
    mscabd_file* found = nullptr;
    for (mscabd_file* file = decompressor.opened->files; file != nullptr; file = file->next) {
        if (file->filename != nullptr && ::strcasecmp(file->filename, member.c_str()) == 0) {
            found = file;
            break;
        }
    }
    if (found == nullptr) {
        return ERROR_FILE_NOT_FOUND;
    }
    auto temp = win32::TempFolder(true);
    if (!temp.ok()) {
        return temp.error;
    }
    PrivateFolder folder;
    std::string pattern = temp.value + "/cabinet-XXXXXX";
    // mkdtemp replaces the six X's in place, so pattern then holds the created folder's path.
    if (::mkdtemp(pattern.data()) == nullptr) {
        return win32::Win32ErrorFromErrno(errno);
    }
    folder.path = pattern;
    // The member keeps only its own name, so no stored folder part can lead outside.
    std::string name = member;
    // For example, member "sub\a.dll" is written as "sub_a.dll" inside the private folder.
    std::replace(name.begin(), name.end(), '\\', '_');
    std::replace(name.begin(), name.end(), '/', '_');
    folder.file = folder.path + "/" + name;
    // A failed extraction leaves keep false, so the folder and any partial file are removed on
    // return.
    if (decompressor.cab->extract(decompressor.cab, found, folder.file.c_str()) != MSPACK_ERR_OK) {
        return ERROR_BAD_FORMAT;
    }
    // From here the folder outlives this call, and its removal is left to ZelRemoveExtractedFileW.
    folder.keep = true;
    *extracted = folder.file;
    return ERROR_SUCCESS;
}

}  // namespace

// Extracts one member and copies its Linux path, NUL-terminated, into extractedPath. It answers
// the Win32 error code itself, ERROR_SUCCESS on success.
WINBASEAPI DWORD WINAPI ZelExtractCabinetMemberW(LPCWSTR cabinetPath, LPCWSTR memberName,
                                                 LPWSTR extractedPath, DWORD cchExtractedPath) {
    return win32::GuardError([&]() -> DWORD {
        if (cabinetPath == nullptr || memberName == nullptr || memberName[0] == u'\0' ||
            extractedPath == nullptr) {
            return ERROR_INVALID_PARAMETER;
        }
        auto cabinet = win32::ToLinuxPath(cabinetPath);
        auto member = win32::Utf16ToUtf8(memberName);
        if (!cabinet.ok() || !member.ok()) {
            return ERROR_FILE_NOT_FOUND;
        }
        // "." and ".." would name the private folder or the temporary folder, not a file in it.
        if (member.value == "." || member.value == "..") {
            return ERROR_INVALID_PARAMETER;
        }
        std::string extracted;
        const DWORD error = Extract(cabinet.value, member.value, &extracted);
        if (error != ERROR_SUCCESS) {
            return error;
        }
        auto wide = win32::Utf8ToUtf16(extracted);
        // The buffer must hold the path and its NUL, so a 40-character path needs a
        // cchExtractedPath of at least 41.
        if (!wide.ok() || wide.value.size() >= cchExtractedPath) {
            // A PrivateFolder with keep false removes the file just extracted and its folder when
            // this scope ends.
            PrivateFolder cleanup{extracted.substr(0, extracted.rfind('/')), extracted};
            return wide.ok() ? static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER) : wide.error;
        }
        std::copy(wide.value.begin(), wide.value.end(), extractedPath);
        extractedPath[wide.value.size()] = u'\0';
        return ERROR_SUCCESS;
    });
}

// Removes a file made by ZelExtractCabinetMemberW, then its folder. It sets the last error and
// answers TRUE only on success.
WINBASEAPI BOOL WINAPI ZelRemoveExtractedFileW(LPCWSTR extractedPath) {
    return win32::GuardExport<BOOL>(FALSE, [&] {
        auto path = win32::ToLinuxPath(extractedPath);
        if (!path.ok()) {
            return win32::Finish(path.error);
        }
        // Only a file in an extraction folder directly under the temporary folder.
        const size_t slash = path.value.rfind('/');
        auto temp = win32::TempFolder(false);
        const std::string prefix = temp.ok() ? temp.value + "/cabinet-" : std::string();
        // The first '/' after the prefix must be the last one. With temporary folder /tmp,
        // "/tmp/cabinet-Ab12Cd/x.dll" passes and "/tmp/cabinet-Ab12Cd/sub/x.dll" is refused.
        if (slash == std::string::npos || prefix.empty() || path.value.rfind(prefix, 0) != 0 ||
            path.value.find('/', prefix.size()) != slash) {
            return win32::Finish(ERROR_INVALID_PARAMETER);
        }
        // A file that is already gone is no error, so its folder can still be removed.
        if (::unlink(path.value.c_str()) != 0 && errno != ENOENT) {
            return win32::Finish(win32::Win32ErrorFromErrno(errno));
        }
        // rmdir fails, and the call reports that failure, while the folder still holds other
        // entries.
        if (::rmdir(path.value.substr(0, slash).c_str()) != 0) {
            return win32::Finish(win32::Win32ErrorFromErrno(errno));
        }
        return win32::Finish(ERROR_SUCCESS);
    });
}
