/*
 * Runs the user-environment check and reads its answer. CanRun, on the getter's thread, starts the
 * state host and waits on an event, while OnUserEnvCheckMsg, on bus threads, turns the host's JSON
 * payload into one atomic state code. Both share a record under one mutex: payloads that arrive
 * before the launch returns are held. Once the record is armed with the started pid and uid, only
 * that sender's payloads are read and signal the event. CanRun then clears the record and
 * unsubscribes.
 */
#include "modules/retrieval/userenvcheck/CUserEnvCheck.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

#include <shlwapi.h>
#include <processthreadsapi.h>
#include <synchapi.h>

#include "helpers/CRunWinProcessAsUser.h"
#include "helpers/WinOSCruiser.h"
#include "diagnostics/ETWLogging.h"
#include "foundation/com/UniqueHandle.h"
#include "foundation/text/WideFormat.h"
#include "framework/bus/MessageOriginator.h"
#include "messaging/product/ZelRegistry.h"

namespace Quillon::ZEL {

namespace {

using ETWLogging::LevelError;
using ETWLogging::LevelNormal;
using ETWLogging::LevelWarning;

constexpr char16_t kCanRun[] = u"GathwickImpl::CanRun";
constexpr char16_t kOnMsg[] = u"GathwickImpl::OnUserEnvCheckMsg";
constexpr char16_t kProcess[] = u"GathwickImpl::ProcessUserEnvMsgRecieved";

// Indexed by state code in UserEnvStateCode's order; codes 0 and 1 have no payload name, so their
// entries are null.
constexpr const char16_t* kStateNames[] = {
    nullptr,
    nullptr,
    u"ScreenSaver",
    u"FullScreen",
    u"LockScreen",
    u"NoInternet",
    u"MetroMode",
    u"RetailMode",
    u"InternetDetectionError",
    u"GetNotificationStateDetectionError",
    u"RetialModeDetectionError",
};
constexpr INT32 kStateCount = static_cast<INT32>(std::size(kStateNames));

std::u16string Decimal(unsigned long long value) {
    return Ambertide::text::Format(u"%llu", value);
}

// A member value as the log shows it: a string as it stands, anything else as compact JSON.
std::u16string ValueText(const json::Value& value) {
    if (value.IsString()) {
        return std::u16string(value.GetString(), value.GetStringLength());
    }
    return json::WriteCompact(value);
}

// Only a JSON string matches; a boolean true is skipped by the payload reader.
bool IsString(const json::Value& value, std::u16string_view text) {
    return value.IsString() &&
           std::u16string_view(value.GetString(), value.GetStringLength()) == text;
}

}  // namespace

// Scans from 2, so the null entries are never compared; e.g. "LockScreen" gives 4, while
// "lockscreen" or an empty name gives 1.
INT32 UserEnvStateCodeOf(const std::u16string& name) {
    for (INT32 code = 2; code < kStateCount; ++code) {
        if (name == kStateNames[code]) {
            return code;
        }
    }
    return kUserEnvUnknown;
}

std::u16string UserEnvStateText(INT32 code) {
    // The range check keeps 0, 1 and out-of-table codes from indexing a null or missing entry;
    // e.g. 3 gives "Current state: FullScreen Detected".
    if (code >= 2 && code < kStateCount) {
        return u"Current state: " + std::u16string(kStateNames[code]) + u" Detected";
    }
    return u"Couldnot Process";
}

// Shared by CanRun on the getter's thread and OnUserEnvCheckMsg on bus threads.
struct CUserEnvCheck::State {
    // A payload too long to be read is held as its length alone: anyone on the bus may publish
    // the state's name, at the bus's cap, as often as they like.
    struct Held {
        // Empty when the payload exceeded kMaxPayloadLength; length keeps the real size, so the
        // arming step can reject it without the text.
        std::u16string payload;
        size_t length = 0;
        Ostrand::MessageOriginator originator;
    };

    UserEnvCheckSeams seams;
    // Atomic because the getter reads and resets it without the record mutex while bus threads
    // store into it.
    std::atomic<INT32> code{0};
    std::mutex listenerMutex;
    UserEnvStateListener listener;

    // Guards the check record: the event, whether the launch has armed it, whom it expects,
    // and the payloads held until it is armed.
    std::mutex mutex;
    Ambertide::UniqueHandle<> event;
    // False from the event's creation until the launch returns; meanwhile payloads go to held
    // instead of being read.
    bool armed = false;
    DWORD expectedPid = 0;
    DWORD expectedUid = 0;
    std::deque<Held> held;
};

CUserEnvCheck::CUserEnvCheck(UserEnvCheckSeams seams) : state_(std::make_unique<State>()) {
    state_->seams = std::move(seams);
}

CUserEnvCheck::~CUserEnvCheck() {
    CloseCheckEvent();
}

void CUserEnvCheck::SetSeams(UserEnvCheckSeams seams) {
    state_->seams = std::move(seams);
}

void CUserEnvCheck::SetListener(UserEnvStateListener listener) {
    std::lock_guard lock(state_->listenerMutex);
    state_->listener = std::move(listener);
}

INT32 CUserEnvCheck::GetStateCode() const {
    return state_->code.load();
}

void CUserEnvCheck::SetStateCode(INT32 code) {
    state_->code.store(code);
}

// Example: {"ScreenSaver":"False","LockScreen":"True","NoInternet":"DetectionError"} skips
// ScreenSaver, stores 4 for LockScreen and only describes NoInternet. It leaves description
// "LockScreen Detected ,NoInternet Error Detected" and returns 1.
int CUserEnvCheck::ProcessUserEnvMsgRecieved(const json::Value& object,
                                             std::u16string& description) {
    ZEL_LOG(LevelNormal, kProcess, u"GathwickImpl::ProcessUserEnvMsgRecieved Start");
    bool found = false;
    if (object.IsObject()) {
        for (auto member = object.MemberBegin(); member != object.MemberEnd(); ++member) {
            const std::u16string name(member->name.GetString(), member->name.GetStringLength());
            ZEL_LOG(LevelNormal, kProcess, u"Environment Check: %s and it's value: %s", name,
                    ValueText(member->value));
            const bool isTrue = IsString(member->value, u"True");
            const bool isError = IsString(member->value, u"DetectionError");
            const INT32 code = UserEnvStateCodeOf(name);
            if ((!isTrue && !isError) || code == kUserEnvUnknown) {
                continue;
            }
            std::u16string text;
            if (isTrue) {
                text = name + u" Detected";
                // Each True member overwrites the code, so the last one in member order decides.
                state_->code.store(code);
                found = true;
            } else {
                text = name + u" Error Detected";
            }
            ZEL_LOG(LevelNormal, kProcess, u"%s", text);
            if (!description.empty()) {
                description += u" ,";
            }
            description += text;
        }
    }
    // With no True member, the 1 that CanRun stored becomes 0, so a payload read here never leaves
    // the code at 1.
    if (!found) {
        state_->code.store(kUserEnvGood);
    }
    ZEL_LOG(LevelNormal, kProcess, u"GathwickImpl::ProcessUserEnvMsgRecieved End");
    return found ? 1 : 0;
}

namespace {

bool TooLong(size_t length) {
    if (length <= CUserEnvCheck::kMaxPayloadLength) {
        return false;
    }
    ZEL_LOG(LevelWarning, kOnMsg,
            u"Message Received from User Environment State check is too long: %llu characters",
            static_cast<unsigned long long>(length));
    return true;
}

// Reads one payload into the check's code (the caller holds the record's mutex and signals).
void ReadPayload(CUserEnvCheck& check, const std::u16string& payload) {
    // An empty, oversized, unparseable or non-object payload leaves the code untouched, yet the
    // caller still signals, so the wait can end with the code still 1.
    if (payload.empty() || TooLong(payload.size())) {
        return;
    }
    ZEL_LOG(LevelNormal, kOnMsg, u"Message Received from User Environment State check: %s",
            payload);
    json::Document document;
    if (!json::ParseText(document, payload) || !document.IsObject()) {
        return;
    }
    ZEL_LOG(LevelNormal, kOnMsg,
            u"JSON response from User Environment State check are properly formatted JSON. Get the "
            u"result from the JSON Document.");
    std::u16string description;
    if (check.ProcessUserEnvMsgRecieved(document, description) == 0) {
        ZEL_LOG(LevelNormal, kOnMsg, u"User Environent status is good to show the message.");
    }
}

// The event is auto-reset: one SetEvent releases the one wait in CanRun, and signals given before
// the wait starts collapse into one.
void SignalProcessed(HANDLE event) {
    ZEL_LOG(LevelNormal, kOnMsg,
            u"Set the event that User Environment State message has been received and processed.");
    if (event != nullptr) {
        SetEvent(event);
    }
}

// The state is taken from the Moodwell this check started alone.
bool FromExpected(const Ostrand::MessageOriginator& originator, DWORD pid, DWORD uid) {
    Ostrand::OriginatorRule rule;
    rule.onlySender = Ostrand::ExpectedSender{pid, uid};
    return Ostrand::acceptOriginator(originator, rule);
}

void LogForeign(const Ostrand::MessageOriginator& originator) {
    ZEL_LOG(
        LevelWarning, kOnMsg,
        u"Ignored a user environment state not sent by the Moodwell this check started: pid %u, "
        u"uid %u, session %u",
        originator.pid, originator.uid, originator.sessionId);
}

DWORD RealHostExitCode(DWORD processId, DWORD& exitCode) {
    Ambertide::UniqueHandle<> process(
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
    if (!process) {
        return GetLastError();
    }
    return GetExitCodeProcess(process.Get(), &exitCode) ? DWORD{0} : GetLastError();
}

// Why no state came, for an operator reading the trace after the run: whether the host still
// runs (its state did not reach this process: its bus, or root's door, held it up) or ended
// without it.
std::u16string NoStateReason(const UserEnvCheckSeams& seams,
                             const ZelCommon::LaunchedProcess& host) {
    // Example: a host with pid 1200 and uid 1001 that is still running gives "Moodwell (pid 1200,
    // uid 1001) is still running: its state has not reached this process"; after it exits with 0,
    // the text says "ended with code 0".
    DWORD exitCode = 0;
    const DWORD read = seams.hostExitCode ? seams.hostExitCode(host.processId, exitCode)
                                          : RealHostExitCode(host.processId, exitCode);
    const std::u16string who =
        Ambertide::text::Format(u"Moodwell (pid %u, uid %u)", host.processId, host.userId);
    if (read != 0) {
        return who + Ambertide::text::Format(
                         u" cannot be looked at (error %u), and its state never reached "
                         u"this process",
                         read);
    }
    if (exitCode == static_cast<DWORD>(STILL_ACTIVE)) {
        return who + u" is still running: its state has not reached this process";
    }
    return who + Ambertide::text::Format(
                     u" ended with code %u without its state reaching this process", exitCode);
}

}  // namespace

// Under the record mutex, a payload is dropped when no check waits and held before arming. It is
// only logged when another sender stamped it, and otherwise read with the event signalled. Always
// returns 0.
LONG CUserEnvCheck::OnUserEnvCheckMsg(const Ostrand::Message& message) {
    ZEL_LOG(LevelNormal, kOnMsg, u"GathwickImpl::OnUserEnvCheckMsg Start");
    const Ostrand::MessageOriginator originator =
        Ostrand::readMessageOriginator(message.getHeader());
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->event) {
            ZEL_LOG(LevelNormal, kOnMsg,
                    u"No user environment check waits; the state message is ignored.");
        } else if (!state_->armed) {
            // The launch has not returned yet: keep the payload until it says whom to expect.
            if (state_->held.size() == kHeldPayloads) {
                state_->held.pop_front();
            }
            const std::u16string& payload = message.getPayload();
            // An oversized payload keeps only its length, so even a flood of large messages holds
            // at most eight small entries.
            const bool keep = payload.size() <= kMaxPayloadLength;
            state_->held.push_back({keep ? payload : std::u16string(), payload.size(), originator});
        } else if (!FromExpected(originator, state_->expectedPid, state_->expectedUid)) {
            LogForeign(originator);
        } else {
            ReadPayload(*this, message.getPayload());
            SignalProcessed(state_->event.Get());
        }
    }
    ZEL_LOG(LevelNormal, kOnMsg, u"GathwickImpl::OnUserEnvCheckMsg End");
    return 0;
}

void CUserEnvCheck::CloseCheckEvent() {
    std::lock_guard lock(state_->mutex);
    state_->event.Reset();
    state_->armed = false;
    state_->held.clear();
}

// The body runs in an immediately invoked lambda, so each failure returns early while the cleanup
// after it still runs; errorText holds the last failure's text.
BOOL CUserEnvCheck::CanRun(std::u16string& errorText,
                           const std::function<BOOL()>& isUserEnvCheckSucceeded) {
    ZEL_LOG(LevelNormal, kCanRun, u"GathwickImpl::CanRun Start");
    // Discards whatever a previous check left, so its event or held payloads cannot answer this
    // one.
    CloseCheckEvent();
    state_->code.store(kUserEnvUnknown);
    UserEnvStateListener listener;
    {
        std::lock_guard lock(state_->listenerMutex);
        // A copy, so this check subscribes and unsubscribes with the same pair even if SetListener
        // runs meanwhile.
        listener = state_->listener;
    }
    bool subscribed = false;

    [&] {
        ZEL_LOG(LevelNormal, kCanRun, u"Get ZEL install directory to invoke Moodwell.exe");
        std::u16string installDir;
        const bool haveDir = state_->seams.getInstallDir
                                 ? state_->seams.getInstallDir(installDir)
                                 : Messaging::Utilities::GetZelInstallDir(installDir);
        if (!haveDir) {
            errorText = u"Error getting ZEL install direcoty path";
            return;
        }
        const std::u16string path = installDir + u"/Moodwell";
        if (!PathFileExistsW(path.c_str())) {
            errorText = path + u" PathFileExists failed. error: " + Decimal(GetLastError());
            return;
        }

        ZEL_LOG(LevelNormal, kCanRun,
                u"Create an event to notify back once the message is recieved.");
        HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (event == nullptr) {
            errorText = u"CreateEvent failed, error " + Decimal(GetLastError());
            return;
        }
        {
            // Published before the subscribe and the launch, so a payload sent as soon as the host
            // starts is held rather than dropped.
            std::lock_guard lock(state_->mutex);
            state_->event.Reset(event);
            state_->armed = false;
            state_->held.clear();
        }

        // The user the launch will pick, read first: the state is subscribed from that user's
        // connections that join after this, so nothing another user sends under its name can
        // crowd it out.
        DWORD consoleUid = 0;
        // Read before subscribing and launching; on failure the reader's text stays in errorText
        // with the error number appended.
        const DWORD read =
            state_->seams.launchUserId
                ? state_->seams.launchUserId(consoleUid, errorText)
                : ZelCommon::CRunWinProcessAsUser().LaunchUserId(consoleUid, errorText);
        if (read != 0) {
            errorText += u" Reading the console user failed.Error : " + Decimal(read);
            return;
        }
        if (listener.subscribe) {
            if (!listener.subscribe(consoleUid)) {
                errorText = u"Failed to subscribe to User Environment State message.";
                return;
            }
            subscribed = true;
        }

        const std::u16string quoted = u"\"" + path + u"\"";
        ZelCommon::LaunchedProcess started;
        const DWORD result =
            state_->seams.launch
                ? state_->seams.launch(quoted, errorText, &started)
                : ZelCommon::CRunWinProcessAsUser().Run(quoted, u"", errorText, &started);
        // A failed launch never arms the record: the cleanup discards the held payloads and no
        // wait happens.
        if (result != 0) {
            ZEL_LOG(LevelError, kCanRun, u"%s", errorText);
            errorText += u" Running process in user account failed.Error : " + Decimal(result);
            return;
        }
        {
            // Arm the record and take what the host already published.
            std::lock_guard lock(state_->mutex);
            // Held payloads are replayed in arrival order under the same lock the handler takes,
            // so none is read twice or lost between the two paths. Every matching entry signals,
            // even one too long to read.
            state_->armed = true;
            state_->expectedPid = started.processId;
            state_->expectedUid = started.userId;
            for (const State::Held& held : state_->held) {
                if (!FromExpected(held.originator, started.processId, started.userId)) {
                    LogForeign(held.originator);
                    continue;
                }
                if (!TooLong(held.length)) {
                    ReadPayload(*this, held.payload);
                }
                // Several matches signal the auto-reset event several times but release the wait
                // once; the code ends as the last one read.
                SignalProcessed(state_->event.Get());
            }
            state_->held.clear();
        }
        // A launch under a different user from the one subscribed for is only logged; the check
        // still waits.
        if (started.userId != consoleUid) {
            ZEL_LOG(LevelWarning, kCanRun,
                    u"Moodwell runs as uid %u, not the console user read before (%u): its state "
                    u"is not subscribed",
                    started.userId, consoleUid);
        }

        ZEL_LOG(LevelNormal, kCanRun,
                u"Successfully launched Moodwell.exe. Wait for event to occur...");
        const DWORD waited = state_->seams.wait ? state_->seams.wait(event, kWaitMilliseconds)
                                                : WaitForSingleObject(event, kWaitMilliseconds);
        if (waited != WAIT_OBJECT_0) {
            // errorText is replaced by the wait result, e.g. WAIT_TIMEOUT (258) gives "Wait
            // timedout.258", and the host's status is read once for the trace.
            errorText = u"Wait timedout." + Decimal(waited);
            ZEL_LOG(LevelWarning, kCanRun,
                    u"User Environment Status Check event failed to signal after publishing the "
                    u"message. result = %d",
                    static_cast<INT32>(waited));
            ZEL_LOG(LevelError, kCanRun,
                    u"The user environment check gave up after %u ms with no state from the "
                    u"console user, so nothing is shown this run: %s",
                    kWaitMilliseconds, NoStateReason(state_->seams, started));
        } else {
            ZEL_LOG(LevelNormal, kCanRun, u"Signaled..");
        }
    }();

    {
        // Runs on every path: with the event reset and armed cleared, payloads still arriving are
        // dropped, not read into the code.
        std::lock_guard lock(state_->mutex);
        if (state_->event) {
            ZEL_LOG(LevelNormal, kCanRun, u"Close event handle.");
            state_->event.Reset();
        }
        state_->armed = false;
        state_->held.clear();
    }
    // Unsubscribed only after the record is closed, so a payload racing the unsubscribe finds no
    // check waiting.
    if (subscribed && listener.unsubscribe) {
        listener.unsubscribe();
    }

    // The result is wholly the callback's judgement of the stored code; errorText reports failures
    // separately.
    const BOOL result = isUserEnvCheckSucceeded();
    ZEL_LOG(LevelNormal, kCanRun, u"GathwickImpl::CanRun result = %d End", result);
    return result;
}

// A function-local static: created on first use with empty seams, which select the real calls, and
// shared by every caller in the process.
CUserEnvCheck& ProcessUserEnvCheck() {
    static CUserEnvCheck check;
    return check;
}

}  // namespace Quillon::ZEL
