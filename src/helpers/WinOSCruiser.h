// The one-call wrappers plus two operations of the messaging modules: the test for an active
// user session and the launch of a program in the caller's own session, without a window and
// without waiting for it. Both make every Win32 call through the wrapper slots, so a test
// double that overrides the slots controls them.
#pragma once

#include <string>

#include "helpers/WinOSUtils.h"
#include "zelidentity.h"

namespace ZelCommon {

// What a launch started: the program's process id and the user id it runs as (0xFFFFFFFF when
// that could not be read).
struct LaunchedProcess {
    DWORD processId = 0;
    DWORD userId = 0xFFFFFFFF;
};

class WinOSCruiser : public WinOSUtils {
public:
    ~WinOSCruiser() override;

    // Finds the first active session of the local server. Answers 0 with its id, 1312 when no
    // user session is active (also when the active one is session 0), 1365 when the list is
    // empty, or the enumeration's own error. The id is 0xFFFFFFFF unless a session was found.
    virtual DWORD IsActiveSessionAvailable(DWORD& sessionId);

    // One-call wrappers of the layer's user ids (zelidentity.h).
    virtual BOOL ZelGetTokenUserId(HANDLE token, LPDWORD userId);
    virtual DWORD ZelGetCurrentUserId();

    // Starts the program at the path, with the arguments, in the caller's session and under the
    // caller's token, and closes the process and thread handles at once. Answers 0, or the
    // error of the process creation, with the error text filled in only on failure.
    DWORD LaunchProcess(const std::u16string& programPath, const std::u16string& arguments,
                        std::u16string& errorText);

    // Starts the program at the path (one pair of enclosing quotes is stripped; that exact file
    // runs, the path and the arguments split by the Windows rules are its argv). With
    // userContext clear: in the caller's session and under its token, without a window. With
    // userContext set: as the user of the console session (else the first active session) on
    // "winsta0\default" with that user's environment block; only LocalSystem may (1314
    // otherwise, nothing starts). Answers 0 or the failing call's error, the error text (which
    // names the path as given) filled in only on failure; *started on success.
    DWORD LaunchProcess(const std::u16string& programPath, const std::u16string& arguments,
                        bool userContext, std::u16string& errorText,
                        LaunchedProcess* started = nullptr);

    // The uid of the user LaunchProcess with userContext set would start a program as (the
    // console session's user, else the first active session's): 0 with *userId, or the failing
    // call's error with the error text. Only LocalSystem may (1314 otherwise).
    DWORD ConsoleUserId(DWORD& userId, std::u16string& errorText);

private:
    // The user token of the console session (else the first active session's), as a launch in
    // the user's context takes it: 0 with the token (the caller closes it), or the failing
    // call's error with the error text.
    DWORD ConsoleUserToken(HANDLE& userToken, std::u16string& errorText);
    DWORD LaunchInherited(const std::u16string& application, std::u16string commandLine,
                          const std::u16string& programPath, std::u16string& errorText,
                          LaunchedProcess* started);
    DWORD LaunchInUserContext(const std::u16string& application, std::u16string commandLine,
                              const std::u16string& programPath, std::u16string& errorText,
                              LaunchedProcess* started);
};

// The process-wide cruiser for callers given no object of their own. It is built on first use
// and never destroyed, so it serves from start-up to exit.
WinOSCruiser& ProcessWinOSCruiser();

}  // namespace ZelCommon
