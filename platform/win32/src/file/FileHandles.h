// The handle table of open files and folder searches. File handles are kernel-object-style
// handles (closed with CloseHandle once the common handle table takes them over; until then
// with CloseFileHandle); search handles are closed with FindClose, as on Windows.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "minwindef.h"

#include "base/errors.h"

namespace win32 {

// One open file. The descriptor is closed when the last reference goes, so an operation that
// holds the object keeps working while another thread closes the handle.
struct OpenFile {
    int fd = -1;
    bool canRead = false;
    bool canWrite = false;
    // Set with FILE_FLAG_DELETE_ON_CLOSE: the path is removed when the handle is closed.
    std::string deleteOnClosePath;
    // Serialises pointer moves with the read/write that follows them.
    std::mutex lock;
    ~OpenFile();
};

// One folder search: the matching entries, taken when the search began.
struct FindEntry {
    std::string name;
    DWORD attributes = 0;
    uint64_t size = 0;
    int64_t mtimeSec = 0, mtimeNsec = 0, atimeSec = 0, atimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;
};
struct FindSearch {
    std::vector<FindEntry> entries;
    size_t next = 0;
    std::mutex lock;
};

WIN32_INTERNAL HANDLE AddFileHandle(std::shared_ptr<OpenFile> file);
WIN32_INTERNAL HANDLE AddFindHandle(std::shared_ptr<FindSearch> search);
// A file handle that takes over an open descriptor; the last error is set. INVALID_HANDLE_VALUE
// (ERROR_TOO_MANY_OPEN_FILES, the descriptor closed) when the table is full.
WIN32_INTERNAL HANDLE FileHandleOver(int fd, bool canRead, bool canWrite);

// The object behind a handle, or null (ERROR_INVALID_HANDLE) for a handle of another kind.
WIN32_INTERNAL std::shared_ptr<OpenFile> LookupFileHandle(HANDLE handle);
WIN32_INTERNAL std::shared_ptr<FindSearch> LookupFindHandle(HANDLE handle);

// True when the handle is an open file of this table.
WIN32_INTERNAL bool IsFileHandle(HANDLE handle);

// Closes a file handle: ERROR_SUCCESS, or ERROR_INVALID_HANDLE when it is not an open file.
// This is what the common CloseHandle calls for a file handle.
[[nodiscard]] WIN32_INTERNAL DWORD CloseFileHandle(HANDLE handle);

// Ends a search: ERROR_SUCCESS, or ERROR_INVALID_HANDLE when it is not a search handle.
[[nodiscard]] WIN32_INTERNAL DWORD CloseFindHandle(HANDLE handle);

}  // namespace win32
