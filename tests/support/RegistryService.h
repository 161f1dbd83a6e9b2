// Test helper: the registry service of a machine root (which users other than the machine's
// owner need to reach its registry), started with start-registry for the test and stopped at
// its end.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "support/ProgramRunner.h"

namespace zeltest {

class RegistryService {
public:
    // The lines of the service's settings file (its limits; see registry/ServiceSettings.h).
    struct Settings {
        std::string text;
    };

    // startRegistry: the path of the start-registry program (the build's by default).
    explicit RegistryService(std::string root, std::string startRegistry = ZEL_START_REGISTRY)
        : startRegistry_(std::move(startRegistry)), root_(std::move(root)) {
        started_ = RunProgram(startRegistry_, {"start", "--root", root_}) == 0;
    }
    // Started with these settings, written to the machine's settings file first.
    RegistryService(std::string root, const Settings& settings)
        : startRegistry_(ZEL_START_REGISTRY), root_(std::move(root)) {
        WriteSettings(root_, settings);
        started_ = RunProgram(startRegistry_, {"start", "--root", root_}) == 0;
    }
    // Writes the settings file of the machine root, replacing what it held; a service started
    // afterwards (in this process or by start-registry) reads it.
    static void WriteSettings(const std::string& root, const Settings& settings) {
        std::filesystem::create_directories(root + "/settings");
        std::ofstream(root + "/settings/registry.conf", std::ios::trunc) << settings.text;
    }
    ~RegistryService() {
        if (started_) {
            RunProgram(startRegistry_, {"stop", "--root", root_});
        }
    }
    RegistryService(const RegistryService&) = delete;
    RegistryService& operator=(const RegistryService&) = delete;

    bool started() const { return started_; }
    // The service's process (0 when it is not known).
    pid_t pid() const {
        int pid = 0;
        std::ifstream(root_ + "/registry/service.pid") >> pid;
        return pid;
    }

private:
    std::string startRegistry_;
    std::string root_;
    bool started_ = false;
};

}  // namespace zeltest
