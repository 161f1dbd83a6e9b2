// Starts a program in the logged-on user's session from wherever the caller runs: from the
// services' session (or as LocalSystem anywhere) as the console user, otherwise in the caller's
// own session. LocalSystem never starts the program with its own rights on a user's desktop.
#pragma once

#include <string>

#include "helpers/WinOSCruiser.h"

namespace ZelCommon {

class CRunWinProcessAsUser {
public:
    // cruiser: the wrappers every call goes through (the process's own by default).
    explicit CRunWinProcessAsUser(WinOSCruiser& cruiser = ProcessWinOSCruiser())
        : cruiser_(cruiser) {}

    // Starts the program at the path (used as given, typically quoted) with the arguments, and
    // does not wait for it. 0, 87 for an empty path (nothing starts, the text stays), or the
    // launch's error with the error text filled in; *started names the process on success.
    DWORD Run(const std::u16string& path, const std::u16string& arguments,
              std::u16string& errorText, LaunchedProcess* started = nullptr);

    // The uid Run starts the program as, read the same way: 0 with the uid, or the error with
    // its text.
    DWORD LaunchUserId(DWORD& uid, std::u16string& errorText);

private:
    // Whether the program starts as the console user (from the services' session, or as
    // LocalSystem anywhere) rather than as the caller.
    bool UsesUserContext();

    WinOSCruiser& cruiser_;
};

}  // namespace ZelCommon
