// The runner's entry: parses the command line of one request, chooses the message track from
// policy and runs the alert-manager track (hand the request to the sequencer and exit) or the
// legacy track (host the retrieval module until it unloads).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <windows.h>

#include "platformclient/MarlClientAPI.h"
#include "messaging/params/MessagingParams.h"
#include "programs/runner/AlertMgrMessagePath.h"
#include "programs/runner/BusHint.h"
#include "programs/runner/GetMessageTrack.h"
#include "programs/runner/LegacyMessagePath.h"

namespace Quillon::ZEL {

// The collaborators of one run; empty members get the real ones.
struct RunnerParts {
    std::function<std::shared_ptr<Ostrand::MarlClientAPI>()> marlClient;
    std::function<std::unique_ptr<CGetMessageTrack>()> track;
    std::function<std::unique_ptr<CAlertMgrMessagePath>(std::shared_ptr<Messaging::MessagingParams>,
                                                        std::shared_ptr<Ostrand::MarlClientAPI>)>
        alertPath;
    std::function<std::unique_ptr<CLegacyMessagePath>()> legacyPath;
    std::function<DWORD(const std::u16string& applicationId, bool status)> updateLastCadence;
    // Told, in an operator's words, why the alert-manager track handed the request to the
    // legacy track (nothing when it did not); empty: not told.
    std::function<void(const std::u16string& reason)> fallbackReason;
    // What the bus's open depends on, read when the bus could not be reached.
    std::function<BusFacts()> busFacts;
    // The seconds the legacy track waits for the vault's reply (the policy's request timeout),
    // read when the module host does not run or did not answer.
    std::function<DWORD(std::shared_ptr<Ostrand::MarlClientAPI> client)> vaultWaitSeconds;
    // The caller's user id: only root (0) may run a request, as only root's show is handed over
    // and only root opens the legacy track's objects.
    std::function<DWORD()> userId;
    // Keeps the refusal of another user's run where the operator finds it (RecordRefusal).
    std::function<void(const std::u16string& refusal, const std::u16string& commandLine)>
        recordRefusal;
};

// What the hand-over's reason names beside the first track's result: read only for the results
// that need them.
struct FallbackFacts {
    BusFacts bus;
    DWORD vaultWaitSeconds = 30;  // the policy's default
};

// Why the alert-manager track handed the request over, in an operator's words, from its result
// and its error text: a module host that does not run or did not answer (and the legacy track's
// wait for the vault, which the same host serves), a bus that could not be reached and why, …
// (the error text in parentheses).
std::u16string FallbackReasonText(DWORD result, const std::u16string& errorText,
                                  const FallbackFacts& facts = {});

// Serves one request (the command line without the program path): 0, or -1 on failure; a caller
// other than root is refused at once (-1, NotRootText reported as an exception), before any track
// waits on what it may not open. Runs
// inside a guard: an escaping exception is reported and gives -1. COM is initialised on the
// calling thread for the run and uninitialised before returning.
int RunRequest(const std::u16string& commandLine, RunnerParts parts = {});

// The program's run: sets the runner's logger identity and the secure library search, then
// RunRequest; inside the same guard.
int RunProgram(const std::u16string& commandLine);

// After RunProgram: why its alert-manager track handed the request to the legacy track (empty
// when it did not), for the program's reason line.
std::u16string ProgramFallbackReason();

}  // namespace Quillon::ZEL

// RunProgram with the command line.
int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, LPWSTR commandLine, int show);
