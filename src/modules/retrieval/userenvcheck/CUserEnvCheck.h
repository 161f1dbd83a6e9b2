// The user-environment check run before each attempt to fetch a message. The runner's process
// cannot see the user's desktop, so CanRun starts the state host `Moodwell` in the logged-on
// user's session and waits for the state it publishes ("LoggedInUserEnvironmentCheck.Done");
// the bus handler OnUserEnvCheckMsg turns that payload into one environment state code.
//
// The state is subscribed per check, from the console user's new connections alone (the
// listener the module installs: Ostrand's subscribeFromUser): the check reads that user's uid as
// the launch will pick it, subscribes, launches, waits and unsubscribes. So on root's bus no other
// user's messages of that name reach the queue the state comes through. Only the host this check
// started counts: a payload is taken when the bus-stamped originator's
// pid and uid are those the launch reported. Payloads that arrive between the launch and the
// arming of the check are held (the last eight) and matched when it is armed. Any other payload
// is logged and changes nothing.
//
// The module keeps one check per process (ProcessUserEnvCheck()); tests make their own objects
// and replace the install folder lookup, the launch and the wait through the seams.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <windows.h>

#include "helpers/WinOSCruiser.h"
#include "framework/bus/Message.h"
#include "messaging/json/JsonText.h"

namespace Quillon::ZEL {

// Environment state codes. The name of codes 2 to 10 is the payload member that yields it.
enum UserEnvStateCode : INT32 {
    kUserEnvGood = 0,                                // no member is "True": nothing blocks
    kUserEnvUnknown = 1,                             // no payload processed since CanRun began
    kUserEnvScreenSaver = 2,                         // "ScreenSaver"
    kUserEnvFullScreen = 3,                          // "FullScreen"
    kUserEnvLockScreen = 4,                          // "LockScreen"
    kUserEnvNoInternet = 5,                          // "NoInternet"
    kUserEnvMetroMode = 6,                           // "MetroMode"
    kUserEnvRetailMode = 7,                          // "RetailMode"
    kUserEnvInternetDetectionError = 8,              // "InternetDetectionError"
    kUserEnvGetNotificationStateDetectionError = 9,  // "GetNotificationStateDetectionError"
    kUserEnvRetialModeDetectionError = 10,           // "RetialModeDetectionError"
};

// The code a payload member name yields (exact, case-sensitive), 1 for any other name.
INT32 UserEnvStateCodeOf(const std::u16string& name);

// "Current state: <name> Detected" for codes 2 to 10, "Couldnot Process" for any other.
std::u16string UserEnvStateText(INT32 code);

// What the check calls outside itself; an empty member means the real call.
struct UserEnvCheckSeams {
    // The install folder (Messaging::Utilities::GetZelInstallDir); false when it cannot be read.
    std::function<bool(std::u16string& installDir)> getInstallDir;
    // Starts the quoted program in the user's session (ZelCommon::CRunWinProcessAsUser::Run with
    // empty arguments): 0 with *started filled in, or the launch's error with the error text.
    std::function<DWORD(const std::u16string& quotedPath, std::u16string& errorText,
                        ZelCommon::LaunchedProcess* started)>
        launch;
    // Waits for the check event (WaitForSingleObject): WAIT_OBJECT_0, WAIT_TIMEOUT or
    // WAIT_FAILED. Called once per check with the event and kWaitMilliseconds.
    std::function<DWORD(HANDLE event, DWORD milliseconds)> wait;
    // The uid the launch starts Moodwell as (CRunWinProcessAsUser::LaunchUserId): 0 with the uid,
    // or the error with its text.
    std::function<DWORD(DWORD& uid, std::u16string& errorText)> launchUserId;
    // How the started host stands (OpenProcess, GetExitCodeProcess): 0 with its exit code
    // (STILL_ACTIVE while it runs), or the error. Read once, when the wait gives up, for the
    // reason the trace keeps.
    std::function<DWORD(DWORD processId, DWORD& exitCode)> hostExitCode;
};

// How a check subscribes to the state for one user and ends that (the module's bus): subscribe
// answers whether the subscription is in place.
struct UserEnvStateListener {
    std::function<bool(DWORD uid)> subscribe;
    std::function<void()> unsubscribe;
};

class CUserEnvCheck {
public:
    static constexpr DWORD kWaitMilliseconds = 60000;
    // Payloads held between the launch and the arming of the check.
    static constexpr size_t kHeldPayloads = 8;
    // A longer payload is not read (the host's payload is about 150 characters).
    static constexpr size_t kMaxPayloadLength = 4096;

    explicit CUserEnvCheck(UserEnvCheckSeams seams = {});
    ~CUserEnvCheck();
    CUserEnvCheck(const CUserEnvCheck&) = delete;
    CUserEnvCheck& operator=(const CUserEnvCheck&) = delete;

    // Replaces the seams (tests; not while a check runs).
    void SetSeams(UserEnvCheckSeams seams);
    // The subscription each check makes (the module's, while it lives); empty: none (the state
    // reaches OnUserEnvCheckMsg some other way).
    void SetListener(UserEnvStateListener listener);

    // The environment state code; the retry loop sets it to 0 at the start of each round.
    INT32 GetStateCode() const;
    void SetStateCode(INT32 code);

    // Runs one check (on the getter's thread): code := 1, reads the console user's uid and
    // subscribes to the state from that user's new connections, starts `Moodwell` from the
    // install folder, waits for its payload, closes the event and unsubscribes. Returns
    // isUserEnvCheckSucceeded() (the getter's judgement of the code); errorText names what failed.
    BOOL CanRun(std::u16string& errorText, const std::function<BOOL()>& isUserEnvCheckSucceeded);

    // The handler of "LoggedInUserEnvironmentCheck.Done" (on a bus thread); always 0.
    LONG OnUserEnvCheckMsg(const Ostrand::Message& message);

    // Reads the payload's root object into the code: the last member whose value is "True"
    // decides; none → 0. 1 when a known member was "True", else 0. description collects the
    // member texts, separated by " ,".
    int ProcessUserEnvMsgRecieved(const Quillon::json::Value& object, std::u16string& description);

    // Closes the check event if one is still open (the getter's destructor).
    void CloseCheckEvent();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The process's check, shared by the getters and the module's subscription.
CUserEnvCheck& ProcessUserEnvCheck();

}  // namespace Quillon::ZEL
