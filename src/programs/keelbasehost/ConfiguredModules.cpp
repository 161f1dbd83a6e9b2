#include "programs/keelbasehost/ConfiguredModules.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

#include "framework/PathHelpers.h"
#include "framework/host/AppConfigFactory.h"
#include "framework/host/ModuleManagerClient.h"
#include "zeltext.h"
#include "zeltool/CodeText.h"

namespace keelbasehost {

namespace {

// Why a configuration the factory refused cannot be used, as far as the service can tell: the
// file, the platform's install folder every configuration searches, or the file's contents.
std::string ConfigurationProblem(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        return "cannot be read: " + std::string(std::strerror(errno));
    }
    const std::u16string installFolderToken = u"$(Keelbase.InstallDir)";
    for (const std::u16string& folder : Ostrand::AppConfig::defaultSearchPaths()) {
        std::u16string resolved = folder;
        Ostrand::PathHelpers().replace(resolved);
        if (folder == installFolderToken && resolved.find(u"$(") != std::u16string::npos) {
            return "cannot be used: the platform's install folder is not in the registry "
                   "(HKLM\\SOFTWARE\\Quillon\\Keelbase has no \"Install Dir\" value; reg add "
                   "\"HKLM\\SOFTWARE\\Quillon\\Keelbase\" /v \"Install Dir\" /d <folder> sets it)";
        }
    }
    return "cannot be used: it is not an application configuration, or it names a folder this "
           "machine does not have (ZEL_LOG_STDERR=1 shows the reader's reason)";
}

}  // namespace

bool ConfiguredModules::Configure(const std::string& path) {
    path_ = path;
    const std::optional<std::u16string> widePath =
        zel::text::ToUtf16(path, zel::text::Invalid::Refuse);
    if (widePath) {
        config_ = Ostrand::AppConfigFactory().createAppConfigFromFile(*widePath);
    }
    if (!config_) {
        keelbase::HostSay("the configuration %s %s", path.c_str(),
                          ConfigurationProblem(path).c_str());
        return false;
    }
    return true;
}

bool ConfiguredModules::Start(const keelbase::HostParameters& parameters) {
    manager_ = Ostrand::ModuleManagerClient::getInstance(0);
    if (!manager_) {
        keelbase::HostSay("the module manager library is not available");
        return false;
    }
    if (manager_->initialize(config_, parameters) != MODULE_STATUS_SUCCESS) {
        keelbase::HostSay("the module manager refused the configuration %s", path_.c_str());
        manager_.reset();
        return false;
    }
    if (manager_->start() != MODULE_STATUS_SUCCESS) {
        keelbase::HostSay(
            "not every module started (the module manager's lines above name them); the others "
            "run");
    }
    // Held once the modules take their messages: a program that finds no mark knows at once
    // that no host would take its request.
    mark_ = std::make_unique<Ostrand::HostRunningMark>();
    if (!mark_->held()) {
        const std::string error = zeltool::CodeText(zeltool::CodeKind::Win32, mark_->error());
        keelbase::HostSay(
            "the module host's running mark cannot be made (error %s); without it the runner "
            "would take this host for stopped",
            error.c_str());
        mark_.reset();
        Stop();
        return false;
    }
    return true;
}

void ConfiguredModules::Stop() {
    // No new request counts on this host from here on.
    mark_.reset();
    if (manager_) {
        manager_->stop();
        manager_.reset();
    }
}

}  // namespace keelbasehost
