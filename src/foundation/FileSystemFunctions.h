// File-system helpers over the Win32 file API: existence tests, folder trees created and
// removed, the current directory and the split of a module's path. They keep no state, never
// throw and report through their results.
//
// Paths on this machine are Linux paths; '\' and '/' both separate folders.
#pragma once

#include <string>

#include <windows.h>

namespace Ambertide {

bool IsDirectory(LPCWSTR path);
bool IsFile(LPCWSTR path);
// Whether the path names an existing folder: false for a null or empty path, and for "." and
// "..", which name a folder only by where the process happens to stand.
bool DirectoryExists(LPCWSTR path);
bool IsRegularFile(LPCWSTR path);

// 0 when the path holds the caller's own regular file that no other user may write: opened
// without following a link or blocking, checked and closed again (ZelOpenCheckedFile). Else why
// not: ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND when nothing is there, otherwise the code of
// the refusal, which OwnFileRefusal puts in words; what is at the path is left as it is.
DWORD CheckOwnFile(LPCWSTR path);
// What a code of CheckOwnFile says of the file ("a link", "owned by another user" …).
const char16_t* OwnFileRefusal(DWORD error);

// Whether a failure of ZelTightenFolderAccess (or ZelSetOwnerOnlyAccess on a folder) means that
// what is at the path is not the caller's own folder (a link, another user's folder, something
// else): what it holds must not be used, as others could change it.
bool IsNotOwnFolder(DWORD error);

// Deletes what a search pattern (folder, separator, mask) matches; folders only when `recurse`
// is set, with everything in them. A link to a folder is removed itself, never entered. True
// when everything matched was deleted.
bool DeleteFiles(LPCWSTR pattern, bool recurse);

// Removes a folder and all it holds, read-only files too (a link is removed, its target kept).
// Refuses a null or empty path, "." and "..". True when it is gone.
bool DeleteDirectoryTree(LPCWSTR path);

// Creates a folder with its missing parents. A relative path resolves against the current
// directory. True when the folder exists afterwards; `error` (optional) gets 0, 87 for a missing
// path, 183 when the folder existed before, or the failure.
bool CreateDirectoryPath(LPCWSTR path, DWORD* error = nullptr);

// Creates an absolute folder path with its parents (the "\\?\" prefix kept on every level);
// 0 or the Win32 error. A folder that exists counts as success.
DWORD CreateDirectoryTree(LPCWSTR path);

// The current directory, empty when it cannot be read.
std::u16string GetCurrentFolder();

// The folder and file name of a module's path (null: the process image); false, outputs
// untouched, when the path is empty or has no separator.
bool SplitFolderAndName(HMODULE module, std::u16string& folder, std::u16string& name);

}  // namespace Ambertide
