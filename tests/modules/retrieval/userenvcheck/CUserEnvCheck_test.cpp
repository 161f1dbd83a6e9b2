// The user-environment check with its install folder, launch and wait replaced: payload
// readings, the stamped sender rule, payloads held until the check is armed, failures, and
// payloads racing the close of the check event.
#include "modules/retrieval/userenvcheck/CUserEnvCheck.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <processthreadsapi.h>
#include <synchapi.h>
#include <winerror.h>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/LogCapture.h"
#include "support/MachineRootFixture.h"
#include "support/ProcessMemory.h"

namespace {

using ETWLogging::testing::LogCapture;
using Quillon::ZEL::CUserEnvCheck;
using Quillon::ZEL::UserEnvCheckSeams;

constexpr DWORD kHostPid = 4242;
constexpr DWORD kHostUid = 1001;

// Widens by copying each char into one char16_t, which keeps the text only for ASCII input such as
// the paths built in this file.
std::u16string Wide(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

// A state message as the bus delivers it: stamped with the sender's uid, pid and session.
Ostrand::MessagePtr Stamped(const std::u16string& payload, DWORD pid = kHostPid,
                            DWORD uid = kHostUid, DWORD session = 1) {
    // Only the payload varies between messages; the message name and the Moodwell sender stay the
    // same in every test.
    auto message =
        Ostrand::Message::create(u"LoggedInUserEnvironmentCheck.Done", u"Moodwell", payload);
    // The header's extra words carry the uid first, then the pid, then zero. The logged stamps
    // such as "pid 999, uid 1001" come back in that order, so swapping the first two words would
    // swap every test's stamps.
    const DWORD extra[3] = {uid, pid, 0};
    std::memcpy(message->getHeader().originatorExtra, extra, sizeof extra);
    // The session shows up in the log line written for a sender that is not the host, such as
    // "session 3" in OnlyTheStartedHostCounts.
    message->getHeader().sessionId = session;
    return message;
}

// The arguments follow the member order LockScreen, ScreenSaver, RetailMode, MetroMode,
// FullScreen, NoInternet, and every value is written as a JSON string. So Payload(u"True", then
// five u"False") sets LockScreen only.
std::u16string Payload(const std::u16string& lock, const std::u16string& saver,
                       const std::u16string& retail, const std::u16string& metro,
                       const std::u16string& full, const std::u16string& net) {
    return u"{\"LockScreen\":\"" + lock + u"\",\"ScreenSaver\":\"" + saver +
           u"\",\"RetailMode\":\"" + retail + u"\",\"MetroMode\":\"" + metro +
           u"\",\"FullScreen\":\"" + full + u"\",\"NoInternet\":\"" + net + u"\"}";
}

// The baseline payload reads as state code 0, and Run returns TRUE only for that code.
const std::u16string kAllFalse =
    Payload(u"False", u"False", u"False", u"False", u"False", u"False");

// An install folder holding a `Moodwell` file, and seams that report a launched host and let
// each test decide what the host publishes, before the check is armed or while it waits.
class UserEnvCheckTest : public zeltest::MachineTest {
protected:
    // Each test gets an install folder holding a Moodwell file, because the check looks for that
    // file before it launches anything; the last block of FailuresLeaveCodeOneWithTheirText
    // removes it to show this.
    void SetUp() override {
        installDir = root() + "/install";
        std::filesystem::create_directories(installDir);
        std::ofstream(installDir + "/Moodwell") << "host";
        check.SetSeams(Seams());
    }

    UserEnvCheckSeams Seams() {
        UserEnvCheckSeams seams;
        // The folder comes back through Wide, so EachPayloadYieldsItsStateCode expects the
        // launched path to be this folder plus "/Moodwell", in quotes.
        seams.getInstallDir = [this](std::u16string& dir) {
            dir = Wide(installDir);
            return true;
        };
        // A nonzero consoleUserResult fails here, before any subscription, which gives the "no
        // console user" case its single "read user" call.
        seams.launchUserId = [this](DWORD& uid, std::u16string& errorText) {
            calls.push_back("read user");
            if (consoleUserResult != 0) {
                errorText = u"no console user";
                return consoleUserResult;
            }
            uid = kHostUid;
            return DWORD{0};
        };
        // Messages in beforeArming are delivered inside the launch, before processId and userId
        // are filled in. This models a host whose payload arrives before the check knows which pid
        // to expect.
        seams.launch = [this](const std::u16string& path, std::u16string& errorText,
                              ZelCommon::LaunchedProcess* started) {
            calls.push_back("launch");
            launchedPath = path;
            ++launches;
            if (launchResult != 0) {
                errorText = u"launch refused";
                return launchResult;
            }
            for (const auto& message : beforeArming) {
                check.OnUserEnvCheckMsg(*message);
            }
            started->processId = kHostPid;
            started->userId = kHostUid;
            return DWORD{0};
        };
        // Messages in whileWaiting arrive after the check is armed. With timeOut set, the seam
        // returns WAIT_TIMEOUT without looking at the event. Otherwise it blocks on the real event
        // for up to 30000 ms, so a payload that fails to signal slows a test rather than hanging
        // it.
        seams.wait = [this](HANDLE event, DWORD milliseconds) {
            calls.push_back("wait");
            waitedFor = milliseconds;
            ++waits;
            for (const auto& message : whileWaiting) {
                check.OnUserEnvCheckMsg(*message);
            }
            if (timeOut) {
                return static_cast<DWORD>(WAIT_TIMEOUT);
            }
            return WaitForSingleObject(event, 30000);
        };
        // Records which pid the give-up path asked about and answers with the configured exit code
        // and lookup result; AGiveUpTracesWhyNoStateCame varies both of these.
        seams.hostExitCode = [this](DWORD pid, DWORD& exitCode) {
            lookedAt = pid;
            exitCode = hostExitCode;
            return hostLookResult;
        };
        return seams;
    }

    // CanRun's callback turns the state code into the result, so Run is TRUE only when the check
    // ends with code 0.
    BOOL Run() {
        return check.CanRun(errorText, [this] { return check.GetStateCode() == 0 ? TRUE : FALSE; });
    }

    std::string installDir;
    CUserEnvCheck check;
    std::u16string errorText;
    std::u16string launchedPath;
    // When nonzero, the launch seam fails with this code and the text "launch refused", before any
    // held payload is delivered.
    DWORD launchResult = 0;
    bool timeOut = false;
    // These counters span every Run in a test and are never reset, so tests compare them against
    // values taken earlier.
    int launches = 0;
    int waits = 0;
    DWORD waitedFor = 0;
    std::vector<Ostrand::MessagePtr> beforeArming;
    std::vector<Ostrand::MessagePtr> whileWaiting;
    DWORD consoleUserResult = 0;
    DWORD lookedAt = 0;
    // Defaults to STILL_ACTIVE, so a give-up reports a running host unless a test sets an exit
    // code.
    DWORD hostExitCode = STILL_ACTIVE;
    DWORD hostLookResult = 0;
    // The seams' and the listener's calls, in order.
    std::vector<std::string> calls;
};

// Each check subscribes to the state from the console user (read before the launch picks that
// user) and unsubscribes after, whatever ends it; nothing is launched without the subscription.
TEST_F(UserEnvCheckTest, EachCheckSubscribesForTheConsoleUserBeforeTheLaunchAndUnsubscribesAfter) {
    // The listener reads this through a reference, so each case can change the subscription answer
    // before its Run.
    bool subscribeAnswer = true;
    check.SetListener({[&](DWORD uid) {
                           calls.push_back("subscribe " + std::to_string(uid));
                           return subscribeAnswer;
                       },
                       [&] { calls.push_back("unsubscribe"); }});
    // Each case lists the calls it expects, in order. A refused subscription stops before the
    // launch, and a failed console-user read stops before subscribing.
    const struct {
        const char* what;
        DWORD consoleUser;
        bool subscribes;
        DWORD launch;
        bool timesOut;
        std::vector<std::string> expected;
    } cases[] = {
        {"the host answers",
         0,
         true,
         0,
         false,
         {"read user", "subscribe 1001", "launch", "wait", "unsubscribe"}},
        {"the wait times out",
         0,
         true,
         0,
         true,
         {"read user", "subscribe 1001", "launch", "wait", "unsubscribe"}},
        {"the launch fails",
         0,
         true,
         1312,
         false,
         {"read user", "subscribe 1001", "launch", "unsubscribe"}},
        {"the subscription is refused", 0, false, 0, false, {"read user", "subscribe 1001"}},
        {"no console user", 1008, true, 0, false, {"read user"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture's fields persist across iterations, so each case first resets the calls, the
        // error text and every seam control it depends on.
        calls.clear();
        consoleUserResult = c.consoleUser;
        subscribeAnswer = c.subscribes;
        launchResult = c.launch;
        timeOut = c.timesOut;
        whileWaiting.clear();
        // The "all False" payload ends the wait with code 0. A timing-out case gets no payload,
        // because its seam returns before any payload could matter.
        if (!c.timesOut) {
            whileWaiting.push_back(Stamped(kAllFalse));
        }
        errorText.clear();
        const BOOL result = Run();
        EXPECT_EQ(calls, c.expected);
        // Only the two five-call cases reach the wait, and only the one that does not time out
        // yields TRUE. "The wait times out" has five calls but expects FALSE.
        EXPECT_EQ(result, c.expected.size() == 5 && !c.timesOut ? TRUE : FALSE);
    }
    // This is checked after the loop, when errorText still holds the text of the last case, "no
    // console user".
    EXPECT_NE(errorText.find(u"no console user"), std::u16string::npos);
    check.SetListener({});
}

struct PayloadCase {
    const char* name;
    std::u16string payload;
    INT32 code;
};

// Each case runs a full check with its payload delivered during the wait. Per these cases,
// LockScreen gives 4, ScreenSaver 2, FullScreen 3, MetroMode 6 and RetailMode 7. LockScreen with
// NoInternet gives 5, and the three error names give 8, 9 and 10. Only the exact string "True"
// counts. A payload that is not a JSON object, is empty, or is too long gives 1, even when it
// holds "LockScreen":"True".
TEST_F(UserEnvCheckTest, EachPayloadYieldsItsStateCode) {
    const std::vector<PayloadCase> cases = {
        {"all False", kAllFalse, 0},
        {"locked, internet", Payload(u"True", u"False", u"False", u"False", u"False", u"False"), 4},
        {"locked and no internet: the last True wins",
         Payload(u"True", u"False", u"False", u"False", u"False", u"True"), 5},
        {"screen saver", Payload(u"False", u"True", u"False", u"False", u"False", u"False"), 2},
        {"full screen", Payload(u"False", u"False", u"False", u"False", u"True", u"False"), 3},
        {"metro", Payload(u"False", u"False", u"False", u"True", u"False", u"False"), 6},
        {"retail", Payload(u"False", u"False", u"True", u"False", u"False", u"False"), 7},
        {"a detection error blocks nothing",
         Payload(u"False", u"False", u"False", u"False", u"DetectionError", u"False"), 0},
        {"internet detection error", u"{\"InternetDetectionError\":\"True\"}", 8},
        {"notification state error", u"{\"GetNotificationStateDetectionError\":\"True\"}", 9},
        {"retail detection error", u"{\"RetialModeDetectionError\":\"True\"}", 10},
        {"lower-case true is not True", u"{\"LockScreen\":\"true\"}", 0},
        {"names are case-sensitive", u"{\"lockscreen\":\"True\"}", 0},
        {"a value that is no string is never True", u"{\"LockScreen\":true,\"NoInternet\":1}", 0},
        {"empty object", u"{}", 0},
        {"not JSON", u"{\"LockScreen\":", 1},
        {"root not an object", u"[\"LockScreen\",\"True\"]", 1},
        {"empty payload", u"", 1},
        {"too long", u"{\"x\":\"" + std::u16string(5000, u'a') + u"\",\"LockScreen\":\"True\"}", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture per case means each log check sees only the lines written by that case's
        // Run.
        LogCapture log;
        whileWaiting = {Stamped(c.payload)};
        errorText.clear();
        const BOOL result = Run();
        EXPECT_EQ(check.GetStateCode(), c.code);
        EXPECT_EQ(result, c.code == 0 ? TRUE : FALSE);
        // Every payload ends the wait at once, readable or not.
        EXPECT_TRUE(log.Contains(1, u"Signaled.."));
        // Even an unreadable payload leaves errorText empty: its code 1 comes from the payload,
        // not from a failed step.
        EXPECT_EQ(errorText, u"");
        EXPECT_EQ(log.Contains(1, u"User Environent status is good to show the message."),
                  c.code == 0);
        EXPECT_TRUE(log.Contains(1, u"Close event handle."));
    }
    // Checked once, after the loop, because every case launched the same quoted path.
    EXPECT_EQ(launchedPath, u"\"" + Wide(installDir) + u"/Moodwell\"");
    EXPECT_EQ(waitedFor, CUserEnvCheck::kWaitMilliseconds);
}

// ProcessUserEnvMsgRecieved works on a parsed document directly. Here it returns 1 and joins one
// phrase per detection with " ,". The state is 4 from LockScreen, while the FullScreen
// DetectionError only adds text. UserEnvStateText answers "Couldnot Process" for 0, 1 and 11.
TEST_F(UserEnvCheckTest, DescriptionAndStateText) {
    Quillon::json::Document document;
    ASSERT_TRUE(Quillon::json::ParseText(
        document, Payload(u"True", u"False", u"False", u"False", u"DetectionError", u"False")));
    std::u16string description;
    EXPECT_EQ(check.ProcessUserEnvMsgRecieved(document, description), 1);
    EXPECT_EQ(description, u"LockScreen Detected ,FullScreen Error Detected");
    EXPECT_EQ(check.GetStateCode(), 4);

    EXPECT_EQ(Quillon::ZEL::UserEnvStateText(4), u"Current state: LockScreen Detected");
    EXPECT_EQ(Quillon::ZEL::UserEnvStateText(10),
              u"Current state: RetialModeDetectionError Detected");
    EXPECT_EQ(Quillon::ZEL::UserEnvStateText(0), u"Couldnot Process");
    EXPECT_EQ(Quillon::ZEL::UserEnvStateText(1), u"Couldnot Process");
    EXPECT_EQ(Quillon::ZEL::UserEnvStateText(11), u"Couldnot Process");
}

TEST_F(UserEnvCheckTest, OnlyTheStartedHostCounts) {
    const std::u16string locked =
        Payload(u"True", u"False", u"False", u"False", u"False", u"False");
    LogCapture log;
    // Another user's process and a process of the same user publish "all False" first; both are
    // logged with their stamps and change nothing. The true host then reports the lock.
    timeOut = true;
    // The first message differs from the host only by pid, and the second only by uid. Each is
    // logged at level 2 with its stamps, and neither reaches the state, so the time-out leaves
    // code 1.
    whileWaiting = {Stamped(kAllFalse, 999, kHostUid, 3), Stamped(kAllFalse, kHostPid, 0, 4)};
    EXPECT_EQ(Run(), FALSE);
    EXPECT_EQ(check.GetStateCode(), 1);
    EXPECT_TRUE(log.Contains(2, u"pid 999, uid 1001, session 3"));
    EXPECT_TRUE(log.Contains(2, u"pid 4242, uid 0, session 4"));
    EXPECT_FALSE(log.Contains(1, u"Message Received from User Environment State check"));

    timeOut = false;
    // On the second round, a foreign payload arrives first and the host's lock payload follows,
    // and only the host's sets the code to 4.
    whileWaiting = {Stamped(kAllFalse, 999, kHostUid), Stamped(locked)};
    EXPECT_EQ(Run(), FALSE);
    EXPECT_EQ(check.GetStateCode(), 4);
}

TEST_F(UserEnvCheckTest, APayloadBeforeTheLaunchReturnsIsMatchedWhenArmed) {
    // A fast host: its payload arrives while the launch has not yet reported the pid.
    const std::u16string saver = Payload(u"False", u"True", u"False", u"False", u"False", u"False");
    // Both payloads arrive before the launch returns the pid. The check holds them and matches
    // them once armed, so the host's screen-saver payload gives 2, and the foreign one (pid 999,
    // uid 0) is only logged.
    beforeArming = {Stamped(kAllFalse, 999, 0), Stamped(saver)};
    LogCapture log;
    EXPECT_EQ(Run(), FALSE);
    EXPECT_EQ(check.GetStateCode(), 2);
    EXPECT_TRUE(log.Contains(1, u"Signaled.."));
    EXPECT_TRUE(log.Contains(2, u"pid 999, uid 0"));

    // A flood of foreign payloads pushes the true one out: time-out, never a forged state.
    beforeArming = {Stamped(saver)};
    // The host's payload is followed by kHeldPayloads foreign ones from the host's uid, each with
    // its own pid. The test expects the host's payload, sent first, to be gone by the time the
    // check is armed, so the wait times out with code 1.
    for (size_t i = 0; i < CUserEnvCheck::kHeldPayloads; ++i) {
        beforeArming.push_back(Stamped(kAllFalse, 7000 + static_cast<DWORD>(i), kHostUid));
    }
    timeOut = true;
    EXPECT_EQ(Run(), FALSE);
    EXPECT_EQ(check.GetStateCode(), 1);
}

// Another user may publish the state's name at the bus's cap while a check starts: held until
// the check is armed, such payloads cost no copy each; the started host's too-long payload is
// still told apart (signalled, never read).
TEST_F(UserEnvCheckTest, TooLongPayloadsBeforeTheLaunchReturnsAreHeldWithoutTheirText) {
    const std::u16string huge(size_t(1) << 20, u'x');  // 2 MiB each
    // Each payload is 1 << 20 char16_t, which is 1048576 characters, or 2 MiB. The kHeldPayloads -
    // 1 foreign payloads plus the host's fill the hold exactly.
    for (size_t i = 0; i < CUserEnvCheck::kHeldPayloads - 1; ++i) {
        beforeArming.push_back(Stamped(huge, 7000 + static_cast<DWORD>(i), kHostUid + 1));
    }
    beforeArming.push_back(Stamped(huge));
    LogCapture log;
    // Resetting the high-water mark first means VmHWM after Run measures only this check.
    ASSERT_TRUE(zeltest::ResetPeakMemory(::getpid()));
    const long before = zeltest::ProcessMemoryKib(::getpid(), "VmHWM");
    EXPECT_EQ(Run(), FALSE);
    const long peak = zeltest::ProcessMemoryKib(::getpid(), "VmHWM");
    // The host's payload is too long to read, so it still signals the wait but leaves code 1, and
    // the log reports its length.
    EXPECT_EQ(check.GetStateCode(), 1);
    EXPECT_TRUE(log.Contains(1, u"Signaled.."));
    EXPECT_TRUE(log.Contains(2, u"is too long: 1048576 characters"));
    if (!zeltest::kSanitizedMemory) {
        // Copies of the held payloads would take 16 MiB.
        EXPECT_LT(peak - before, 6 * 1024) << before << " KiB before";
    }
}

TEST_F(UserEnvCheckTest, APayloadWhileNoCheckWaitsIsIgnored) {
    // No Run is in progress, so nothing is armed. The lock payload would otherwise give 4, but the
    // code set directly stays 0.
    check.SetStateCode(0);
    check.OnUserEnvCheckMsg(
        *Stamped(Payload(u"True", u"False", u"False", u"False", u"False", u"False")));
    EXPECT_EQ(check.GetStateCode(), 0);
}

// The blocks share one check and one fixture, so each block restores what it changed (timeOut,
// launchResult, the seams) before the next block, which expects a normal launch.
TEST_F(UserEnvCheckTest, FailuresLeaveCodeOneWithTheirText) {
    {
        SCOPED_TRACE("time-out");
        timeOut = true;
        LogCapture log;
        EXPECT_EQ(Run(), FALSE);
        // The text joins "Wait timedout." with the wait result, which is the WAIT_TIMEOUT value
        // 258 that the seam returned.
        EXPECT_EQ(errorText, u"Wait timedout.258");
        EXPECT_TRUE(
            log.Contains(2, u"failed to signal after publishing the message. result = 258"));
        EXPECT_TRUE(log.Contains(1, u"Close event handle."));
        EXPECT_EQ(check.GetStateCode(), 1);
        timeOut = false;
    }
    {
        SCOPED_TRACE("launch refused");
        launchResult = 1312;
        errorText.clear();
        LogCapture log;
        EXPECT_EQ(Run(), FALSE);
        // The seam's own error text comes first, followed by the check's sentence and the launch
        // code.
        EXPECT_EQ(errorText, u"launch refused Running process in user account failed.Error : 1312");
        EXPECT_TRUE(log.Contains(4, u"launch refused"));
        EXPECT_TRUE(log.Contains(1, u"Close event handle."));
        // waits counts across blocks: the time-out block waited once, and the refused launch adds
        // no wait.
        EXPECT_EQ(waits, 1);  // only the time-out's wait
        launchResult = 0;
    }
    {
        SCOPED_TRACE("no install folder");
        auto seams = Seams();
        seams.getInstallDir = [](std::u16string&) { return false; };
        check.SetSeams(seams);
        errorText.clear();
        EXPECT_EQ(Run(), FALSE);
        EXPECT_EQ(errorText, u"Error getting ZEL install direcoty path");
        EXPECT_EQ(check.GetStateCode(), 1);
        check.SetSeams(Seams());
    }
    {
        SCOPED_TRACE("no host in the install folder");
        std::filesystem::remove(installDir + "/Moodwell");
        errorText.clear();
        const int launchesBefore = launches;
        LogCapture log;
        EXPECT_EQ(Run(), FALSE);
        // Without the host file, the check reports the path with its error and stops before
        // launching or logging "Create an event", yet it still logs CanRun's end with result 0.
        EXPECT_EQ(errorText, Wide(installDir) + u"/Moodwell PathFileExists failed. error: 2");
        EXPECT_EQ(launches, launchesBefore);
        EXPECT_FALSE(log.Contains(1, u"Create an event"));
        EXPECT_TRUE(log.Contains(1, u"GathwickImpl::CanRun result = 0 End"));
    }
}

// A check that gives up leaves the trace a reason an operator can read after the run: how the
// host it started stands, and that nothing is shown.
TEST_F(UserEnvCheckTest, AGiveUpTracesWhyNoStateCame) {
    struct Case {
        const char* name;
        DWORD lookResult;
        DWORD exitCode;
        std::u16string reason;
    };
    // lookResult 0 with STILL_ACTIVE reads as still running, and 0 with any other exit code reads
    // as ended with that code. A nonzero lookResult is printed as the error; here that is
    // ERROR_INVALID_PARAMETER, 87. The level-4 line names 60000 ms even though the seam returns at
    // once.
    const Case cases[] = {
        {"still running", 0, STILL_ACTIVE,
         u"Moodwell (pid 4242, uid 1001) is still running: its state has not reached this "
         u"process"},
        {"ended", 0, 3,
         u"Moodwell (pid 4242, uid 1001) ended with code 3 without its state reaching this "
         u"process"},
        {"gone", ERROR_INVALID_PARAMETER, 0,
         u"Moodwell (pid 4242, uid 1001) cannot be looked at (error 87), and its state never "
         u"reached this process"},
    };
    timeOut = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hostLookResult = c.lookResult;
        hostExitCode = c.exitCode;
        LogCapture log;
        EXPECT_EQ(Run(), FALSE);
        EXPECT_EQ(errorText, u"Wait timedout.258");
        // The lookup asks about the pid that the launch seam reported for the host.
        EXPECT_EQ(lookedAt, kHostPid);
        EXPECT_TRUE(log.Contains(4,
                                 u"The user environment check gave up after 60000 ms with no "
                                 u"state from the console user, so nothing is shown this "
                                 u"run: " +
                                     c.reason));
    }
    // A state that comes asks nothing of the host.
    timeOut = false;
    // Resetting lookedAt lets the successful Run show that no lookup happens when a state arrives.
    lookedAt = 0;
    whileWaiting = {Stamped(kAllFalse)};
    LogCapture log;
    EXPECT_EQ(Run(), TRUE);
    EXPECT_EQ(lookedAt, 0u);
    EXPECT_FALSE(log.Contains(4, u"gave up"));
}

TEST_F(UserEnvCheckTest, PayloadsRacingTheCloseNeverSignalAClosedHandle) {
    // Publishers keep sending while checks start and end; the sanitizer build watches for a
    // signal to a closed event. Each check ends by its own time-out seam.
    timeOut = true;
    // Three threads call OnUserEnvCheckMsg without pause while 200 checks start and time out. One
    // thread sends the host's valid payload and two send unparsable text.
    std::atomic<bool> stop{false};
    std::vector<std::thread> publishers;
    for (int t = 0; t < 3; ++t) {
        publishers.emplace_back([&, t] {
            // Every message carries the host's stamps, so each one passes the sender match
            // whenever a check happens to be armed.
            const auto message = Stamped(t == 0 ? kAllFalse : u"not json", kHostPid, kHostUid);
            while (!stop.load()) {
                check.OnUserEnvCheckMsg(*message);
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        Run();
    }
    stop.store(true);
    for (auto& publisher : publishers) {
        publisher.join();
    }
    // CloseCheckEvent runs only after every publisher has joined, so no message can arrive after
    // it.
    check.CloseCheckEvent();
}

}  // namespace
