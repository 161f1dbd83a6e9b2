// Sessions as systemd-logind reports them.
#pragma once

#include "zelsessions/Sessions.h"

namespace zelsessions {

int LogindSessions(std::vector<Session>* sessions);
uint32_t LogindSessionOfProcess(pid_t pid);
uint32_t LogindActiveConsoleSession();

}  // namespace zelsessions
