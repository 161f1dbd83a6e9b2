// The module the runner's legacy track hosts in the integration tests, in place of the retrieval
// module. Its start appends "start <pid> <cmdLine_In>" to runner-module.trace in the machine
// root and asks to be unloaded. A command line holding "/message_id:hold" first signals the
// event kHostingEvent and waits (at most a minute) for kReleaseEvent, so a test can start other
// runs while this one hosts.
#include <cstdlib>
#include <fstream>
#include <string>

#include <windows.h>

#include "foundation/HelperFunctions.h"
#include "framework/module/BaseModule.h"
#include "framework/module/ModuleFactory.h"

namespace {

constexpr char16_t kHostingEvent[] = u"Global\\RunnerTest.Hosting";
constexpr char16_t kReleaseEvent[] = u"Global\\RunnerTest.Release";
constexpr DWORD kFailsafeMs = 60000;

class RunnerTestModule : public Ostrand::BaseModule {
public:
    Ostrand::ModuleStatus start() override {
        const std::u16string line = setting(u"cmdLine_In");
        if (const char* root = std::getenv("ZEL_MACHINE_ROOT")) {
            std::ofstream(std::string(root) + "/runner-module.trace", std::ios::app)
                << "start " << GetCurrentProcessId() << ' ' << helper::ToUTF8(line) << '\n';
        }
        if (line.find(u"/message_id:hold") != std::u16string::npos) {
            HANDLE hosting = OpenEventW(EVENT_MODIFY_STATE, FALSE, kHostingEvent);
            HANDLE release = OpenEventW(SYNCHRONIZE, FALSE, kReleaseEvent);
            if (hosting != nullptr) {
                SetEvent(hosting);
                CloseHandle(hosting);
            }
            if (release != nullptr) {
                WaitForSingleObject(release, kFailsafeMs);
                CloseHandle(release);
            }
        }
        return unload();
    }

private:
    std::u16string setting(const std::u16string& key) const {
        auto it = settings_.find(key);
        return it == settings_.end() ? std::u16string() : it->second;
    }
};

}  // namespace

Ostrand::ModuleStatus CreateModuleInstance(Ostrand::Module** out) {
    return Ostrand::createModuleInstance<RunnerTestModule>(out);
}
