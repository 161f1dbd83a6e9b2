// Internal file operations behind the exported file functions. Paths are Linux paths (see
// Paths.h). The read-only attribute of a file is its owner-write permission bit: clear means
// read-only. It survives across processes and is visible to Linux tools; the layer checks it
// itself, so it holds even for root, whom the kernel would let write.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "minwindef.h"

#include "base/errors.h"

namespace win32 {

// The Windows attributes of a stat record (lstat of the path; `followed` is the stat of a
// link's target, used for a link's folder bit).
[[nodiscard]] DWORD AttributesFromStat(const struct stat& st, const struct stat* followed);

WIN32_INTERNAL Result<DWORD> GetAttributes(const std::string& path);
// Only FILE_ATTRIBUTE_READONLY is stored; the hints (NORMAL, ARCHIVE, TEMPORARY,
// NOT_CONTENT_INDEXED) and the bits Windows ignores (DIRECTORY, REPARSE_POINT …) are accepted
// without effect; HIDDEN, SYSTEM, OFFLINE and READONLY on a folder or link fail with
// ERROR_NOT_SUPPORTED.
[[nodiscard]] WIN32_INTERNAL DWORD SetAttributes(const std::string& path, DWORD attributes);

// The modes of the files and folders the layer creates, whatever the process's umask: others
// may read, only the owner may write (a file or folder of one user's alone says so itself).
inline constexpr mode_t kNewFileMode = 0644;
inline constexpr mode_t kNewFolderMode = 0755;
inline constexpr mode_t kOwnerOnlyFileMode = 0600;

// A descriptor (open for reading) of the file at the path, a regular file of the caller's
// effective user alone (see ZelOpenOwnerOnlyFile); what else is there is removed and replaced.
WIN32_INTERNAL Result<int> OpenOwnerOnlyFile(const std::string& path);

// What a file opened in a folder another user could write must be, checked on the descriptor
// after the open (never on the path, which may change meanwhile), and what it is made.
struct FileCheck {
    enum class Kind { RegularFile, Folder, FileOrFolder };
    Kind kind = Kind::RegularFile;
    uid_t owner = 0;  // the one owner allowed
    // The permission bits it may not have (within 0777): by default, the group's and others'
    // write.
    mode_t refusedBits = S_IWGRP | S_IWOTH;
    // When set, the permission bits (within 0777, none of refusedBits) it is given once the
    // checks pass, through the descriptor and only when they differ, whatever the umask made.
    std::optional<mode_t> mode;
    // Whether a missing regular file is made, with `mode` (which must be set).
    bool create = false;
};
// The caller's own regular file that no one else may write: what a root program reads as its own.
[[nodiscard]] FileCheck OwnFileCheck();

// Every folder from `folder` up to "/", as written (links followed) and as its links resolve, is
// root's or the caller's and no other user may change its entries (a sticky folder, as /tmp,
// aside): ERROR_SUCCESS, else ERROR_ACCESS_DENIED with the first folder that fails in `offender`.
WIN32_INTERNAL DWORD CheckFoldersAbove(const std::string& folder, std::string* offender);

// Opens what is at the path without following a link and without blocking (a pipe or a device
// there does not stall the open), then checks the open descriptor. The descriptor (close-on-exec,
// blocking again) is the result; otherwise, with nothing opened:
//   a link                                 ERROR_CANT_RESOLVE_FILENAME
//   a pipe, socket or device               ERROR_BAD_FILE_TYPE
//   a folder where a file is wanted        ERROR_DIRECTORY_NOT_SUPPORTED
//   a file where a folder is wanted        ERROR_DIRECTORY
//   another owner                          ERROR_INVALID_OWNER
//   writable by the group or others        ERROR_INVALID_ACL
//   nothing there                          ERROR_FILE_NOT_FOUND (ERROR_PATH_NOT_FOUND)
// `access` is O_RDONLY, O_WRONLY or O_RDWR; nothing is truncated, and nothing is created
// unless the check says so (ERROR_INVALID_PARAMETER for a check that cannot hold).
WIN32_INTERNAL Result<int> OpenCheckedFile(const std::string& path, int access,
                                           const FileCheck& check);

struct CreatedFile {
    HANDLE handle = nullptr;
    bool existed = false;  // the exported function reports ERROR_ALREADY_EXISTS with success
};
WIN32_INTERNAL Result<CreatedFile> OpenOrCreateFile(const std::string& path, DWORD access,
                                                    DWORD disposition, DWORD flagsAndAttributes);

[[nodiscard]] WIN32_INTERNAL DWORD DeletePath(const std::string& path);
[[nodiscard]] WIN32_INTERNAL DWORD MakeDirectory(const std::string& path);
[[nodiscard]] WIN32_INTERNAL DWORD RemoveEmptyDirectory(const std::string& path);
[[nodiscard]] WIN32_INTERNAL DWORD CopyRegularFile(const std::string& from, const std::string& to,
                                                   bool failIfExists);
[[nodiscard]] WIN32_INTERNAL DWORD MovePath(const std::string& from, const std::string& to,
                                            DWORD flags);
// Records a move (or a deletion, when `to` is empty) for the next start of the machine as
// Windows does: two strings appended to the REG_MULTI_SZ value "PendingFileRenameOperations"
// under HKLM\SYSTEM\CurrentControlSet\Control\Session Manager: "\??\" + the source, then
// "\??\" + the target ("!\??\" + the target when `replace`), or an empty string for a
// deletion. Only root may (ERROR_ACCESS_DENIED). The paths are the Linux paths.
[[nodiscard]] WIN32_INTERNAL DWORD ScheduleMoveAtRestart(const std::string& from,
                                                         const std::string& to,
                                                         bool replace = false);

// Windows wildcard match: '*' any run, '?' one character, without regard to ASCII case; a
// pattern ending in ".*" also matches a name without an extension ("*.*" matches everything).
WIN32_INTERNAL bool WildcardMatch(std::string_view pattern, std::string_view name);

// Starts a folder search for a pattern (folder and a last component that may hold wildcards).
// The entries are listed "." and ".." first, then by name without regard to case.
WIN32_INTERNAL Result<HANDLE> StartFind(const std::string& pattern);

// A new, never-before-seen file "<folder>/<prefix up to 3 chars><XXXX>.TMP", created with
// O_EXCL when `unique` is 0; else the name with that number, not created. The number is the
// result.
struct TempName {
    UINT unique = 0;
    std::string path;
};
WIN32_INTERNAL Result<TempName> MakeTempFileName(const std::string& folder,
                                                 const std::string& prefix, UINT unique);

// The absolute, lexically normalised form of a path ("." and ".." resolved, '/' separators;
// a trailing separator is kept).
WIN32_INTERNAL Result<std::string> FullPath(const std::string& path);
WIN32_INTERNAL Result<std::string> CurrentDirectory();

// A regular file its owner may not write (the read-only attribute).
inline bool IsReadOnlyFile(const struct stat& st) {
    return S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR);
}

}  // namespace win32
