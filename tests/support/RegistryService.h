// Test helper: the registry service of a machine root (which users other than the machine's
// owner need to reach its registry), started with start-registry for the test and stopped at
// its end.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include <windows.h>
#include <zelprotect.h>

#include "support/ProgramRunner.h"
#include "support/WideText.h"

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
    // The folder and the file are opened as every file in a folder another user could write is
    // (a test may open the machine root to other users): the folder, made 0755, must be this
    // process's own and is made no looser than that (ZelTightenFolderAccess); the file is this
    // process's own regular file, made or set 0644 whatever the umask (ZelCreateCheckedFile).
    static void WriteSettings(const std::string& root, const Settings& settings) {
        const std::string folder = root + "/settings";
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
            ADD_FAILURE() << "cannot make " << folder << ": " << std::strerror(errno);
            return;
        }
        if (!ZelTightenFolderAccess(W(folder).c_str())) {
            ADD_FAILURE() << folder << " is not a folder of this process's user: error "
                          << GetLastError();
            return;
        }
        const std::string path = folder + "/registry.conf";
        HANDLE file = ZelCreateCheckedFile(W(path).c_str(), GENERIC_WRITE, 0644);
        if (file == INVALID_HANDLE_VALUE) {
            ADD_FAILURE() << "cannot open " << path << ": error " << GetLastError();
            return;
        }
        const auto size = static_cast<DWORD>(settings.text.size());
        DWORD written = 0;
        const bool done = WriteFile(file, settings.text.data(), size, &written, nullptr) &&
                          written == size && SetEndOfFile(file);
        const DWORD error = GetLastError();
        CloseHandle(file);
        if (!done) {
            ADD_FAILURE() << "cannot write " << path << ": error " << error;
        }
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
