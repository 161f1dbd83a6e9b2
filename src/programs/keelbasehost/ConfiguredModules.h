// The modules keelbase-host runs: those of one application configuration (read by the module
// framework's configuration factory), through the module manager client (Brantock.so, found
// beside the program or in the platform's install folder). The platform's host runner drives
// them (KeelbaseHost.h). While they run the service holds the module host's running mark
// (HostRunningMark.h), by which the runner tells a stopped host from a slow one.
#pragma once

#include <memory>
#include <string>

#include "KeelbaseHost.h"
#include "framework/host/AppConfig.h"
#include "framework/host/HostRunningMark.h"
#include "framework/host/ModuleManager.h"

namespace keelbasehost {

class ConfiguredModules : public keelbase::HostedModules {
public:
    bool Configure(const std::string& path) override;
    bool Start(const keelbase::HostParameters& parameters) override;
    void Stop() override;

private:
    std::string path_;
    std::shared_ptr<Ostrand::AppConfig> config_;
    std::unique_ptr<Ostrand::ModuleManager> manager_;
    std::unique_ptr<Ostrand::HostRunningMark> mark_;
};

}  // namespace keelbasehost
