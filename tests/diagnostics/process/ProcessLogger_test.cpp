/*
 * Tests the process-wide logger that ZEL_LOG and CModuleLogger build on first use. That logger
 * picks the file back end or the trace-session back end from the registry's "Logging Mechanism"
 * value or from SetLoggerIdentity's last argument. Each case runs in a forked child through
 * InChild, so the singleton is built fresh from the identity and settings written just before the
 * first log call. The file cases read the UTF-16 logs under ProgramData\Quillon\QNLOGS\<log
 * name>\<module>. The trace cases drive the tracelog program and read what it prints.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <knownfolders.h>
#include <shlobj.h>
#include <windows.h>
#include <zelmachine.h>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/etw/CETWLogging.h"
#include "diagnostics/filelog/CLogging.h"
#include "diagnostics/process/CModuleLogger.h"
#include "foundation/HelperFunctions.h"
#include "foundation/ini/CObfuscatedIniReader.h"
#include "foundation/logging/CLogger.h"
#include "foundation/registry/CObfuscatedRegKey.h"
#include "support/ForkedProcess.h"
#include "support/MachineRootFixture.h"
#include "support/ProgramRunner.h"

namespace {

using ETWLogging::CModuleLogger;

constexpr char kProgram[] = "diagnostics_process_tests";

// Runs `body` in a child process, so it builds its own process logger; the case fails when the
// child reports a failure.
template <typename Body>
void InChild(Body body) {
    // Flushing before the child starts keeps text buffered in the parent from being written a
    // second time by the child.
    std::fflush(stdout);
    std::fflush(stderr);
    zeltest::ForkedProcess child([&](zeltest::ForkedProcess&) {
        body();
        std::fflush(stdout);
        // Failures recorded inside the child exist only in the child, so they become a non-zero
        // exit code that Join reports to the parent's EXPECT.
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(child.Join(), 0);
}

// Turns backslashes into slashes and normalises the result, so u"\\Quillon\\QNLOGS" becomes
// "/Quillon/QNLOGS".
std::filesystem::path LinuxPath(std::u16string path) {
    std::string text = helper::ToUTF8(path);
    for (char& c : text) {
        c = c == '\\' ? '/' : c;
    }
    return std::filesystem::path(text).lexically_normal();
}

std::filesystem::path LogRoot() {
    PWSTR path = nullptr;
    EXPECT_EQ(SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_CREATE, nullptr, &path), S_OK);
    // When the folder lookup fails, the root falls back to the Quillon\QNLOGS part on its own.
    const std::u16string folder = path != nullptr ? path : u"";
    CoTaskMemFree(path);
    return LinuxPath(folder + u"\\Quillon\\QNLOGS");
}

// The text of a UTF-16 log file after its byte-order mark.
std::u16string ReadLog(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string bytes = s.str();
    EXPECT_GE(bytes.size(), 2u) << path;
    // Anything without the FF FE byte-order mark reads as empty, so each later find fails the case
    // instead of matching stray bytes.
    if (bytes.size() < 2 || bytes.compare(0, 2, "\xFF\xFE") != 0) {
        return {};
    }
    // An odd trailing byte is dropped: 7 bytes give (7 - 2) / 2 = 2 characters.
    std::u16string text((bytes.size() - 2) / 2, u'\0');
    std::memcpy(text.data(), bytes.data() + 2, text.size() * 2);
    return text;
}

// The logger must see this value before its first use, because it is read only when the logger is
// built. With scrambled = false the value goes through the plain CRegKey, and the "plain 1" case
// shows that the logger then does not choose the file back end.
void SetMechanism(DWORD value, bool scrambled = true) {
    if (scrambled) {
        Ambertide::CObfuscatedRegKey key;
        ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quillon\\Logging"), 0);
        ASSERT_EQ(key.SetDWORDValue(u"Logging Mechanism", value), 0);
    } else {
        Ambertide::CRegKey key;
        ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quillon\\Logging"), 0);
        ASSERT_EQ(key.SetDWORDValue(u"Logging Mechanism", value), 0);
    }
}

bool IsFileLogger() {
    // This is true only when the module logger currently holds a file back end, and false when it
    // holds an ETW back end or none.
    return dynamic_cast<ETWLogging::CLogging*>(CModuleLogger::Instance()->Logger()) != nullptr;
}

ETWLogging::CETWLogging* EtwLogger() {
    return dynamic_cast<ETWLogging::CETWLogging*>(CModuleLogger::Instance()->Logger());
}

// Waits (for the session folder's watcher) until a trace session has enabled the logger.
bool SessionEnables(ETWLogging::CETWLogging* logger) {
    // Polls every 2 ms for up to 10 seconds, because the session enables the provider some time
    // after tracelog starts it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (logger->SessionHandle() == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return logger->SessionHandle() != 0;
}

class ProcessLoggerTest : public ::testing::Test {
protected:
    // The machine root is held for the whole case, around the child that InChild forks.
    zeltest::MachineRoot machine_;
};

TEST_F(ProcessLoggerTest, WithoutIdentityTheLogIsNoGroupNoHostNamedAfterTheProgram) {
    InChild([] {
        ASSERT_EQ(ZelSetUpMachine(), 0u);
        // No identity is set here, so the file lands in the "_no_group" folder with the
        // "__no_host" suffix added to the program's name.
        SetMechanism(1);
        ZEL_LOG(ETWLogging::LevelError, u"Test::Fn", u"hello %d", 5);
        ASSERT_TRUE(IsFileLogger());
        const auto file =
            LogRoot() / "_no_group" / kProgram / (std::string(kProgram) + "__no_host000.log");
        const std::u16string log = ReadLog(file);
        EXPECT_NE(log.find(u" -- (Error)$  hello 5\r\n"), std::u16string::npos);
    });
}

TEST_F(ProcessLoggerTest, TheFileLogCutsTextsLongerThan4160To2080) {
    InChild([] {
        ASSERT_EQ(ZelSetUpMachine(), 0u);
        // Log name "Cut" names the folder, and the last argument 1 selects the file back end.
        ETWLogging::SetLoggerIdentity(nullptr, u"Cut", nullptr, nullptr, 1);
        const std::u16string whole(4160, u'w');
        const std::u16string longer(4161, u'l');
        ZEL_LOG(ETWLogging::LevelError, u"Test::Fn", u"%s", whole);
        ZEL_LOG(ETWLogging::LevelError, u"Test::Fn", u"%s", longer);
        const std::u16string log =
            ReadLog(LogRoot() / "Cut" / kProgram / (std::string(kProgram) + "000.log"));
        EXPECT_NE(log.find(u" " + whole + u"\r\n"), std::u16string::npos);
        // 4160 characters are written whole, but 4161 are cut to the first 2080, and no run of
        // 2081 is left anywhere.
        EXPECT_NE(log.find(u" " + std::u16string(2080, u'l') + u"\r\n"), std::u16string::npos);
        EXPECT_EQ(log.find(std::u16string(2081, u'l')), std::u16string::npos);
    });
}

TEST_F(ProcessLoggerTest, TheMechanismChoosesTheBackEnd) {
    const struct {
        const char* name;
        int stored;  // -1: no value
        bool scrambled;
        DWORD override;
        bool file;
    } cases[] = {
        {"value 1", 1, true, 0, true},    {"value 0", 0, true, 0, false},
        {"value 2", 2, true, 0, false},   {"no value", -1, true, 0, false},
        {"plain 1", 1, false, 0, false},  {"override", 0, true, 1, true},
        {"override 2", 1, true, 2, true},
    };
    // stored -1 writes no value at all. Without an override, only a scrambled value of 1 gives the
    // file back end. The override 1 forces it even over a stored 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own MachineRoot, made before its child is forked, rather than sharing
        // the fixture's one across the loop.
        zeltest::MachineRoot machine;
        InChild([&] {
            ASSERT_EQ(ZelSetUpMachine(), 0u);
            if (c.stored >= 0) {
                SetMechanism(static_cast<DWORD>(c.stored), c.scrambled);
            }
            ETWLogging::SetLoggerIdentity(nullptr, u"Choice", nullptr, nullptr, c.override);
            // Asking for a level builds the logger, and either back end enables Error.
            EXPECT_TRUE(ETWLogging::IsLogLevelEnabled(ETWLogging::LevelError));
            EXPECT_EQ(IsFileLogger(), c.file);
            // Exactly one of the two casts succeeds in every case.
            EXPECT_EQ(EtwLogger() != nullptr, !c.file);
        });
    }
}

TEST_F(ProcessLoggerTest, AnAppCodeWithoutSettingsFallsBackToBrenmoor) {
    InChild([] {
        ASSERT_EQ(ZelSetUpMachine(), 0u);
        // An app code with no settings of its own makes the ETW back end take Brenmoor's app code
        // and provider key path.
        ETWLogging::SetLoggerIdentity(u"NoSuchApp", u"Fallback", nullptr, nullptr, 0);
        ASSERT_TRUE(ETWLogging::IsLogLevelEnabled(ETWLogging::LevelInformation));
        ETWLogging::CETWLogging* logger = EtwLogger();
        ASSERT_NE(logger, nullptr);
        EXPECT_EQ(logger->Settings().appCode, u"Brenmoor");
        EXPECT_EQ(logger->Settings().providerKeyPath, u"SOFTWARE\\Quillon\\Logging\\Provider");
    });
}

TEST_F(ProcessLoggerTest, WithoutAnyLoggerNothingIsLogged) {
    const struct {
        const char* name;
        bool machine;
        const char16_t* logName;
        const char16_t* suffix;
    } cases[] = {
        {"no machine", false, u"Log", nullptr},
        {"empty log name", true, u"", nullptr},
        {"empty suffix", true, u"Log", u""},
    };
    // A missing machine root, an empty log name or an empty suffix each leave the process with no
    // back end at all.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InChild([&] {
            if (c.machine) {
                ASSERT_EQ(ZelSetUpMachine(), 0u);
            } else {
                ::unsetenv("ZEL_MACHINE_ROOT");
            }
            ETWLogging::SetLoggerIdentity(nullptr, c.logName, nullptr, c.suffix, 0);
            for (DWORD level = 0; level <= 7; ++level) {
                EXPECT_FALSE(ETWLogging::IsLogLevelEnabled(level)) << level;
            }
            EXPECT_EQ(CModuleLogger::Instance()->Logger(), nullptr);
            // With no back end, Log and Write do nothing and return the same code, 1627.
            EXPECT_EQ(CModuleLogger::Instance()->Log(4, u"f", u"g", 1, u"x", {}), 1627u);
            EXPECT_EQ(CModuleLogger::Instance()->Write(u"f", u"g", 1, 4, u"x"), 1627u);
        });
    }
}

TEST_F(ProcessLoggerTest, FoundationReportsReachTheFileLogAtAnySeverity) {
    InChild([] {
        ASSERT_EQ(ZelSetUpMachine(), 0u);
        std::filesystem::create_directories(LogRoot());
        Ambertide::CObfuscatedIniReader ini;
        // The ini path is handed to the reader as UTF-16. The Severity of 5 written here is why
        // Error reads as disabled below.
        const std::u16string shared = helper::ToWString((LogRoot() / "log.ini").string());
        ini.Load(shared.c_str());
        ASSERT_TRUE(ini.SetInt(u"Config", u"Severity", 5));
        ETWLogging::SetLoggerIdentity(nullptr, u"Reports", nullptr, nullptr, 1);
        // This first query builds the logger, which registers CAmbertideLogHandler both as its own
        // handler and as CLogger's.
        EXPECT_FALSE(ETWLogging::IsLogLevelEnabled(ETWLogging::LevelError));  // builds it
        EXPECT_EQ(CModuleLogger::Instance()->Handler(),
                  &ETWLogging::CAmbertideLogHandler::Instance());
        EXPECT_EQ(Ambertide::CLogger::Registered(), &ETWLogging::CAmbertideLogHandler::Instance());
        // Foundation severities 2, 1 and 7 appear as Error, Normal and Warning. All three are
        // written even though Error reads as disabled.
        Ambertide::CLogger::Report(2, u"Foundation.cpp", u"Ambertide::Fn", 9, u"error %d", 1);
        Ambertide::CLogger::Report(1, u"Foundation.cpp", u"Ambertide::Fn", 9, u"info %d", 2);
        Ambertide::CLogger::Report(7, u"Foundation.cpp", u"Ambertide::Fn", 9, u"other %d", 3);
        const std::u16string log =
            ReadLog(LogRoot() / "Reports" / kProgram / (std::string(kProgram) + "000.log"));
        EXPECT_NE(log.find(u"(Error)$  error 1\r\n"), std::u16string::npos);
        EXPECT_NE(log.find(u"(Normal)$  info 2\r\n"), std::u16string::npos);
        EXPECT_NE(log.find(u"(Warning)$  other 3\r\n"), std::u16string::npos);
    });
}

TEST_F(ProcessLoggerTest, AnIdentitySetAfterTheLoggerExistsChangesNothing) {
    InChild([] {
        ASSERT_EQ(ZelSetUpMachine(), 0u);
        // The first ZEL_LOG builds the logger with "First". The "Second" identity comes too late,
        // so "two" also lands in First's file and no Second folder is created.
        ETWLogging::SetLoggerIdentity(nullptr, u"First", nullptr, nullptr, 1);
        ZEL_LOG(ETWLogging::LevelError, u"Test::Fn", u"one");
        ETWLogging::SetLoggerIdentity(nullptr, u"Second", nullptr, nullptr, 1);
        ZEL_LOG(ETWLogging::LevelError, u"Test::Fn", u"two");
        const std::u16string log =
            ReadLog(LogRoot() / "First" / kProgram / (std::string(kProgram) + "000.log"));
        EXPECT_NE(log.find(u"two"), std::u16string::npos);
        EXPECT_FALSE(std::filesystem::exists(LogRoot() / "Second"));
    });
}

TEST_F(ProcessLoggerTest, LoggingKeepsTheLastError) {
    InChild([] {
        ASSERT_EQ(ZelSetUpMachine(), 0u);
        ETWLogging::SetLoggerIdentity(nullptr, u"Errors", nullptr, nullptr, 1);
        // The logger must give back the thread's last error as it found it, so callers can log
        // between a failing call and GetLastError.
        SetLastError(1234);
        ZEL_LOG(ETWLogging::LevelError, u"Test::Fn", u"after a failure");
        EXPECT_EQ(GetLastError(), 1234u);
    });
}

TEST_F(ProcessLoggerTest, EachLibraryKeepsItsOwnLoggerAndIdentity) {
    InChild([] {
        ASSERT_EQ(ZelSetUpMachine(), 0u);
        using LogFn = DWORD (*)(const char16_t*);
        // RTLD_LOCAL keeps each library's symbols to itself. Each library then names its log in
        // its load-time constructor and keeps a logger separate from the program's.
        void* one = ::dlopen(ZEL_PATH_IdentityOne, RTLD_NOW | RTLD_LOCAL);
        void* two = ::dlopen(ZEL_PATH_IdentityTwo, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(one, nullptr) << ::dlerror();
        ASSERT_NE(two, nullptr) << ::dlerror();
        auto logOne = reinterpret_cast<LogFn>(::dlsym(one, "IdentityLibLog"));
        auto logTwo = reinterpret_cast<LogFn>(::dlsym(two, "IdentityLibLog"));
        ASSERT_NE(logOne, nullptr);
        ASSERT_NE(logTwo, nullptr);
        // IdentityLib returns 0 only when Error is enabled and LogMessage succeeds.
        EXPECT_EQ(logOne(u"from one"), 0u);
        EXPECT_EQ(logTwo(u"from two"), 0u);
        // The program's own logger has neither identity.
        ETWLogging::SetLoggerIdentity(nullptr, u"Program", nullptr, nullptr, 1);
        ZEL_LOG(ETWLogging::LevelError, u"Test::Fn", u"from the program");

        // A library's file sits under its own log name and its own module name, not the program's
        // name.
        const std::u16string logA =
            ReadLog(LogRoot() / "LibOne" / "IdentityOne" / "IdentityOne000.log");
        const std::u16string logB =
            ReadLog(LogRoot() / "LibTwo" / "IdentityTwo" / "IdentityTwo000.log");
        const std::u16string logP =
            ReadLog(LogRoot() / "Program" / kProgram / (std::string(kProgram) + "000.log"));
        EXPECT_NE(logA.find(u"from one"), std::u16string::npos);
        EXPECT_EQ(logA.find(u"from two"), std::u16string::npos);
        EXPECT_NE(logB.find(u"from two"), std::u16string::npos);
        EXPECT_EQ(logB.find(u"from one"), std::u16string::npos);
        EXPECT_NE(logP.find(u"from the program"), std::u16string::npos);
    });
}

TEST_F(ProcessLoggerTest, TracelogShowsTheEventsWithTheRegistryOverridesApplied) {
    InChild([] {
        ASSERT_EQ(ZelSetUpMachine(), 0u);
        ETWLogging::SetLoggerIdentity(nullptr, u"Traced", nullptr, nullptr, 0);
        {
            Ambertide::CObfuscatedRegKey provider;
            // A Severity under Provider\Traced overrides the level the session asks for.
            ASSERT_EQ(provider.Create(HKEY_LOCAL_MACHINE,
                                      u"SOFTWARE\\Quillon\\Logging\\Provider\\Traced"),
                      0);
            ASSERT_EQ(provider.SetDWORDValue(u"Severity", 2), 0);
        }
        // Starts a session for the provider id at level 5. The first line of the output is the
        // session id that print takes later.
        const std::string id = zeltest::ProgramOutput(
            ZEL_PATH_tracelog, {"start", "{E16CA450-55CC-11E0-B8AF-0800200C9A66}", "5"});
        ASSERT_FALSE(id.empty());
        // This first log call builds the logger and registers the provider, which the session can
        // then enable.
        ZEL_LOG(ETWLogging::LevelInformation, u"Test::Fn", u"registers the provider");
        ETWLogging::CETWLogging* logger = EtwLogger();
        ASSERT_NE(logger, nullptr);
        ASSERT_TRUE(SessionEnables(logger));
        EXPECT_EQ(logger->GetSeverity(), 2u);  // the session's 5, then the override
        ZEL_LOG(ETWLogging::LevelWarning, u"Test::Fn", u"a warning of %s", u"note");
        ZEL_LOG(ETWLogging::LevelNormal, u"Test::Fn", u"below the threshold");
        const std::string printed =
            zeltest::ProgramOutput(ZEL_PATH_tracelog, {"print", id.substr(0, id.find('\n'))});
        // A warning goes out as event level 2, and length=17 is the length of "a warning of note".
        EXPECT_NE(printed.find("level=2 type=1 version=2 pid=" + std::to_string(::getpid())),
                  std::string::npos)
            << printed;
        EXPECT_NE(printed.find("function=Test::Fn"), std::string::npos) << printed;
        EXPECT_NE(printed.find("log=Traced length=17 text=a warning of note"), std::string::npos)
            << printed;
        // Normal falls below the override's threshold of 2, so it never reaches the session.
        EXPECT_EQ(printed.find("below the threshold"), std::string::npos) << printed;
    });
}

TEST_F(ProcessLoggerTest, TracelogStartsASessionForTheSystemsProviderByName) {
    InChild([] {
        ASSERT_EQ(ZelSetUpMachine(), 0u);
        ETWLogging::SetLoggerIdentity(nullptr, u"Named", nullptr, nullptr, 0);
        // "zel" without a level: every level reaches the session.
        const std::string id = zeltest::ProgramOutput(ZEL_PATH_tracelog, {"start", "zel"});
        ASSERT_FALSE(id.empty());
        const std::string listed = zeltest::ProgramOutput(ZEL_PATH_tracelog, {"list"});
        // Started by the name "zel" with no level, the session lists the provider at level 1 with
        // no flags.
        EXPECT_NE(listed.find("{E16CA450-55CC-11E0-B8AF-0800200C9A66} level=1 flags=0x0 started"),
                  std::string::npos)
            << listed;
        ZEL_LOG(ETWLogging::LevelInformation, u"Test::Fn", u"registers the provider");
        ETWLogging::CETWLogging* logger = EtwLogger();
        ASSERT_NE(logger, nullptr);
        ASSERT_TRUE(SessionEnables(logger));
        ZEL_LOG(ETWLogging::LevelNormal, u"Test::Fn", u"a normal line");
        const std::string printed =
            zeltest::ProgramOutput(ZEL_PATH_tracelog, {"print", id.substr(0, id.find('\n'))});
        // A Normal line goes out as event level 1, and length=13 is the length of "a normal line".
        EXPECT_NE(printed.find("level=1 type=1 version=2"), std::string::npos) << printed;
        EXPECT_NE(printed.find("log=Named length=13 text=a normal line"), std::string::npos)
            << printed;
    });
}

}  // namespace
