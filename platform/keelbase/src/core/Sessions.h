// Login sessions as the bus reports them: numbers, as the system expects of Windows sessions.
// They come from the machine's one session implementation (the machine's session table, else
// systemd-logind), the one the Windows layer uses; a process outside any login session (every
// process, where the table decides) is in session 0, which the system reads as "no user session".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>

namespace tidewire {

// A logind session id as a number, by the machine's one mapping (the Windows layer's
// ProcessIdToSessionId gives the same): a decimal id from 1 to 0x3FFFFFFF is that number
// ("3" → 3); any other id ("c1") a stable hash of it with the top bit set. Empty gives 0.
uint32_t SessionNumber(std::string_view sessionName);

// The login session of a process; 0 when it has none or logind cannot tell.
uint32_t SessionOfProcess(pid_t pid);

// The active session of seat0 (the console); 0 when there is none.
uint32_t ActiveConsoleSession();

}  // namespace tidewire
