#include "programs/registrar/RegistrarEntry.h"

#include <shlobj.h>

#include <algorithm>

#include <zeltext.h>

#include "foundation/OSInfo.h"
#include "programs/registrar/JSONParser.h"
#include "programs/registrar/ReferenceProvider.h"
#include "programs/registrar/RegistrarRequest.h"

namespace Registrar {
namespace {

constexpr int kSuccess = 0;
constexpr int kFailure = 1;

std::u16string Join(const std::u16string& folder, const std::u16string& name) {
    return folder + u"/" + name;
}

// Holds the registry's lock file, locked, for the rest of the run.
class RegistryLock {
public:
    explicit RegistryLock(RegistrarAPI& api) : api_(api) {}
    ~RegistryLock() {
        if (file_ != INVALID_HANDLE_VALUE) {
            api_.closeHandle(file_);  // closing the handle releases the lock
        }
    }
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;

    // Makes the data folder where it is missing, then waits for the lock, at most
    // kLockWaitMilliseconds.
    bool Take(const std::u16string& dataFolder, Ambertide::Clock& clock) {
        const size_t kitFolder = dataFolder.rfind(u'/');
        if (kitFolder == std::u16string::npos ||
            !api_.createDirectory(dataFolder.substr(0, kitFolder)) ||
            !api_.createDirectory(dataFolder)) {
            return false;
        }
        file_ = api_.openLockFile(Join(dataFolder, kLockFile));
        if (file_ == INVALID_HANDLE_VALUE) {
            return false;
        }
        const ULONGLONG deadline = clock.TickCount() + kLockWaitMilliseconds;
        for (;;) {
            const DWORD locked = api_.tryLockFileExclusive(file_);
            if (locked != ERROR_LOCK_VIOLATION) {
                return locked == ERROR_SUCCESS;
            }
            const ULONGLONG now = clock.TickCount();
            if (now >= deadline) {
                return false;
            }
            clock.Sleep(
                static_cast<DWORD>(std::min<ULONGLONG>(kLockRetryMilliseconds, deadline - now)));
        }
    }

private:
    RegistrarAPI& api_;
    HANDLE file_ = INVALID_HANDLE_VALUE;
};

Outcome Succeeded() {
    return Outcome{kSuccess, std::string(), true};
}

Outcome Failed(std::string reason) {
    return Outcome{kFailure, std::move(reason), true};
}

std::string Utf8(const std::u16string& text) {
    return zel::text::ToUtf8(text, zel::text::Invalid::Replace).value_or(std::string());
}

// The uninstall hand-off, for a run that came to it for the reason `why` ("the code A was the
// last one").
Outcome HandOff(RegistrarAPI& api, const std::string& why) {
    std::string whyNot;
    if (UninstallSdk(api, whyNot)) {
        return Succeeded();
    }
    return Failed(why + ", so the kit was to be uninstalled, but " + whyNot);
}

Outcome Register(Messaging::ReferenceManager& manager, const std::u16string& code,
                 const std::string& notWritten) {
    if (!manager.references().insert(code).second) {
        return Failed("the code " + Shown(code) + " is registered already");
    }
    return manager.provider().WriteReferences(manager.references()) ? Succeeded()
                                                                    : Failed(notWritten);
}

// An unregister over a registry that was read (and exists).
Outcome Unregister(Messaging::ReferenceManager& manager, const std::u16string& code,
                   const std::u16string& registryPath, const std::string& notWritten,
                   RegistrarAPI& api) {
    const std::string shown = Shown(code);
    if (manager.references().empty()) {
        // Only the last code's unregister empties the registry. When that hand-off succeeded,
        // the registry's deletion at the restart is pending; when it did not, nothing was
        // scheduled, and the hand-off is tried again.
        std::u16string pending;
        const LONG read = api.queryPendingRenames(pending);
        if (read != ERROR_SUCCESS && read != ERROR_FILE_NOT_FOUND) {
            return Failed("the code " + shown +
                          " is not registered, and whether the kit's uninstall was handed off "
                          "cannot be told: the pending file operations cannot be read (" +
                          "error " + std::to_string(read) + ")");
        }
        if (IsDeletionPending(pending, registryPath)) {
            return Failed("the code " + shown +
                          " is not registered: no code is, and the kit's uninstall was handed "
                          "off already (its files go at the next restart)");
        }
        return HandOff(api,
                       "no code is registered since an uninstall of the kit that did not "
                       "succeed");
    }
    if (manager.references().erase(code) == 0) {
        return Failed("the code " + shown + " is not registered");
    }
    if (!manager.provider().WriteReferences(manager.references())) {
        return Failed(notWritten);
    }
    if (!manager.references().empty()) {
        return Succeeded();
    }
    return HandOff(api, "the code " + shown + " was the last one");
}

}  // namespace

bool GetSdkDataFolder(RegistrarAPI& api, std::u16string& folder) {
    std::u16string common;
    // Created when missing: a Windows machine always has it, a fresh emulated one may not.
    if (FAILED(api.getFolderPath(CSIDL_PROGRAM_FILES_COMMON | CSIDL_FLAG_CREATE, common)) ||
        common.empty()) {
        return false;
    }
    folder = common + u"/Quillon/TLVKIT";
    return true;
}

bool ReadInstallerDirectory(RegistrarAPI& api, const std::u16string& key,
                            const std::u16string& name, std::u16string& value) {
    return api.queryMachineString(key, name, value) == ERROR_SUCCESS;
}

bool RunProcessAndWait(RegistrarAPI& api, const std::u16string& commandLine, DWORD& exitCode) {
    PROCESS_INFORMATION process{};
    if (!api.createProcess(commandLine, process)) {
        return false;
    }
    bool ended = api.waitForSingleObject(process.hProcess, INFINITE) == WAIT_OBJECT_0;
    ended = ended && api.getExitCodeProcess(process.hProcess, exitCode);
    api.closeHandle(process.hThread);
    api.closeHandle(process.hProcess);
    return ended;
}

bool InstallerSucceeded(DWORD exitCode) {
    return exitCode == ERROR_SUCCESS || exitCode == ERROR_SUCCESS_REBOOT_REQUIRED ||
           exitCode == ERROR_SUCCESS_REBOOT_INITIATED;
}

bool IsDeletionPending(const std::u16string& list, const std::u16string& path) {
    const std::u16string source = u"\\??\\" + path;
    // Pairs of strings, each ended by a NUL: the source, then the target (empty: a deletion).
    size_t at = 0;
    while (at < list.size()) {
        const size_t sourceEnd = list.find(u'\0', at);
        if (sourceEnd == std::u16string::npos || sourceEnd == at) {
            return false;  // the list's end (an empty source) or an unterminated last string
        }
        const size_t targetEnd = list.find(u'\0', sourceEnd + 1);
        if (targetEnd == std::u16string::npos) {
            return false;
        }
        if (targetEnd == sourceEnd + 1 && list.compare(at, sourceEnd - at, source) == 0) {
            return true;
        }
        at = targetEnd + 1;
    }
    return false;
}

bool UninstallSdk(RegistrarAPI& api, std::string& whyNot) {
    std::u16string installFolder;
    std::u16string dataFolder;
    if (!ReadInstallerDirectory(api, kInstallerKey, kInstallerValue, installFolder)) {
        whyNot = "the installer's folder is not in the registry (HKLM\\" + Utf8(kInstallerKey) +
                 ", \"" + Utf8(kInstallerValue) + "\")";
        return false;
    }
    if (!GetSdkDataFolder(api, dataFolder)) {
        whyNot = "the kit's data folder cannot be found";
        return false;
    }
    // The installer runs as this process's user (an administrator's): only a signed file that
    // nobody else can have replaced, nor any folder above it, is started.
    const std::u16string installer = Join(installFolder, kInstallerFile);
    const std::string shown = Utf8(installer);
    if (api.isFileTrusted(installer) != ERROR_SUCCESS) {
        whyNot = "the installer " + shown + " is not signed by a trusted signer";
        return false;
    }
    std::u16string unsafePart;
    if (!api.isFileOwnerProtected(installer, unsafePart)) {
        whyNot = "the installer " + shown + " could have been replaced by a user other than root";
        if (!unsafePart.empty()) {
            whyNot += ": " + Utf8(unsafePart) +
                      (unsafePart == installer ? std::string(" may be changed by another user")
                                               : " is a folder another user may change");
        }
        return false;
    }
    const std::u16string informationFile =
        api.getPlatform() == Ambertide::internal::kPlatformX64 ? u"tlvkit64.inf" : u"tlvkit.inf";
    const std::u16string commandLine =
        u"\"" + installer + u"\" /uninstall \"" + Join(dataFolder, informationFile) + u"\"";
    DWORD exitCode = 0;
    if (!RunProcessAndWait(api, commandLine, exitCode)) {
        whyNot = "the installer " + shown + " could not be run to its end";
        return false;
    }
    if (!InstallerSucceeded(exitCode)) {
        whyNot = "the installer " + shown + " ended with exit code " + std::to_string(exitCode);
        return false;
    }
    std::vector<std::u16string> leftovers;
    std::u16string self;
    if (api.getModuleFileName(self) > 0 && !self.empty()) {
        leftovers.push_back(self);
    }
    for (const char16_t* name : {kRegistryFile, kLockFile}) {
        leftovers.push_back(Join(dataFolder, name));
    }
    leftovers.push_back(dataFolder);
    // A hand-off after an earlier one (a code registered and unregistered again before the
    // restart) finds its deletions pending: each is recorded once.
    std::u16string pending;
    (void)api.queryPendingRenames(pending);  // nothing readable: nothing pending
    for (const std::u16string& path : leftovers) {
        if (!IsDeletionPending(pending, path)) {
            api.deleteAtRestart(path);
        }
    }
    return true;
}

Outcome Execute(const std::vector<std::u16string>& arguments, RegistrarAPI& api,
                const std::shared_ptr<Messaging::IFileIO>& fileIO, Ambertide::Clock& clock) {
    if (!api.enableSecureDllSearch()) {
        return Outcome{kFailure, "the library search cannot be restricted to the system folder"};
    }
    const Request request = ParseRequest(arguments);
    if (!request.refusal.empty()) {
        return Outcome{kFailure, request.refusal};
    }
    if (request.option == u"?") {
        return Outcome{kSuccess, std::string()};  // the program shows the usage
    }
    std::u16string dataFolder;
    if (!GetSdkDataFolder(api, dataFolder)) {
        return Failed(
            "the kit's data folder (the common program files folder and Quillon/TLVKIT) cannot "
            "be found");
    }
    const std::u16string registryPath = Join(dataFolder, kRegistryFile);
    const std::string notWritten =
        "the application registry " + Utf8(registryPath) + " or its lock cannot be written";
    RegistryLock lock(api);
    if (!lock.Take(dataFolder, clock)) {
        return Failed(notWritten);
    }
    const bool fileExists = fileIO->Exists(registryPath);
    auto provider = std::make_shared<Messaging::JSONReferenceProvider>(
        std::make_shared<Messaging::JSONParser>(), fileIO, registryPath);
    Messaging::ReferenceManager manager(provider);
    const bool opened = provider->Open();
    const bool read = opened && provider->ReadReferences(manager.references());
    // A registry that is there but cannot be read is left alone: overwriting it would drop
    // every other product's code, and uninstalling would remove the kit from under them.
    if (fileExists && !read) {
        return Failed("the application registry " + Utf8(registryPath) +
                      " cannot be read; it is left as it is");
    }
    if (request.option == u"register") {
        return Register(manager, request.value, notWritten);
    }
    if (!fileExists) {
        return HandOff(api, "there is no application registry");
    }
    return Unregister(manager, request.value, registryPath, notWritten, api);
}

int Run(const std::vector<std::u16string>& arguments, RegistrarAPI& api,
        const std::shared_ptr<Messaging::IFileIO>& fileIO, Ambertide::Clock& clock) {
    return Execute(arguments, api, fileIO, clock).exitCode;
}

}  // namespace Registrar
