#include "programs/registrar/RegistrarEntry.h"

#include <shlobj.h>

#include <algorithm>

#include "foundation/OSInfo.h"
#include "programs/registrar/CommandLineOptions.h"
#include "programs/registrar/JSONParser.h"
#include "programs/registrar/ReferenceProvider.h"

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

int Register(Messaging::ReferenceManager& manager, const std::u16string& code) {
    if (code.empty() || !manager.references().insert(code).second) {
        return kFailure;
    }
    return manager.provider().WriteReferences(manager.references()) ? kSuccess : kFailure;
}

int Unregister(Messaging::ReferenceManager& manager, const std::u16string& code,
               RegistrarAPI& api) {
    if (code.empty() || manager.references().erase(code) == 0) {
        return kFailure;
    }
    if (!manager.provider().WriteReferences(manager.references())) {
        return kFailure;
    }
    if (!manager.references().empty()) {
        return kSuccess;
    }
    return UninstallSdk(api) ? kSuccess : kFailure;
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

bool UninstallSdk(RegistrarAPI& api) {
    std::u16string installFolder;
    std::u16string dataFolder;
    if (!ReadInstallerDirectory(api, kInstallerKey, kInstallerValue, installFolder) ||
        !GetSdkDataFolder(api, dataFolder)) {
        return false;
    }
    // The installer runs as this process's user (an administrator's): only a signed file that
    // nobody else can have replaced is started.
    const std::u16string installer = Join(installFolder, kInstallerFile);
    if (api.isFileTrusted(installer) != ERROR_SUCCESS || !api.isFileOwnerProtected(installer)) {
        return false;
    }
    const std::u16string informationFile =
        api.getPlatform() == Ambertide::internal::kPlatformX64 ? u"tlvkit64.inf" : u"tlvkit.inf";
    const std::u16string commandLine =
        u"\"" + installer + u"\" /uninstall \"" + Join(dataFolder, informationFile) + u"\"";
    DWORD exitCode = 0;
    if (!RunProcessAndWait(api, commandLine, exitCode) || exitCode != 0) {
        return false;
    }
    std::u16string self;
    if (api.getModuleFileName(self) > 0 && !self.empty()) {
        api.deleteAtRestart(self);
    }
    api.deleteAtRestart(Join(dataFolder, kRegistryFile));
    api.deleteAtRestart(Join(dataFolder, kLockFile));
    api.deleteAtRestart(dataFolder);
    return true;
}

int Run(const std::vector<std::u16string>& arguments, RegistrarAPI& api,
        const std::shared_ptr<Messaging::IFileIO>& fileIO, Ambertide::Clock& clock) {
    CommandLineOptions options = CommandLineOptions::Registrar();
    if (!api.enableSecureDllSearch()) {
        return kFailure;
    }
    if (arguments.size() != 1 || !options.parse(arguments)) {
        return kFailure;
    }
    if (options.has(u"?")) {
        return kSuccess;  // the usage text is shown nowhere: the program prints nothing
    }
    const bool registering = options.has(u"register");
    if (!registering && !options.has(u"unregister")) {
        return kFailure;
    }
    std::u16string dataFolder;
    if (!GetSdkDataFolder(api, dataFolder)) {
        return kFailure;
    }
    RegistryLock lock(api);
    if (!lock.Take(dataFolder, clock)) {
        return kFailure;
    }
    const std::u16string registryPath = Join(dataFolder, kRegistryFile);
    const bool fileExists = fileIO->Exists(registryPath);
    auto provider = std::make_shared<Messaging::JSONReferenceProvider>(
        std::make_shared<Messaging::JSONParser>(), fileIO, registryPath);
    Messaging::ReferenceManager manager(provider);
    const bool opened = provider->Open();
    const bool read = opened && provider->ReadReferences(manager.references());
    // A registry that is there but cannot be read is left alone: overwriting it would drop
    // every other product's code, and uninstalling would remove the kit from under them.
    if (fileExists && !read) {
        return kFailure;
    }
    if (registering) {
        return Register(manager, options.value(u"register"));
    }
    // A registry with no code left is the state a failed hand-off leaves behind ({} is written
    // before the installer runs): it leads to the hand-off as a missing one does, so the last
    // code's uninstall can be tried again.
    if (!fileExists || manager.references().empty()) {
        return UninstallSdk(api) ? kSuccess : kFailure;
    }
    return Unregister(manager, options.value(u"unregister"), api);
}

}  // namespace Registrar

int wmain(int argc, WCHAR** argv) {
    std::vector<std::u16string> arguments;
    for (int i = 1; i < argc; ++i) {
        arguments.emplace_back(argv[i] != nullptr ? argv[i] : u"");
    }
    RegistrarAPI api;
    return Registrar::Run(arguments, api, std::make_shared<Messaging::FileIO>(),
                          *Ambertide::SystemClock());
}
