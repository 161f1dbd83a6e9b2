/*
 * Keeps a bounded per-user record of refused runs under ProgramData's users' log folder.
 * RecordRefusal finds the caller's own folder through OwnRefusalFolder, stamps the line with the
 * system UTC time through RefusalLine and appends it with AppendRefusalRecord. Any failure on that
 * path ends in a warning and an empty path. MakeUsersLogFolder is the separate step that creates
 * the parent folder OwnRefusalFolder depends on.
 */
#include "programs/runner/RefusalRecord.h"

#include <shlobj.h>
#include <zelprotect.h>

#include <algorithm>

#include "diagnostics/ETWLogging.h"
#include "foundation/com/UniqueHandle.h"
#include "foundation/text/WideFormat.h"
#include "messaging/text/TextConversions.h"

namespace Quillon::ZEL {
namespace {

constexpr char16_t kRecordFunction[] = u"Quillon::ZEL::RecordRefusal";

// ProgramData's users' log folder, as the file logs name it.
HRESULT UsersLogFolder(std::u16string& folder) {
    PWSTR programData = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &programData);
    if (SUCCEEDED(hr) && programData != nullptr) {
        folder = std::u16string(programData) + u"\\Quillon\\QNLOGS\\Users";
    }
    // The known-folder buffer is freed on every path, failure included. With the callers' empty
    // string, a success that yields a null buffer leaves folder empty and returns E_FAIL.
    CoTaskMemFree(programData);
    return FAILED(hr) ? hr : (folder.empty() ? E_FAIL : S_OK);
}

}  // namespace

std::u16string RefusalLine(const SYSTEMTIME& utc, const std::u16string& refusal,
                           const std::u16string& commandLine) {
    std::u16string line = Ambertide::text::Format(
        u"%04u-%02u-%02uT%02u:%02u:%02uZ ", static_cast<DWORD>(utc.wYear),
        static_cast<DWORD>(utc.wMonth), static_cast<DWORD>(utc.wDay), static_cast<DWORD>(utc.wHour),
        static_cast<DWORD>(utc.wMinute), static_cast<DWORD>(utc.wSecond));
    line += refusal + u": " + commandLine;
    // The cut covers the whole line, time stamp and refusal included, before the line break is
    // added, so a returned line has at most kMaxRefusalLineChars + 1 characters.
    if (line.size() > kMaxRefusalLineChars) {
        line.resize(kMaxRefusalLineChars);
    }
    // This runs before the line break is appended, so line breaks inside the command line become
    // '?' and each record stays one line.
    std::replace_if(
        line.begin(), line.end(), [](char16_t c) { return c < u' ' || c == u'\x7f'; }, u'?');
    return line + u"\n";
}

DWORD AppendRefusalRecord(const std::u16string& folder, const std::u16string& line,
                          DWORD maxBytes) {
    const std::string bytes = Messaging::Utilities::convertFromWide(line);
    const std::u16string path = folder + u"\\" + kRefusalRecordName;
    for (int pass = 0; pass < 2; ++pass) {
        Ambertide::UniqueHandle<> file(CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ,
                                                   nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                                   nullptr));
        if (!file) {
            return GetLastError();
        }
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(file.Get(), &size)) {
            return GetLastError();
        }
        // Only the first pass checks the size, and an empty file is never moved, so a single line
        // larger than maxBytes is still written. With maxBytes 65536, a 65000-byte file and a
        // 600-byte line give 65600 > 65536, so the file is moved and pass 1 writes the line to a
        // new file.
        if (pass == 0 && size.QuadPart > 0 &&
            static_cast<uint64_t>(size.QuadPart) + bytes.size() > maxBytes) {
            // Full: the record starts over, its lines kept as the older file.
            file.Reset();
            const std::u16string old = folder + u"\\" + kOldRefusalRecordName;
            if (!MoveFileExW(path.c_str(), old.c_str(), MOVEFILE_REPLACE_EXISTING)) {
                return GetLastError();
            }
            continue;
        }
        DWORD written = 0;
        if (!WriteFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                       nullptr) ||
            written != bytes.size()) {
            // A short write that sets no error code reports ERROR_WRITE_FAULT, so a failed write
            // never returns ERROR_SUCCESS.
            return GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_WRITE_FAULT;
        }
        return ERROR_SUCCESS;
    }
    return ERROR_WRITE_FAULT;
}

HRESULT OwnRefusalFolder(std::u16string& folder) {
    std::u16string users;
    if (const HRESULT hr = UsersLogFolder(users); FAILED(hr)) {
        return hr;
    }
    PWSTR own = nullptr;
    // folder is set only on success with a non-null result; the HRESULT is returned unchanged.
    const HRESULT hr = ZelGetOwnUserFolder(users.c_str(), &own);
    if (SUCCEEDED(hr) && own != nullptr) {
        folder = own;
    }
    CoTaskMemFree(own);
    return hr;
}

void MakeUsersLogFolder() {
    std::u16string users;
    if (FAILED(UsersLogFolder(users)) || !ZelCreateUsersFolder(users.c_str())) {
        ZEL_LOG(ETWLogging::LevelWarning, u"Quillon::ZEL::MakeUsersLogFolder",
                u"The users' log folder could not be made (error %lu): a refused user's run "
                u"leaves no record",
                GetLastError());
    }
}

std::u16string RecordRefusal(const std::u16string& refusal, const std::u16string& commandLine) {
    std::u16string folder;
    if (const HRESULT hr = OwnRefusalFolder(folder); FAILED(hr)) {
        // A warning: the run's failure reason stays the refusal.
        ZEL_LOG(ETWLogging::LevelWarning, kRecordFunction,
                u"No record of the refusal is kept: this user has no folder in the users' log "
                u"folder (0x%08lx; root's runs make it)",
                static_cast<DWORD>(hr));
        return {};
    }
    SYSTEMTIME now{};
    // GetSystemTime gives UTC, which matches the 'Z' in the line's time stamp.
    GetSystemTime(&now);
    if (const DWORD error = AppendRefusalRecord(folder, RefusalLine(now, refusal, commandLine));
        error != ERROR_SUCCESS) {
        ZEL_LOG(ETWLogging::LevelWarning, kRecordFunction,
                u"No record of the refusal is kept: %s could not be written (error %lu)",
                folder + u"\\" + kRefusalRecordName, error);
        return {};
    }
    return folder + u"\\" + kRefusalRecordName;
}

}  // namespace Quillon::ZEL
