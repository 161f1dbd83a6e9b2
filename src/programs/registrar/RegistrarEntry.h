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
// The installer's exit codes that mean it did its work: 0, 3010 (done, a restart is required)
// and 1641 (done, a restart was started).
bool InstallerSucceeded(DWORD exitCode);
// True when `list` (PendingFileRenameOperations as stored: source and target strings in pairs)
// holds the deletion of `path` at the next restart.
bool IsDeletionPending(const std::u16string& list, const std::u16string& path);
// Runs the installer with "/uninstall" and the kit's information file, then schedules the
// registrar's own file, the registry, its lock file and the data folder for deletion at the
// next restart, each unless its deletion is pending already. The installer runs only when its
// signature is trusted and only root can have put it there (the file and every folder above
// it); false (nothing scheduled) when it cannot run or does not succeed, with the reason in
// `whyNot` (UTF-8, the end of a sentence: "the installer … did not …").
bool UninstallSdk(RegistrarAPI& api, std::string& whyNot);

// What a run answers: its exit code and, when it failed, the reason (one line, UTF-8) that the
// same decisions gave.
struct Outcome {
    int exitCode = 1;
    std::string reason;    // empty after a success
    bool request = false;  // the command line was a well-formed -register= or -unregister=
};

// The whole run over the seams: the arguments after the program's name → the outcome. The
// clock times the wait for the registry's lock.
Outcome Execute(const std::vector<std::u16string>& arguments, RegistrarAPI& api,
                const std::shared_ptr<Messaging::IFileIO>& fileIO, Ambertide::Clock& clock);
// Execute's exit code.
int Run(const std::vector<std::u16string>& arguments, RegistrarAPI& api,
        const std::shared_ptr<Messaging::IFileIO>& fileIO, Ambertide::Clock& clock);

}  // namespace Registrar
