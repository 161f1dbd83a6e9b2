// What the bus client asks of the operating system: its own process id and the Windows session
// that process runs in. A narrow seam of two calls, so the client can be tested with any
// session and the process seam can serve it through a small adapter.
#pragma once

#include <memory>

#include <windows.h>

namespace Ostrand {

class ProcessSessionQuery {
public:
    virtual ~ProcessSessionQuery() = default;
    // GetCurrentProcessId.
    virtual DWORD getCurrentProcessId() = 0;
    // ProcessIdToSessionId: non-zero on success, with the session written.
    virtual BOOL processIdToSessionId(DWORD processId, DWORD* sessionId) = 0;
};

class ProcessAPI;

// The two queries over a process seam (a default ProcessAPI when none is given).
std::shared_ptr<ProcessSessionQuery> makeProcessSessionQuery(std::shared_ptr<ProcessAPI> api);

// The query the client uses when it is given none: the default ProcessAPI's.
std::shared_ptr<ProcessSessionQuery> makeDefaultProcessSessionQuery();

}  // namespace Ostrand
