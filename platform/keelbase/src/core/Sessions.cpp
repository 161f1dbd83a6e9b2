/*
 * Wrappers over the session library that turn its failures and its no-session value into 0.
 */
#include "core/Sessions.h"

#include <zelsessions/Sessions.h>

#include "zelsession.h"

namespace tidewire {

uint32_t SessionNumber(std::string_view sessionName) {
    return win32::SessionNumberOfLogindId(sessionName);
}

uint32_t SessionOfProcess(pid_t pid) {
    uint32_t session = 0;
    // A pid of zero or less gets 0 without asking the library, as does any nonzero result from it.
    if (pid <= 0 || zelsessions::SessionOfProcess(pid, &session) != 0) {
        return 0;
    }
    return session;
}

uint32_t ActiveConsoleSession() {
    const uint32_t session = zelsessions::ActiveConsoleSession();
    return session == zelsessions::kNoSession ? 0 : session;
}

}  // namespace tidewire
