// Files only their owner may touch: whether a program file is safe to start from a process of
// the machine's owner (only the owner could have put it there or change it), lock files that
// nobody else can hold, making a file that holds secrets or other users' data its owner's alone,
// and opening a file in a folder another user could write only when it is the caller's own.
#pragma once

#include "minwindef.h"

// TRUE when the absolute path names a regular file (not a link) that is owned by root and
// writable by neither its group nor others, and every folder above it, up to "/", both as the
// path is written and as its links resolve, is owned by root or the caller and writable by
// neither its group nor others, unless it is sticky (as a secure library search checks its
// folders). FALSE otherwise, with the last error ERROR_ACCESS_DENIED (or ERROR_BAD_PATHNAME for
// a relative path, or the error of the failed look-up, such as ERROR_FILE_NOT_FOUND).
WINBASEAPI BOOL WINAPI ZelIsFileOwnerProtected(LPCWSTR path);
// ZelIsFileOwnerProtected that also names, on ERROR_ACCESS_DENIED, the file or folder that
// another user could change, in `part` (`chars` characters with the terminator; empty when
// nothing is named; ERROR_INSUFFICIENT_BUFFER when the name does not fit).
// Differences from Windows: no such function; a Windows caller reads the ACLs of the path.
WINBASEAPI BOOL WINAPI ZelCheckFileOwnerProtected(LPCWSTR path, LPWSTR part, DWORD chars);

// Opens the file at the path for reading as a lock file that is the caller's alone: a regular
// file owned by the caller's effective user that its group and others may not open (mode 0600),
// created so when missing (whatever the umask) and never reached through a link. Whatever else
// is at the path (a file of another user or one that others may open, as an earlier version
// made, a link, a pipe) is removed and a new file made in its place, so locks held on it stop
// counting and nobody else can open the new one. The handle takes LockFileEx locks of the
// whole file and is closed with CloseHandle. INVALID_HANDLE_VALUE on failure, with the last
// error (ERROR_ACCESS_DENIED when what is at the path cannot be replaced, ERROR_PATH_NOT_FOUND
// for a missing folder).
// Differences from Windows: no such function; a Windows caller would give CreateFileW a
// security descriptor for the owner alone.
WINBASEAPI HANDLE WINAPI ZelOpenOwnerOnlyFile(LPCWSTR path);
// Gives the file (mode 0600) or folder (mode 0700) at the path to its owner alone, whatever the
// process's umask made of it, when that owner is the caller's effective user: opened and checked
// as ZelOpenCheckedFile does, and changed through what was opened. A link is not followed
// (ERROR_CANT_RESOLVE_FILENAME); a pipe, socket or device (ERROR_BAD_FILE_TYPE) and a file or
// folder of another user (ERROR_INVALID_OWNER) are refused and left as they are.
WINBASEAPI BOOL WINAPI ZelSetOwnerOnlyAccess(LPCWSTR path);
// Makes an existing folder of the caller's effective user no looser than a folder the layer
// creates (mode 0755): what else its mode allows (group or others' write, set-id, sticky), as an
// earlier version's folder may have, is cleared; a folder within that mode is left as it is. A
// link is not followed (ERROR_CANT_RESOLVE_FILENAME); a folder of another user is not changed
// (ERROR_INVALID_OWNER), nor is anything that is not a folder (ERROR_DIRECTORY, or
// ERROR_BAD_FILE_TYPE for a pipe, socket or device).
// Differences from Windows: no such function; a Windows installer resets the folder's ACL.
WINBASEAPI BOOL WINAPI ZelTightenFolderAccess(LPCWSTR path);

// Makes a machine-wide folder in which every user keeps a folder of their own (as a Windows
// folder whose ACL lets users create folders they then own), with its missing parents: root's
// and sticky (mode 01777, whatever the umask), so nobody removes or renames another's entries.
// Only root makes it or gives an existing folder of root's that mode; for another user it must
// be there (ERROR_PATH_NOT_FOUND otherwise). A link, or a folder of another user, is refused
// with ERROR_ACCESS_DENIED.
// Differences from Windows: no such function; a Windows installer sets the folder's ACL.
WINBASEAPI BOOL WINAPI ZelCreateUsersFolder(LPCWSTR path);
// The caller's own folder in such a folder: "<usersFolder>/<user name>", made when missing and
// checked after it is opened without following a link: a folder of the caller's effective user
// that nobody else may enter (mode 0700; an own folder that others could enter is closed to
// them). The users' folder must be root's (ZelCreateUsersFolder makes it when root calls).
// What another user put at the name, or a link, is refused with
// HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED) and left as it is. The path, in memory the caller
// frees with CoTaskMemFree, is null on failure.
// Differences from Windows: no such function; on Windows the folder's ACL would say so.
WINBASEAPI HRESULT WINAPI ZelGetOwnUserFolder(LPCWSTR usersFolder, PWSTR* path);
// Opens an existing file in a folder another user could write (or once could): the path is
// opened without following a link and without blocking (a pipe or device there does not stall
// the caller), and what was opened must be a regular file owned by the caller's effective user
// that neither its group nor others may write. desiredAccess is GENERIC_READ, GENERIC_WRITE or
// both; nothing is created or truncated. The handle reads, writes and flushes like CreateFileW's
// and is closed with CloseHandle. INVALID_HANDLE_VALUE otherwise, with what is at the path left
// as it is and the last error saying why: ERROR_CANT_RESOLVE_FILENAME (a link),
// ERROR_BAD_FILE_TYPE (a pipe, socket or device), ERROR_DIRECTORY_NOT_SUPPORTED (a folder),
// ERROR_INVALID_OWNER (another owner), ERROR_INVALID_ACL (writable by the group or others),
// ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND (nothing there).
// Differences from Windows: no such function; a Windows caller would open with
// FILE_FLAG_OPEN_REPARSE_POINT and check the owner and DACL of the handle.
WINBASEAPI HANDLE WINAPI ZelOpenCheckedFile(LPCWSTR path, DWORD desiredAccess);
// ZelOpenCheckedFile that makes the file when nothing is at the path: created with the
// permission bits `mode` whatever the umask, and a file that was there, once it passed the same
// checks, given that mode. `mode` is within 0777 and lets neither the group nor others write
// (ERROR_INVALID_PARAMETER otherwise). A link, even one that leads nowhere, is neither followed
// nor created through (ERROR_CANT_RESOLVE_FILENAME); a missing folder is ERROR_PATH_NOT_FOUND.
// Nothing is truncated: a writer that replaces the content ends it with SetEndOfFile.
// Differences from Windows: no such function; a Windows caller would give CreateFileW
// OPEN_ALWAYS and a security descriptor, and check the owner and DACL of the handle.
WINBASEAPI HANDLE WINAPI ZelCreateCheckedFile(LPCWSTR path, DWORD desiredAccess, DWORD mode);
