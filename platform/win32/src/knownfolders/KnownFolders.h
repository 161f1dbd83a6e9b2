// Where the emulated machine keeps its known folders, all under the machine root:
//   Windows, Windows/System32, Windows/SysWOW64, Windows/Temp (the users' temporary folder),
//   Windows/SystemTemp (root's),
//   ProgramData, Program Files (also the x64 folder), Program Files (x86), their Common Files,
//   Users/Public and Users/<user name> with Desktop, Documents and
//   AppData/{Local,LocalLow,Roaming}.
#pragma once

#include <string>

#include "minwindef.h"

#include "base/errors.h"

namespace win32 {

// The name of the caller's effective user (its passwd name, else "user<uid>"), which names its
// folder under Users.
WIN32_INTERNAL std::string UserName();

// A path handed out as the shell does: UTF-16 in memory the caller frees with CoTaskMemFree.
WIN32_INTERNAL HRESULT HandOutPath(const std::string& path, PWSTR* out);

// The Linux path of a known folder (no trailing '/'). `create` makes it, with its parents, when
// it is missing. Fails with ERROR_NOT_FOUND for an identifier this machine does not know, or
// with the machine root's error.
WIN32_INTERNAL Result<std::string> KnownFolderPath(const GUID& id, bool create);

// The same for a CSIDL number (flags masked off); ERROR_NOT_FOUND for an unknown number.
WIN32_INTERNAL Result<std::string> CsidlFolderPath(int csidl, bool create);

// The machine's Windows, System and Temp folders.
WIN32_INTERNAL Result<std::string> WindowsFolder(bool create);
WIN32_INTERNAL Result<std::string> SystemFolder(bool create);
// The caller's temporary folder: for root its own (RootTempFolder), for every other user the
// machine's shared Windows/Temp (01777, as /tmp). When root makes its own, it makes the shared
// one too, for the users.
WIN32_INTERNAL Result<std::string> TempFolder(bool create);
// Root's temporary folder, Windows/SystemTemp: root's, 0700, so no other user can fill it with
// names or plant one that root's processes then meet. `create` makes it when it is missing and
// checks it (opened without following a link: a folder, root's; its mode set to 0700): a link
// at its name fails with ERROR_CANT_RESOLVE_FILENAME, a folder of another owner with
// ERROR_INVALID_OWNER, and either is left as it is.
WIN32_INTERNAL Result<std::string> RootTempFolder(bool create);

// mkdir -p: creates the folder and its missing parents; ERROR_SUCCESS when it exists afterwards.
[[nodiscard]] WIN32_INTERNAL DWORD CreateFolderTree(const std::string& path);

}  // namespace win32
