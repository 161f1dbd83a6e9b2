// The state host's run: hosts the modules of Moodwell.xml (the state publisher) through the
// module manager until each has asked to be unloaded, then stops. It reads no argument, opens no
// window and starts no thread of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <windows.h>

#include "framework/host/ModuleManager.h"

namespace Quillon::ZEL {

// The collaborators of one run; empty members get the real ones.
struct MoodwellParts {
    std::function<bool()> enableSecureDllSearch;
    std::function<bool(std::u16string& installDir)> installDir;
    std::function<std::unique_ptr<Ostrand::ModuleManager>()> moduleManager;
};

// Sets the logger identity "Moodwell" (before anything logs), then runs: 0 when the modules ran
// and unloaded or when the install folder, the configuration or the module manager is missing;
// the manager's status when it refused initialize or start. Runs inside a guard: an escaping
// exception is reported and gives MODULE_STATUS_UNSUCCESSFUL. When the modules did not run,
// `failure` (when given) says why, even where the exit code is 0.
int RunMoodwell(MoodwellParts parts = {}, std::u16string* failure = nullptr);

}  // namespace Quillon::ZEL

// RunMoodwell with the real collaborators.
int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, LPWSTR commandLine, int show);
