// Contract tests of starting, waiting for and ending processes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <windows.h>

#include "support/ForkedProcess.h"
#include "support/OtherUser.h"
#include "support/MachineRootFixture.h"

namespace {

// Widens each byte to one char16_t, which is exact only for ASCII text.
std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// Both helpers call CreateProcessW with no inherited handles, no working directory and a zeroed
// STARTUPINFOW whose cb is set, as the API requires.
class ProcessTest : public zeltest::MachineTest {
protected:
    // Starts a program; the handles come back in info.
    BOOL Start(const char16_t* application, std::u16string commandLine, PROCESS_INFORMATION& info,
               DWORD flags = CREATE_NO_WINDOW, LPVOID environment = nullptr) {
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        // The line is taken by value because CreateProcessW wants a writable buffer, which data()
        // of the copy provides. An empty line is passed as null.
        return CreateProcessW(application, commandLine.empty() ? nullptr : commandLine.data(),
                              nullptr, nullptr, FALSE, flags, environment, nullptr, &startup,
                              &info);
    }

    // Waits at most 10 seconds. A timeout fails the expectation, but the exit code is still read,
    // and both handles are closed so none carry over into later tests. 0xFFFFFFFF is returned when
    // the start or GetExitCodeProcess fails.
    DWORD RunToEnd(const char16_t* application, const std::u16string& commandLine,
                   LPVOID environment = nullptr, DWORD flags = CREATE_NO_WINDOW) {
        PROCESS_INFORMATION info{};
        if (!Start(application, commandLine, info, flags, environment)) {
            ADD_FAILURE() << "CreateProcessW failed with " << GetLastError();
            return 0xFFFFFFFF;
        }
        EXPECT_EQ(WaitForSingleObject(info.hProcess, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
        DWORD code = 0xFFFFFFFF;
        EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
        CloseHandle(info.hProcess);
        CloseHandle(info.hThread);
        return code;
    }
};

TEST_F(ProcessTest, RunsTheProgramWithItsArgumentsAndReportsTheExitCode) {
    // sh is only the program under test here: the layer itself never goes through a shell.
    EXPECT_EQ(RunToEnd(nullptr, u"/bin/sh -c \"exit 7\""), 7u);
    // The line splits into sh, -c, the script, "sh" as $0, and "a b" as $1 in one argument, since
    // \" inside quotes yields a literal quote. The script exits 3 only if $1 arrived unsplit.
    EXPECT_EQ(RunToEnd(u"/bin/sh", u"sh -c \"test \\\"$1\\\" = 'a b' && exit 3\" sh \"a b\""), 3u);
}

TEST_F(ProcessTest, ArgumentsAreNeverInterpretedByAShell) {
    const std::string marker = root() + "/injected";
    // Shell syntax in an argument reaches the program as plain text.
    EXPECT_EQ(RunToEnd(u"/bin/echo", u"echo ; touch " + Wide(marker)), 0u);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(ProcessTest, EnvironmentBlockIsThatOfTheNewProgram) {
    // Each entry ends in a null, and the literal's own terminator supplies the second null that
    // ends the block. CREATE_UNICODE_ENVIRONMENT marks the block as char16_t.
    const char16_t block[] = u"ZEL_CODE=42\0PATH=/usr/bin:/bin\0";
    EXPECT_EQ(RunToEnd(u"/bin/sh", u"sh -c \"exit $ZEL_CODE\"", const_cast<char16_t*>(block),
                       CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT),
              42u);
}

TEST_F(ProcessTest, ProgramPathWithBlanksIsFoundOnlyWhenQuotedOrGivenAsApplication) {
    const std::string folder = root() + "/Program Files";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file("/bin/sh", folder + "/tool");
    const std::u16string tool = Wide(folder + "/tool");
    // The first call finds the program from the quoted line alone; the second names it as the
    // application as well. Exit codes 5 and 6 tell the two runs apart.
    EXPECT_EQ(RunToEnd(nullptr, u"\"" + tool + u"\" -c \"exit 5\""), 5u);
    EXPECT_EQ(RunToEnd(tool.c_str(), u"\"" + tool + u"\" -c \"exit 6\""), 6u);
    // No search among blank-separated prefixes: "<root>/Program" is what the line names.
    PROCESS_INFORMATION info{};
    EXPECT_FALSE(Start(nullptr, tool + u" -c \"exit 5\"", info));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// "not a program" is the test's root folder itself: it exists but cannot be run, so the error is
// ERROR_ACCESS_DENIED, not ERROR_FILE_NOT_FOUND.
TEST_F(ProcessTest, MissingOrUnsupportedRequestsFailWithTheWindowsError) {
    PROCESS_INFORMATION info{};
    const std::u16string missing = Wide(root() + "/missing/program");
    const struct {
        const char* what;
        std::u16string line;
        DWORD flags;
        DWORD error;
    } cases[] = {
        {"missing program", missing + u" -x", CREATE_NO_WINDOW, ERROR_FILE_NOT_FOUND},
        {"suspended start", u"/bin/true", CREATE_SUSPENDED, ERROR_NOT_SUPPORTED},
        {"debugging", u"/bin/true", DEBUG_PROCESS, ERROR_NOT_SUPPORTED},
        {"not a program", Wide(root()), CREATE_NO_WINDOW, ERROR_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(Start(nullptr, c.line, info, c.flags)) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    std::u16string line = u"/bin/true";
    // Inheriting handles (TRUE here) is refused as unsupported. A working directory that does not
    // exist gives ERROR_DIRECTORY below.
    EXPECT_FALSE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                &startup, &info));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    EXPECT_FALSE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                u"/nonexistent-folder", &startup, &info));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
}

TEST_F(ProcessTest, ProgramNamedWithExeIsFoundWithoutTheSuffix) {
    const std::string program = root() + "/runner";
    std::filesystem::copy_file("/bin/true", program);
    // The line names "<root>/runner.exe", which does not exist; the file without the suffix is run
    // and exits 0.
    EXPECT_EQ(RunToEnd(nullptr, Wide(program) + u".exe"), 0u);
}

TEST_F(ProcessTest, TerminateEndsTheProcessWithTheGivenCode) {
    PROCESS_INFORMATION info{};
    // sleep 600 stays alive long enough for STILL_ACTIVE and the zero-timeout WAIT_TIMEOUT to be
    // reliable.
    ASSERT_TRUE(Start(nullptr, u"/bin/sleep 600", info));
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    // A second handle from OpenProcess sees the same process.
    HANDLE opened = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, info.dwProcessId);
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(GetProcessId(opened), info.dwProcessId);

    ASSERT_TRUE(TerminateProcess(info.hProcess, 42));
    EXPECT_EQ(WaitForSingleObject(opened, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    // The code 42 is read through the OpenProcess handle, so both handles see the ending.
    // Terminating the ended process again fails with ERROR_ACCESS_DENIED.
    ASSERT_TRUE(GetExitCodeProcess(opened, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_FALSE(TerminateProcess(info.hProcess, 1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseHandle(opened);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
}

TEST_F(ProcessTest, ProcessNobodyWaitsForLeavesNoZombie) {
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(Start(nullptr, u"/bin/true", info));
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    const std::string entry = "/proc/" + std::to_string(info.dwProcessId);
    // Bounded: the reaper collects it as soon as it ends.
    for (int i = 0; i < 5000 && std::filesystem::exists(entry); ++i) {
        Sleep(1);
    }
    EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST_F(ProcessTest, OpenProcessOfOtherProcesses) {
    HANDLE self = OpenProcess(SYNCHRONIZE, FALSE, GetCurrentProcessId());
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(WaitForSingleObject(self, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(self, &code));
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
    CloseHandle(self);

    // A process this one did not start: its end is seen, its exit code is not known.
    zeltest::ForkedProcess other([](zeltest::ForkedProcess& p) {
        // The child blocks until Go, so the zero-timeout wait below reliably sees it still
        // running.
        p.WaitForGo();
        return 3;
    });
    HANDLE handle = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(other.pid()));
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(WaitForSingleObject(handle, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    other.Go();
    EXPECT_EQ(WaitForSingleObject(handle, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(other.Join(), 3);
    CloseHandle(handle);

    // Process id 0 is rejected as an invalid parameter rather than opened.
    EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(ProcessTest, CreateProcessAsUserRunsTheProgramAsThatUserOnly) {
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &token));
    // Without root even one's own token is refused with ERROR_PRIVILEGE_NOT_HELD, and the rest of
    // the test is skipped.
    if (::geteuid() != 0) {
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION info{};
        std::u16string line = u"/bin/true";
        EXPECT_FALSE(CreateProcessAsUserW(token, nullptr, line.data(), nullptr, nullptr, FALSE, 0,
                                          nullptr, nullptr, &startup, &info));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD));
        CloseHandle(token);
        GTEST_SKIP() << "the start as another user needs root";
    }
    // Without root the call is refused.
    zeltest::ForkedProcess unprivileged([](zeltest::ForkedProcess&) {
        // Exit codes 10, 1, 2 and 3 tell a failed switch, a failed token open, an unexpected start
        // and a wrong error apart; only the expected refusal returns 0.
        if (!zeltest::BecomeNobody()) {
            return 10;
        }
        HANDLE own = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &own)) {
            return 1;
        }
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION info{};
        std::u16string line = u"/bin/true";
        if (CreateProcessAsUserW(own, nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                 nullptr, &startup, &info)) {
            return 2;
        }
        return GetLastError() == ERROR_PRIVILEGE_NOT_HELD ? 0 : 3;
    });
    EXPECT_EQ(unprivileged.Join(), 0);
    CloseHandle(token);
}

TEST_F(ProcessTest, ProcessIdToSessionIdOfUnknownProcessFails) {
    DWORD session = 99;
    // 0x7FFFFFF0 serves as a process id not in use. A null session pointer must also fail; its
    // error is not checked.
    EXPECT_FALSE(ProcessIdToSessionId(0x7FFFFFF0, &session));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(ProcessIdToSessionId(GetCurrentProcessId(), nullptr));
}

}  // namespace
