// The active-session test and the process launch, against a test double of the wrappers and
// against the real layer.
#include "helpers/WinOSCruiser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "diagnostics/testing/LogCapture.h"
#include "support/MachineRootFixture.h"
#include "versionhelpers.h"

namespace {

using ETWLogging::testing::LogCapture;

// Replaces the session enumeration and process creation; records what the cruiser asked for.
class RecordingCruiser : public ZelCommon::WinOSCruiser {
public:
    // Handed back as the enumeration result. The cruiser receives this vector's own storage, so
    // the recorder must stay alive while the cruiser reads it.
    std::vector<WTS_SESSION_INFOW> sessions;
    // When nonzero, WTSEnumerateSessionsW fails and this value becomes what GetLastError reports.
    DWORD enumerateError = 0;
    // True only if the last WTSFreeMemory call received exactly the pointer handed out by the
    // enumeration.
    bool freed = false;
    DWORD createError = 0;
    // The application name as passed to CreateProcessW, or "<null>" when the cruiser passed none.
    std::u16string application;
    std::u16string commandLine;
    DWORD flags = 0;
    // Starts TRUE so a test can see the cruiser explicitly ask for no handle inheritance.
    BOOL inherit = TRUE;
    DWORD startupSize = 0;
    // True only when both the environment and the working folder were left null, meaning the
    // caller's own are used.
    bool defaultEnvironmentAndFolder = false;
    // Every handle passed to CloseHandle, in order. A successful launch is expected to add the two
    // fake handles from CreateProcessW.
    std::vector<HANDLE> closed;
    // Shared by both failure paths and returned by the GetLastError override. It stays 0 until a
    // configured failure happens.
    DWORD lastError = 0;

    // Checks that the cruiser asks for the current server with reserved 0 and version 1. It then
    // returns the recorded sessions without allocating anything.
    BOOL WTSEnumerateSessionsW(HANDLE server, DWORD reserved, DWORD version,
                               PWTS_SESSION_INFOW* info, DWORD* count) override {
        EXPECT_EQ(server, WTS_CURRENT_SERVER_HANDLE);
        EXPECT_EQ(reserved, 0u);
        EXPECT_EQ(version, 1u);
        // The failure path leaves info and count untouched, so the cruiser must not free or read
        // them.
        if (enumerateError != 0) {
            lastError = enumerateError;
            return FALSE;
        }
        *info = sessions.data();
        *count = static_cast<DWORD>(sessions.size());
        return TRUE;
    }
    // Only compares pointers and frees nothing, because the buffer belongs to the sessions vector.
    void WTSFreeMemory(PVOID memory) override { freed = memory == sessions.data(); }
    BOOL CreateProcessW(LPCWSTR app, LPWSTR line, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                        BOOL inheritHandles, DWORD creationFlags, LPVOID environment,
                        LPCWSTR folder, LPSTARTUPINFOW startup,
                        LPPROCESS_INFORMATION info) override {
        // The arguments are recorded before the failure check, so a failing launch still shows
        // what was asked for.
        application = app != nullptr ? app : u"<null>";
        commandLine = line;
        flags = creationFlags;
        inherit = inheritHandles;
        // Reads cb from the caller's STARTUPINFOW, so the cruiser must pass a startup block. The
        // tests below expect its size field to be 104.
        startupSize = startup->cb;
        defaultEnvironmentAndFolder = environment == nullptr && folder == nullptr;
        if (createError != 0) {
            lastError = createError;
            return FALSE;
        }
        // Fixed fake handle values that are never opened. They exist only so the cruiser has
        // something to close, which the tests count.
        info->hProcess = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x100));
        info->hThread = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x104));
        return TRUE;
    }
    // Records the handle and reports success without closing anything.
    BOOL CloseHandle(HANDLE handle) override {
        closed.push_back(handle);
        return TRUE;
    }
    DWORD GetLastError() override { return lastError; }
};

// A session record with no window station name. The cruiser is only expected to look at the id and
// the state.
WTS_SESSION_INFOW Session(DWORD id, WTS_CONNECTSTATE_CLASS state) {
    return WTS_SESSION_INFOW{id, nullptr, state};
}

// In the "only session 0 active" row, session 0 alone yields 1312 and leaves id at 0, so session 0
// is not taken as the answer. A list with no active session also yields 1312, but with id
// 0xFFFFFFFF. An empty list yields 1365.
TEST(IsActiveSessionAvailableTest, AnswersByTheSessionsListed) {
    const struct {
        const char* what;
        std::vector<WTS_SESSION_INFOW> sessions;
        DWORD result;
        DWORD id;
    } cases[] = {
        {"only session 0 active", {Session(0, WTSActive)}, 1312, 0},
        {"0 disconnected, 2 active", {Session(0, WTSDisconnected), Session(2, WTSActive)}, 0, 2},
        {"first active wins", {Session(3, WTSActive), Session(5, WTSActive)}, 0, 3},
        {"none active", {Session(0, WTSDisconnected), Session(1, WTSConnected)}, 1312, 0xFFFFFFFF},
        {"empty list", {}, 1365, 0xFFFFFFFF},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        RecordingCruiser cruiser;
        cruiser.sessions = c.sessions;
        // Starts at 1234 so every row shows that the cruiser overwrote the id.
        DWORD id = 1234;
        EXPECT_EQ(cruiser.IsActiveSessionAvailable(id), c.result) << c.what;
        EXPECT_EQ(id, c.id) << c.what;
        // An empty list may skip freeing. Every non-empty list must be handed back to
        // WTSFreeMemory.
        EXPECT_TRUE(cruiser.freed || c.sessions.empty()) << c.what;
        EXPECT_TRUE(logs.Contains(1, u"WinOSCruiser::IsActiveSessionAvailable Start")) << c.what;
        EXPECT_TRUE(logs.Contains(1, u"WinOSCruiser::IsActiveSessionAvailable End")) << c.what;
        // The level-4 "No Active Session Found" line appears exactly when the result is 1312, and
        // in no other row.
        EXPECT_EQ(logs.Contains(4, u"No Active Session Found"), c.result == 1312) << c.what;
    }
}

// Enumeration fails with access denied. The cruiser returns that same error, resets the id to
// 0xFFFFFFFF, and frees nothing because nothing was handed out.
TEST(IsActiveSessionAvailableTest, EnumerationFailureIsAnsweredAndLogged) {
    LogCapture logs;
    RecordingCruiser cruiser;
    cruiser.enumerateError = ERROR_ACCESS_DENIED;
    DWORD id = 0;
    EXPECT_EQ(cruiser.IsActiveSessionAvailable(id), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(id, 0xFFFFFFFFu);
    EXPECT_TRUE(logs.Contains(4, u"WTSEnumerateSessionsNew failed. error code = 5."));
    EXPECT_FALSE(cruiser.freed);
}

// With session 2 active after a disconnected session 0, every record carries the short source name
// and the fully qualified function name.
TEST(IsActiveSessionAvailableTest, LogLinesCarryTheSourceAndFunctionNames) {
    LogCapture logs;
    RecordingCruiser cruiser;
    cruiser.sessions = {Session(0, WTSDisconnected), Session(2, WTSActive)};
    DWORD id = 0;
    cruiser.IsActiveSessionAvailable(id);
    EXPECT_TRUE(logs.Contains(1, u"Active Session Id = 2"));
    EXPECT_TRUE(logs.Contains(1, u"WTSEnumerateSessionsNew succeeded."));
    for (const auto& record : logs.Records()) {
        EXPECT_EQ(record.file, u"WinOSCruiser");
        EXPECT_EQ(record.function, u"ZelCommon::WinOSCruiser::IsActiveSessionAvailable");
    }
}

// The path contains a blank, so it must appear quoted in the command line. Arguments follow after
// one space only when they are not empty, as the two rows show.
TEST(LaunchProcessTest, StartsThePathInTheCallersSessionWithoutWaiting) {
    const struct {
        const char16_t* arguments;
        const char16_t* commandLine;
    } cases[] = {
        {u"", u"\"/opt/Quillon Tools/runner\""},
        {u"-a \"b c\"", u"\"/opt/Quillon Tools/runner\" -a \"b c\""},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        RecordingCruiser cruiser;
        std::u16string error = u"untouched";
        EXPECT_EQ(cruiser.LaunchProcess(u"/opt/Quillon Tools/runner", c.arguments, error), 0u);
        // On success the error text is left exactly as the caller passed it.
        EXPECT_EQ(error, u"untouched");
        EXPECT_EQ(cruiser.application, u"/opt/Quillon Tools/runner");
        EXPECT_EQ(cruiser.commandLine, c.commandLine);
        EXPECT_EQ(cruiser.flags, static_cast<DWORD>(CREATE_NO_WINDOW));
        EXPECT_FALSE(cruiser.inherit);
        EXPECT_EQ(cruiser.startupSize, 104u);
        EXPECT_TRUE(cruiser.defaultEnvironmentAndFolder);
        // Both the process and the thread handle are closed right away, since the launch does not
        // wait for the child.
        EXPECT_EQ(cruiser.closed.size(), 2u);
        EXPECT_TRUE(logs.Contains(1, u"WinOSCruiser::LaunchProcess Start"));
        EXPECT_TRUE(logs.Contains(1, u"Inherit from the session the called process is running"));
        EXPECT_TRUE(logs.Contains(1, u"command line to execute " + std::u16string(c.commandLine)));
        EXPECT_TRUE(logs.Contains(1, u"WinOSCruiser::LaunchProcess End"));
    }
}

// With CreateProcessW failing, the error text names the path and the code. It is logged at level
// 4, and nothing is closed because no handles came back.
TEST(LaunchProcessTest, FailureAnswersTheErrorWithItsText) {
    LogCapture logs;
    RecordingCruiser cruiser;
    cruiser.createError = ERROR_ACCESS_DENIED;
    std::u16string error;
    EXPECT_EQ(cruiser.LaunchProcess(u"/opt/runner", u"-x", error), 5u);
    EXPECT_EQ(error, u"Failed to create the inherited process for /opt/runner. error code: 5");
    EXPECT_TRUE(logs.Contains(4, error));
    EXPECT_TRUE(cruiser.closed.empty());
    EXPECT_TRUE(logs.Contains(1, u"WinOSCruiser::LaunchProcess End"));
}

// Runs against the real layer, using root() as a scratch folder.
class LaunchProcessOnThisMachineTest : public zeltest::MachineTest {};

// The real layer reports a missing program as 2, with the same message format as the recorded
// failure.
TEST_F(LaunchProcessOnThisMachineTest, MissingProgramAnswersFileNotFound) {
    std::u16string error;
    const std::u16string path = u"/nonexistent/Quillon/runner";
    EXPECT_EQ(ZelCommon::ProcessWinOSCruiser().LaunchProcess(path, u"", error), 2u);
    EXPECT_EQ(error, u"Failed to create the inherited process for " + path + u". error code: 2");
}

// Copies a shell into a folder whose name has a blank. The decoy at root()/Program would run
// instead if the path were not quoted, and it would create no marker.
TEST_F(LaunchProcessOnThisMachineTest, ProgramWhosePathHasABlankRuns) {
    const std::string folder = root() + "/Program Files";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file("/bin/sh", folder + "/runner");
    // A decoy where an unquoted path would lead.
    std::filesystem::copy_file("/bin/true", root() + "/Program");
    const std::string marker = root() + "/ran";
    const std::string path = folder + "/runner";
    std::u16string error;
    ZelCommon::WinOSCruiser cruiser;
    ASSERT_EQ(cruiser.LaunchProcess(
                  std::u16string(path.begin(), path.end()),
                  u"-c \"touch '" + std::u16string(marker.begin(), marker.end()) + u"'\"", error),
              0u)
        << std::string(error.begin(), error.end());
    // The launch returns without waiting, so the marker is polled for up to 5000 one-millisecond
    // sleeps.
    for (int i = 0; i < 5000 && !std::filesystem::exists(marker); ++i) {
        Sleep(1);
    }
    EXPECT_TRUE(std::filesystem::exists(marker));
}

// ProcessWinOSCruiser hands out the same object on every call.
TEST(ProcessWinOSCruiserTest, IsOneObjectForTheProcess) {
    EXPECT_EQ(&ZelCommon::ProcessWinOSCruiser(), &ZelCommon::ProcessWinOSCruiser());
}

class WinOSUtilsMachineTest : public zeltest::MachineTest {};

// Uses a manual-reset event created unsignalled, so waiting with timeout 0 reports a timeout until
// SetEvent. Closing the event a second time fails with an invalid-handle error. No foreground
// window is expected here. "a b" splits into two arguments, and LocalFree returns null on success.
TEST(WinOSUtilsTest, SlotsPassThroughToTheLayer) {
    ZelCommon::WinOSUtils utils;
    EXPECT_EQ(utils.GetCurrentProcessId(), GetCurrentProcessId());
    HANDLE event = utils.CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(utils.WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(utils.SetEvent(event));
    EXPECT_EQ(utils.WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(utils.CloseHandle(event));
    EXPECT_FALSE(utils.CloseHandle(event));
    EXPECT_EQ(utils.GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(utils.GetForegroundWindow(), nullptr);
    int count = 0;
    LPWSTR* argv = utils.CommandLineToArgvW(u"a b", &count);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(utils.LocalFree(argv), nullptr);
}

// The vtable index of a virtual member function, from its pointer-to-member (the Itanium C++
// ABI both of our compilers follow: the pointer holds 1 + the byte offset in the vtable).
template <typename F>
std::ptrdiff_t VtableIndex(F member) {
    // An Itanium pointer-to-member-function is two words: the function word and the this
    // adjustment.
    static_assert(sizeof(F) == 2 * sizeof(std::ptrdiff_t));
    std::ptrdiff_t raw = 0;
    // Only the first word is read. An odd value marks a virtual function: with 8-byte pointers,
    // raw 17 gives (17 − 1) / 8 = index 2. An even value is a plain function address and yields
    // −1.
    std::memcpy(&raw, &member, sizeof raw);
    return (raw & 1) != 0 ? (raw - 1) / static_cast<std::ptrdiff_t>(sizeof(void*)) : -1;
}

// The slots come in the designed order, counted from the first operation after the destructor
// (whose own entries depend on the compiler); subclasses add theirs after the last one.
TEST(WinOSUtilsTest, SlotsKeepTheDesignedOrder) {
    using U = ZelCommon::WinOSUtils;
    // Each slot number is paired with the vtable index its function actually has, measured by
    // VtableIndex.
    const struct {
        int slot;
        std::ptrdiff_t index;
    } slots[] = {
        {1, VtableIndex(&U::WTSGetActiveConsoleSessionId)},
        {2, VtableIndex(&U::WTSQueryUserToken)},
        {3, VtableIndex(&U::DuplicateTokenEx)},
        {4, VtableIndex(&U::ImpersonateLoggedOnUser)},
        {5, VtableIndex(&U::CreateEnvironmentBlock)},
        {6, VtableIndex(&U::CreateProcessAsUserW)},
        {7, VtableIndex(&U::WTSEnumerateSessionsW)},
        {8, VtableIndex(&U::RevertToSelf)},
        {9, VtableIndex(&U::DestroyEnvironmentBlock)},
        {10, VtableIndex(&U::CloseHandle)},
        {11, VtableIndex(&U::CreateProcessW)},
        {12, VtableIndex(&U::ProcessIdToSessionId)},
        {13, VtableIndex(&U::WTSFreeMemory)},
        {14, VtableIndex(&U::GetCurrentProcessId)},
        {15, VtableIndex(&U::IsWindows8OrGreater)},
        {16, VtableIndex(&U::IsWindows7OrGreater)},
        {17, VtableIndex(&U::CoInitializeEx)},
        {18, VtableIndex(&U::CoCreateInstance)},
        {19, VtableIndex(&U::CoUninitialize)},
        {20, VtableIndex(&U::WTSQuerySessionInformationW)},
        {21, VtableIndex(&U::GetClassNameW)},
        {22, VtableIndex(&U::FindWindowW)},
        {23, VtableIndex(&U::GetForegroundWindow)},
        {24, VtableIndex(&U::GetWindowRect)},
        {25, VtableIndex(&U::GetDesktopWindow)},
        {26, VtableIndex(&U::GetShellWindow)},
        {27, VtableIndex(&U::SystemParametersInfoW)},
        {28, VtableIndex(&U::GetShortPathNameW)},
        {29, VtableIndex(&U::GetCommandLineW)},
        {30, VtableIndex(&U::CommandLineToArgvW)},
        {31, VtableIndex(&U::PathIsURLW)},
        {32, VtableIndex(&U::LocalFree)},
        {33, VtableIndex(&U::SetWindowPos)},
        {34, VtableIndex(&U::GetClientRect)},
        {35, VtableIndex(&U::GetUserDefaultUILanguage)},
        {36, VtableIndex(&U::OpenMutexW)},
        {37, VtableIndex(&U::WaitForSingleObject)},
        {38, VtableIndex(&U::PostMessageW)},
        {39, VtableIndex(&U::OpenProcess)},
        {40, VtableIndex(&U::GetWindowThreadProcessId)},
        {41, VtableIndex(&U::Sleep)},
        {42, VtableIndex(&U::GetLastError)},
        {43, VtableIndex(&U::CreateEventW)},
        {44, VtableIndex(&U::FindWindowExW)},
        {45, VtableIndex(&U::GetPropW)},
        {46, VtableIndex(&U::GlobalGetAtomNameW)},
        {47, VtableIndex(&U::OpenEventW)},
        {48, VtableIndex(&U::SetEvent)},
        {49, VtableIndex(&U::CreateFileMappingW)},
        {50, VtableIndex(&U::MapViewOfFile)},
        {51, VtableIndex(&U::OpenFileMappingW)},
        {52, VtableIndex(&U::UnmapViewOfFile)},
        {53, VtableIndex(&ZelCommon::WinOSCruiser::IsActiveSessionAvailable)},
    };
    // Indices are compared relative to slot 1, so the compiler's destructor entries do not matter.
    // For example, if slot 1 sits at index 2, slot 53 must sit at index 54.
    const std::ptrdiff_t first = slots[0].index;
    // Slot 1 must be virtual, or every offset below would be measured from −1.
    ASSERT_GE(first, 0);
    for (const auto& s : slots) {
        EXPECT_EQ(s.index - first, s.slot - 1) << "slot " << s.slot;
    }
}

// Asks for a 20 ms sleep but accepts 15 ms or more, leaving room for the tick counter's coarse
// resolution.
TEST(WinOSUtilsTest, SleepPassesThroughToTheLayer) {
    ZelCommon::WinOSUtils utils;
    const ULONGLONG before = GetTickCount64();
    utils.Sleep(20);
    EXPECT_GE(GetTickCount64() - before, 15u);
}

// The version probe (slots 15 and 16) and atom names (slot 46) reach the layer.
TEST_F(WinOSUtilsMachineTest, VersionAndAtomSlotsReachTheLayer) {
    // The version probes must give the same answers as the layer itself, and at least Windows 7 is
    // expected.
    ZelCommon::WinOSUtils utils;
    EXPECT_EQ(utils.IsWindows8OrGreater(), IsWindows8OrGreater());
    EXPECT_EQ(utils.IsWindows7OrGreater(), IsWindows7OrGreater());
    EXPECT_TRUE(utils.IsWindows7OrGreater());
    // The atom is added to the global table so the slot can look up its name.
    const ATOM atom = GlobalAddAtomW(u"Zel-Atom-Name");
    ASSERT_NE(atom, 0);
    char16_t name[64] = {};
    // The returned length is 13, the character count without the terminator.
    EXPECT_EQ(utils.GlobalGetAtomNameW(atom, name, 64), 13u);
    EXPECT_EQ(std::u16string(name), u"Zel-Atom-Name");
    // The last error is cleared first, so the later check proves the failing lookup itself set it.
    SetLastError(0);
    // Flipping the lowest bit gives a neighbouring atom value that is expected not to be
    // registered. The lookup must return 0 and set the invalid-handle error.
    EXPECT_EQ(utils.GlobalGetAtomNameW(static_cast<ATOM>(atom ^ 1), name, 64), 0u);
    EXPECT_EQ(utils.GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
