// TolvaneReg: registers and unregisters an application code in the kit's shared application
// registry; when the last code goes, it runs the kit's installer to uninstall the kit and
// schedules the kit's leftovers for deletion at the next restart. It prints and logs nothing:
// its exit code (0 or 1) is its answer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <windows.h>

#include "foundation/time/Clock.h"
#include "programs/registrar/FileIO.h"
#include "programs/registrar/RegistrarAPI.h"

namespace Registrar {

// The installer's registry value and file names.
inline constexpr char16_t kInstallerKey[] = u"Software\\Quillon\\QnInst\\InstallSettings";
inline constexpr char16_t kInstallerValue[] = u"Install Dir";
inline constexpr char16_t kInstallerFile[] = u"QnInst";
inline constexpr char16_t kRegistryFile[] = u"appregistry.dat";
// Held exclusively while the registry is read, rewritten and handed off, so that registrars
// running at the same time take turns instead of losing each other's codes. The file is the
// registrar's user's alone (nobody else can open it, so nobody else can hold it).
inline constexpr char16_t kLockFile[] = u"appregistry.lock";
// How long a registrar waits for the registrar before it to finish (an uninstall it runs
// included) before it gives up with exit code 1, and how often it looks meanwhile.
inline constexpr DWORD kLockWaitMilliseconds = 120000;
inline constexpr DWORD kLockRetryMilliseconds = 100;

// The kit's data folder: the common program files folder + "/Quillon/TLVKIT".
bool GetSdkDataFolder(RegistrarAPI& api, std::u16string& folder);
// A string value of an HKEY_LOCAL_MACHINE key; false when the key or value cannot be read.
bool ReadInstallerDirectory(RegistrarAPI& api, const std::u16string& key,
                            const std::u16string& name, std::u16string& value);
// Starts the command line, waits for it to end and reads its exit code.
bool RunProcessAndWait(RegistrarAPI& api, const std::u16string& commandLine, DWORD& exitCode);
// Runs the installer with "/uninstall" and the kit's information file, then schedules the
// registrar's own file, the registry, its lock file and the data folder for deletion at the
// next restart. The installer runs only when its signature is trusted and only root can have
// put it there; false (nothing scheduled) when it cannot run or ends with a non-zero code.
bool UninstallSdk(RegistrarAPI& api);

// The whole run over the seams: the arguments after the program's name → the exit code. The
// clock times the wait for the registry's lock.
int Run(const std::vector<std::u16string>& arguments, RegistrarAPI& api,
        const std::shared_ptr<Messaging::IFileIO>& fileIO, Ambertide::Clock& clock);

}  // namespace Registrar

// The program's entry: argv[0] is the program's path and is not an option.
int wmain(int argc, WCHAR** argv);
