/*
 * RunMoodwell names the logger after the module that contains it, fills in the real collaborators
 * for every empty MoodwellParts member, and calls Host inside GuardedEntry. Host resolves the
 * install folder, builds the Moodwell.xml configuration and hands it to HostModules, which
 * initialises, starts, waits on and stops the module manager. A stage that cannot proceed writes
 * its reason into the shared failure text; only a refusal by the manager returns its status. Host
 * tears down in a fixed order and resets the manager last.
 */
#include "programs/envhost/MoodwellEntry.h"

#include <exception>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/exception/GuardedEntry.h"
#include "diagnostics/exception/QnException.h"
#include "framework/ModuleStatus.h"
#include "framework/host/AppConfigFactory.h"
#include "framework/host/ModuleManagerClient.h"
#include "framework/host/SecureDllSearch.h"
#include "messaging/product/ZelRegistry.h"

namespace Quillon::ZEL {

namespace {

using ETWLogging::LevelError;
using ETWLogging::LevelNormal;
using ETWLogging::LevelWarning;

constexpr char16_t kFunction[] = u"wWinMain";
// Passed to GuardedEntry as the result of a run that an exception escaped; RunMoodwell compares
// the result with it to give a generic reason.
constexpr int kUnsuccessful = static_cast<int>(0x80000002u);

// Lets tests replace any subset of the collaborators, because only empty members are filled.
void FillDefaults(MoodwellParts& parts) {
    if (!parts.enableSecureDllSearch) {
        parts.enableSecureDllSearch = [] { return Ostrand::enableSecureDllSearch(); };
    }
    if (!parts.installDir) {
        parts.installDir = [](std::u16string& folder) {
            return Messaging::Utilities::GetZelInstallDir(folder);
        };
    }
    if (!parts.moduleManager) {
        parts.moduleManager = [] { return Ostrand::ModuleManagerClient::getInstance(0); };
    }
}

// Runs the configuration's modules until each has asked to be unloaded; the exit code.
int HostModules(MoodwellParts& parts, const std::shared_ptr<Ostrand::AppConfig>& config,
                std::unique_ptr<Ostrand::ModuleManager>& manager, std::u16string& failure) {
    // Default-constructed: the run passes no module parameters of its own.
    const Ostrand::ModuleParameters parameters;
    // The manager comes back through the out parameter, so Host, not this function, decides when
    // it is destroyed.
    manager = parts.moduleManager();
    if (!manager) {
        failure = u"The module manager (Brantock.so) is not available.";
        // A missing manager is reported through failure, yet the exit code stays 0.
        return 0;
    }
    if (const Ostrand::ModuleStatus status = manager->initialize(config, parameters); status != 0) {
        ZEL_LOG(LevelError, kFunction, u"Manager initialize failed. %s",
                Ostrand::getModuleStatusName(status));
        failure =
            u"Manager initialize failed. " + std::u16string(Ostrand::getModuleStatusName(status));
        return static_cast<int>(status);
    }
    if (const Ostrand::ModuleStatus status = manager->start(); status != 0) {
        ZEL_LOG(LevelError, kFunction, u"Module start failed. %s",
                Ostrand::getModuleStatusName(status));
        failure = u"Module start failed. " + std::u16string(Ostrand::getModuleStatusName(status));
        return static_cast<int>(status);
    }
    ZEL_LOG(LevelNormal, kFunction, u"Wait until all the loaded modules call unload()");
    // Blocks until every loaded module has called unload; stop runs only after that.
    manager->wait();
    manager->stop();
    return 0;
}

int Host(MoodwellParts& parts, std::u16string& failure) {
    // A failure here is only logged, and hosting continues.
    if (!parts.enableSecureDllSearch()) {
        ZEL_LOG(LevelError, kFunction,
                u"Failed to Initialize Secure DLL loading, KB2533623 might not be installed, "
                u"continue...");
    }
    int result = 0;
    std::unique_ptr<Ostrand::AppConfigFactory> factory;
    std::shared_ptr<Ostrand::AppConfig> config;
    std::unique_ptr<Ostrand::ModuleManager> manager;
    std::u16string installDir;
    if (!parts.installDir(installDir)) {
        ZEL_LOG(LevelWarning, kFunction, u"Failed to get ZEL install directory.");
        failure =
            u"Failed to get ZEL install directory. (HKLM\\Software\\Quillon\\ZEL, "
            u"\"Install Dir\")";
    } else {
        const std::u16string path = installDir + u"/Moodwell.xml";
        ZEL_LOG(LevelNormal, kFunction, u"Add config file path to module params, %s", path);
        factory = std::make_unique<Ostrand::AppConfigFactory>();
        config = factory->createAppConfigFromFile(path);
        if (!config) {
            ZEL_LOG(LevelWarning, kFunction, u"Failed to get appConfig instance");
            failure = u"Failed to get appConfig instance (" + path + u")";
        } else {
            result = HostModules(parts, config, manager, failure);
        }
    }
    // Released in this order before the manager, which is reset last.
    config.reset();
    factory.reset();
    installDir.clear();
    ZEL_LOG(LevelNormal, kFunction, u"Exit.");
    // Deleting the client destroys the manager instance and releases its library.
    manager.reset();
    return result;
}

}  // namespace

int RunMoodwell(MoodwellParts parts, std::u16string* failure) {
    std::u16string reason;
    const int result = GuardedEntry(u"" __FILE_NAME__, kFunction, __LINE__, kUnsuccessful, [&] {
        HMODULE self = nullptr;
        // With UNCHANGED_REFCOUNT, the handle of the module holding RunMoodwell is looked up
        // without adding a reference, so nothing needs freeing.
        GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(reinterpret_cast<const void*>(&RunMoodwell)), &self);
        ETWLogging::SetLoggerIdentity(nullptr, u"Moodwell", self, nullptr, 0);
        FillDefaults(parts);
        return Host(parts, reason);
    });
    // An escaping exception leaves reason empty; then the caller gets "An unexpected failure."
    // instead of nothing. A manager status equal to kUnsuccessful keeps its own reason, because
    // that reason is not empty.
    if (failure != nullptr) {
        *failure = result == kUnsuccessful && reason.empty() ? u"An unexpected failure." : reason;
    }
    return result;
}

}  // namespace Quillon::ZEL

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
    // Runs with default parts and drops the failure text.
    return Quillon::ZEL::RunMoodwell();
}
