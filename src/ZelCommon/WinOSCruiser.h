// The one-call wrappers plus two operations of the messaging modules: the test for an active
// user session and the launch of a program in the caller's own session, without a window and
// without waiting for it. Both make every Win32 call through the wrapper slots, so a test
// double that overrides the slots controls them.
#pragma once

#include <string>

#include "ZelCommon/WinOSUtils.h"

namespace ZelCommon {

class WinOSCruiser : public WinOSUtils {
public:
    ~WinOSCruiser() override;

    // Finds the first active session of the local server. Answers 0 with its id, 1312 when no
    // user session is active (also when the active one is session 0), 1365 when the list is
    // empty, or the enumeration's own error. The id is 0xFFFFFFFF unless a session was found.
    virtual DWORD IsActiveSessionAvailable(DWORD& sessionId);

    // Starts the program at the path, with the arguments, in the caller's session and under the
    // caller's token, and closes the process and thread handles at once. Answers 0, or the
    // error of the process creation, with the error text filled in only on failure.
    DWORD LaunchProcess(const std::u16string& programPath, const std::u16string& arguments,
                        std::u16string& errorText);
};

// The process-wide cruiser for callers given no object of their own. It is built on first use
// and never destroyed, so it serves from start-up to exit.
WinOSCruiser& ProcessWinOSCruiser();

}  // namespace ZelCommon
