/*
 * Tests CLogging, a logger that writes UTF-16 log lines into per-program files under the fixture's
 * Logs() folder. The fixture's fixed clock makes every line's text exact, so tests can compare
 * whole files. Most tests build a logger on clock_ and call Initialize before Write, Log or the
 * getters. They then check the files, the log.ini settings files (read and written through the
 * encoded INI reader) or the returned codes. Cases cover line format, concurrent writers, rollover
 * over a ring of files, repair and clamping of settings, and failure states. When run as root,
 * they also check ownership and modes across users by running children under other uids.
 */
#include "diagnostics/filelog/CLogging.h"

#include <gtest/gtest.h>

#include <thread>

#include <debugapi.h>
#include <zelprotect.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "diagnostics/ModuleImage.h"
#include "diagnostics/filelog/FileLogFixture.h"
#include "foundation/ini/CObfuscatedIniReader.h"
#include "support/OtherUser.h"

namespace {

using ETWLogging::CLogging;
using filelogtest::FileLogTest;
using filelogtest::LinuxPath;
using filelogtest::ReadBytes;
using filelogtest::ReadLog;

// Log name given to Initialize; with this test program's module the folder becomes
// Logs()/VessoryModule/diagnostics_tests, as Folder() spells out.
constexpr char16_t kLogName[] = u"VessoryModule";

class CLoggingTest : public FileLogTest {
protected:
    // Module handle of this test image, which Initialize takes to name the log folder and files
    // after the program, here diagnostics_tests.
    HMODULE Self() const { return ETWLogging::internal::ThisImageModule(); }
    // The name of a user's own log folder: the user's name, else "user<uid>".
    static std::string UserName(uid_t uid) {
        // getpwuid returns null for a uid with no account, so uid 42 with no entry would give
        // "user42".
        const struct passwd* entry = ::getpwuid(uid);
        return entry != nullptr ? entry->pw_name : "user" + std::to_string(uid);
    }
    // Folder of the log named kLogName after this test program.
    std::filesystem::path Folder() const { return Logs() / "VessoryModule" / "diagnostics_tests"; }
    // The index is padded to three digits, so index 1 gives diagnostics_tests001.log.
    std::filesystem::path File(int index) const {
        char name[64];
        std::snprintf(name, sizeof name, "diagnostics_tests%03d.log", index);
        return Folder() / name;
    }
    // Stores integer keys under [Config] of an encoded settings file, making its folder first.
    // Load's result is not checked, since the file may not exist yet. A failed ASSERT_TRUE returns
    // only from this helper, not from the calling test.
    void WriteIni(const std::filesystem::path& path,
                  std::initializer_list<std::pair<const char16_t*, int>> values) {
        std::filesystem::create_directories(path.parent_path());
        Ambertide::CObfuscatedIniReader ini;
        const std::u16string wide = helper::ToWString(path.string());
        ini.Load(wide.c_str());
        for (const auto& [key, value] : values) {
            ASSERT_TRUE(ini.SetInt(u"Config", key, value));
        }
    }
    // A fresh reader loads what is on disk now; nullopt when the file cannot be loaded or the key
    // is absent.
    std::optional<int> ReadIni(const std::filesystem::path& path, const char16_t* key) {
        Ambertide::CObfuscatedIniReader ini;
        const std::u16string wide = helper::ToWString(path.string());
        int value = 0;
        if (!ini.Load(wide.c_str()) || !ini.GetInt(u"Config", key, value)) {
            return std::nullopt;
        }
        return value;
    }
    // Grows a log file to `size` bytes, as if it had been written full.
    void Fill(const std::filesystem::path& path, size_t size) {
        // resize_file pads with zero bytes; the tests rely only on the new length, not on the
        // content.
        std::filesystem::resize_file(path, size);
    }
};

TEST_F(CLoggingTest, WritesUtf16LinesWithAByteOrderMarkIntoTheLogFolder) {
    CLogging logger(clock_);
    ASSERT_EQ(logger.Initialize(kLogName, Self(), nullptr, nullptr), 0u);
    EXPECT_EQ(LinuxPath(logger.LogFolder()), Folder());
    // Level 3 is written as (Information) and level 4 as (Error); source file, function and line
    // number do not appear in the file line.
    ASSERT_EQ(logger.Write(u"f.cpp", u"F", 1, 3, u"first"), 0u);
    ASSERT_EQ(logger.Write(u"f.cpp", u"F", 2, 4, u"second"), 0u);
    const std::string bytes = ReadBytes(File(0));
    ASSERT_GE(bytes.size(), 2u);
    // 0xFF 0xFE is the little-endian UTF-16 byte order mark at the head of the file.
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0xFE);
    // A module was given, so the default image field is empty but keeps its blank.
    EXPECT_EQ(ReadLog(File(0)),
              u"03/05/2024 02:07:09 PM$ -- (Information)$  first\r\n"
              u"03/05/2024 02:07:09 PM$ -- (Error)$  second\r\n");
    // Both short lines stayed in 000, so no rollover happened.
    EXPECT_FALSE(std::filesystem::exists(File(1)));
}

// Two loggers of one file stand for two processes logging at once: every line of both lands
// whole, none written over another's.
TEST_F(CLoggingTest, LoggersWritingOneFileAtOnceKeepEveryLine) {
    CLogging first(clock_);
    CLogging second(clock_);
    ASSERT_EQ(first.Initialize(kLogName, Self(), nullptr, nullptr), 0u);
    ASSERT_EQ(second.Initialize(kLogName, Self(), nullptr, nullptr), 0u);
    ASSERT_EQ(first.Write(u"f.cpp", u"F", 1, 3, u"start"), 0u);  // the file exists before both
    constexpr int kLines = 300;
    // Results are not checked here; only the final file content is measured.
    auto writeLines = [](CLogging& logger, const std::u16string& text) {
        for (int i = 0; i < kLines; ++i) {
            logger.Write(u"f.cpp", u"F", i, 3, text.c_str());
        }
    };
    std::thread a([&] { writeLines(first, u"from-a"); });
    std::thread b([&] { writeLines(second, u"from-b"); });
    a.join();
    b.join();
    const std::u16string text = ReadLog(File(0));
    // Counts matches, searching on from one past each hit. A line torn by the other thread loses
    // its exact text and drops the count below kLines.
    auto count = [&](const std::u16string& part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::u16string::npos;
             at = text.find(part, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count(u"from-a\r\n"), static_cast<size_t>(kLines));
    EXPECT_EQ(count(u"from-b\r\n"), static_cast<size_t>(kLines));
}

TEST_F(CLoggingTest, WithoutModuleTheLogIsNamedAfterTheProgram) {
    CLogging logger(clock_);
    // With no log name and no module, the third argument becomes a suffix of the file name, and
    // the folder sits right under Logs().
    ASSERT_EQ(logger.Initialize(nullptr, nullptr, u"host", nullptr), 0u);
    ASSERT_EQ(logger.Write(u"f.cpp", u"F", 1, 3, u"text"), 0u);
    const auto file = Logs() / "diagnostics_tests" / "diagnostics_tests_host000.log";
    // The image field is the program name cut to 15 characters: diagnostics_tests has 17, so it
    // reads diagnostics_tes.
    EXPECT_EQ(ReadLog(file),
              u"03/05/2024 02:07:09 PM$ -- (Information)$ [diagnostics_tes]$ text\r\n");
}

TEST_F(CLoggingTest, RollsOverAtMaxSizeAndWrapsAround) {
    CLogging logger(clock_);
    ASSERT_EQ(logger.Initialize(kLogName, Self(), nullptr, nullptr), 0u);
    // The log's own settings file, where the current ring index is kept as LastLogIdx.
    const auto perLogIni = Folder() / "log.ini";
    ASSERT_EQ(logger.Write(nullptr, nullptr, 0, 3, u"into 000"), 0u);
    // With default settings the limit is 262144 bytes. At 262143 the next write still goes to 000
    // and may push it past the limit.
    Fill(File(0), 262143);  // one byte short: no rollover yet
    ASSERT_EQ(logger.Write(nullptr, nullptr, 0, 3, u"still 000"), 0u);
    EXPECT_FALSE(std::filesystem::exists(File(1)));
    EXPECT_GE(std::filesystem::file_size(File(0)), 262144u);  // the last line may overshoot

    // 000 is now at or over the limit, so this write opens 001, starts it with a byte order mark
    // and stores index 1.
    ASSERT_EQ(logger.Write(nullptr, nullptr, 0, 3, u"into 001"), 0u);
    EXPECT_NE(ReadLog(File(1)).find(u"into 001"), std::u16string::npos);
    EXPECT_EQ(ReadBytes(File(1)).substr(0, 2), "\xFF\xFE");
    EXPECT_EQ(ReadIni(perLogIni, u"LastLogIdx"), 1);

    Fill(File(1), 262144);
    ASSERT_EQ(logger.Write(nullptr, nullptr, 0, 3, u"into 002"), 0u);
    EXPECT_EQ(ReadIni(perLogIni, u"LastLogIdx"), 2);
    // A size above the limit also counts as full. With the default three files, the ring wraps
    // from 002 back to 000.
    Fill(File(2), 300000);
    ASSERT_EQ(logger.Write(nullptr, nullptr, 0, 3, u"000 again"), 0u);
    EXPECT_EQ(ReadIni(perLogIni, u"LastLogIdx"), 0);
    // File 000 was emptied and reused.
    EXPECT_EQ(ReadLog(File(0)), u"03/05/2024 02:07:09 PM$ -- (Information)$  000 again\r\n");
}

TEST_F(CLoggingTest, AnIndexBeyondTheRingRecreatesFileZero) {
    // Index 7 lies outside the default ring of three; it is stored before any log exists, so the
    // logger meets it at its first write.
    WriteIni(Folder() / "log.ini", {{u"LastLogIdx", 7}});
    std::filesystem::create_directories(Folder());
    // Narrow text with no byte order mark. Afterwards only the new line is there, so the file was
    // made anew, not appended to.
    std::ofstream(File(0)) << "old content";
    CLogging logger(clock_);
    ASSERT_EQ(logger.Initialize(kLogName, Self(), nullptr, nullptr), 0u);
    ASSERT_EQ(logger.Write(nullptr, nullptr, 0, 3, u"fresh"), 0u);
    EXPECT_EQ(ReadLog(File(0)), u"03/05/2024 02:07:09 PM$ -- (Information)$  fresh\r\n");
    EXPECT_EQ(ReadIni(Folder() / "log.ini", u"LastLogIdx"), 0);
}

// A user who may write the log folder but not the settings file cannot store the index of a
// new file: the logger then keeps appending to the file it has instead of starting file 001
// anew on every write.
TEST_F(CLoggingTest, WithoutAWritableIndexTheFullFileGrows) {
    // Running a child under another uid needs root; other runs skip.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a child as another user";
    }
    // The user's own log folder, with a settings file of root's in it.
    const auto users = Logs() / "Users";
    ASSERT_TRUE(ZelCreateUsersFolder(helper::ToWString(users.string()).c_str()));
    const auto own = users / UserName(zeltest::kNobodyId);
    const auto folder = own / "VessoryModule" / "diagnostics_tests";
    // Written by root, so log.ini stays root's: the loop below hands only the folders to the other
    // user.
    WriteIni(folder / "log.ini", {{u"LastLogIdx", 0}});
    // Walks up from the log's folder and stops before Users, so Users itself keeps root as owner.
    for (auto p = folder; p != users; p = p.parent_path()) {
        ASSERT_EQ(::chown(p.c_str(), zeltest::kNobodyId, zeltest::kNobodyId), 0);
    }
    // owner_all leaves the user's own folder at mode 0700.
    std::filesystem::permissions(own, std::filesystem::perms::owner_all);
    const auto file = folder / "diagnostics_tests000.log";
    // The lambda's value is the child's result: 1 when setup fails, 2 when growing the file or a
    // later write fails.
    const int result = zeltest::RunAsNobody(root(), [&] {
        CLogging logger(clock_);
        if (logger.Initialize(kLogName, Self(), nullptr, nullptr) != 0 ||
            LinuxPath(logger.LogFolder()) != folder ||
            logger.Write(nullptr, nullptr, 0, 3, u"first") != 0) {
            return 1;
        }
        std::error_code error;
        // Brings 000 to the 262144-byte limit, so the next writes would roll over if the index
        // could be stored.
        std::filesystem::resize_file(file, 262144, error);
        for (const char16_t* text : {u"second", u"third"}) {
            if (error || logger.Write(nullptr, nullptr, 0, 3, text) != 0) {
                return 2;
            }
        }
        return 0;
    });
    ASSERT_EQ(result, 0);
    // No 001 was made and the stored index is still 0, so both lines went into the grown 000.
    EXPECT_FALSE(std::filesystem::exists(folder / "diagnostics_tests001.log"));
    const std::u16string log = ReadLog(file);
    EXPECT_NE(log.find(u"second"), std::u16string::npos);
    EXPECT_NE(log.find(u"third"), std::u16string::npos);
    EXPECT_EQ(ReadIni(folder / "log.ini", u"LastLogIdx"), 0);
}

// A log holds the requests its program served: root's, and each user's, is read by its writer
// alone. Root logs, then two users (neither of them root) each log a line of their own; each
// user then reads every file under the logs' folder it can open: only its own lines are there.
// Every log file is its writer's (mode 0600), in a folder that nobody else may enter.
TEST_F(CLoggingTest, EachUsersLogIsReadByThatUserAlone) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run children as other users";
    }
    // Two uids that are not root; the second is one below the nobody id.
    const uid_t users[] = {zeltest::kNobodyId, zeltest::kNobodyId - 1};
    // A line text unique to each uid, so one user's line showing up in another's reading can be
    // told apart.
    const auto secret = [](uid_t uid) {
        return u"request of " + helper::ToWString(std::to_string(uid));
    };
    // Gives 0 only when both Initialize and Write succeed; each process that runs it logs under
    // its own uid.
    const auto write = [&](const std::u16string& text) {
        CLogging logger(clock_);
        return logger.Initialize(kLogName, Self(), nullptr, nullptr) == 0 &&
                       logger.Write(nullptr, nullptr, 0, 3, text.c_str()) == 0
                   ? 0
                   : 1;
    };
    ASSERT_EQ(write(u"request of root"), 0);
    for (const uid_t uid : users) {
        EXPECT_EQ(zeltest::RunAsNobody(
                      root(), [&] { return write(secret(uid)); },
                      [uid] { return zeltest::BecomeUser(uid); }),
                  0)
            << uid;
    }
    // What a user can read of every log file there is.
    const auto readable = [&]() {
        std::u16string text;
        std::error_code error;
        // skip_permission_denied passes over folders the user may not enter; the error_code
        // overloads end the walk on any other error instead of throwing.
        for (std::filesystem::recursive_directory_iterator it(
                 Logs(), std::filesystem::directory_options::skip_permission_denied, error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            if (it->path().extension() == ".log") {
                text += ReadLog(it->path());
            }
        }
        return text;
    };
    for (const uid_t uid : users) {
        const int seen = zeltest::RunAsNobody(
            root(),
            [&] {
                const std::u16string text = readable();
                // Bit 1 marks the user's own line missing, bit 2 marks another writer's line read;
                // 0 is a pass.
                int found = text.find(secret(uid)) != std::u16string::npos ? 0 : 1;
                for (const std::u16string& other :
                     {secret(users[0]), secret(users[1]), std::u16string(u"request of root")}) {
                    if (other != secret(uid) && text.find(other) != std::u16string::npos) {
                        found |= 2;
                    }
                }
                return found;
            },
            [uid] { return zeltest::BecomeUser(uid); });
        EXPECT_EQ(seen, 0) << uid << ": 1 own lines missing, 2 another's lines read";
    }
    int files = 0;
    // Runs as root, so every file under Logs() is reached.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Logs())) {
        struct stat st {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
        if (entry.path().extension() == ".log") {
            ++files;
            EXPECT_EQ(st.st_mode & 07777, 0600u) << entry.path();
        }
    }
    // One log each for root and the two users.
    EXPECT_EQ(files, 3);
    struct stat st {};
    ASSERT_EQ(::stat((Logs() / "Users").c_str(), &st), 0);
    // 01777 lets anyone create entries in Users, while the sticky bit keeps each from removing
    // another's.
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    ASSERT_EQ(::stat(Folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// A folder another user put at a user's name (before that user made its own) is not used: the
// user's log is off, and nothing is written to the planted folder. Root's logs never go into the
// users' folder.
TEST_F(CLoggingTest, AFolderPlantedAtAUsersNameIsNotUsed) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run children as other users";
    }
    const auto users = Logs() / "Users";
    ASSERT_TRUE(ZelCreateUsersFolder(helper::ToWString(users.string()).c_str()));
    // Made by root at the path the first uid's own folder would take, then given to the second
    // uid.
    const auto planted = users / UserName(zeltest::kNobodyId);
    std::filesystem::create_directory(planted);
    // perms::all is mode 0777, so the first uid could write into it if the logger used it.
    std::filesystem::permissions(planted, std::filesystem::perms::all);
    ASSERT_EQ(::chown(planted.c_str(), zeltest::kNobodyId - 1, zeltest::kNobodyId - 1), 0);
    const int result = zeltest::RunAsNobody(root(), [&] {
        CLogging logger(clock_);
        if (logger.Initialize(kLogName, Self(), nullptr, nullptr) != 0) {
            return 1;
        }
        // Passes only when the write fails and the failure leaves the logger disabled.
        return logger.Write(nullptr, nullptr, 0, 3, u"mine") != 0 && !logger.IsEnabled() ? 0 : 2;
    });
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(std::filesystem::is_empty(planted));
    // Nor does root log into the users' folder, under a log named like it.
    CLogging rootLogger(clock_);
    // The name Users would put root's folder inside the users' folder. Initialize accepts it, but
    // the write must fail and no folder appear.
    ASSERT_EQ(rootLogger.Initialize(u"Users", Self(), nullptr, nullptr), 0u);
    EXPECT_NE(rootLogger.Write(nullptr, nullptr, 0, 3, u"root's"), 0u);
    EXPECT_FALSE(std::filesystem::exists(users / "diagnostics_tests"));
}

TEST_F(CLoggingTest, OutOfRangeSettingsAreWrittenBackAsDefaults) {
    const auto perLog = Folder() / "log.ini";
    const auto shared = Logs() / "log.ini";
    // Per-log values: MaxEntries 1 is below range and Severity 9 above it; MaxSize and Options are
    // valid.
    WriteIni(perLog,
             {{u"MaxEntries", 1}, {u"MaxSize", 0x100000}, {u"Severity", 9}, {u"Options", 0x3C}});
    // Shared values: Severity 5 is valid, MaxEntries 200 is too high, Enable is 0.
    WriteIni(shared, {{u"Severity", 5}, {u"MaxEntries", 200}, {u"Enable", 0}});
    CLogging logger(clock_);
    ASSERT_EQ(logger.Initialize(kLogName, Self(), nullptr, nullptr), 0u);
    EXPECT_EQ(logger.GetMaxEntries(), 3u);      // neither file had a valid value
    EXPECT_EQ(logger.GetMaxSize(), 0x100000u);  // taken from the log's own file
    EXPECT_EQ(logger.GetSeverity(), 5u);        // the own file's 9 was repaired, shared taken
    EXPECT_EQ(logger.GetOptions(), 0x3Cu);
    EXPECT_FALSE(logger.IsEnabled());  // "Enable" any value, from the shared file
    // Each file gets defaults where its own value was invalid: MaxEntries 3 in both, Severity 3 in
    // the log's own. The shared valid 5 stays.
    EXPECT_EQ(ReadIni(perLog, u"MaxEntries"), 3);
    EXPECT_EQ(ReadIni(perLog, u"Severity"), 3);
    EXPECT_EQ(ReadIni(shared, u"MaxEntries"), 3);
    EXPECT_EQ(ReadIni(shared, u"Severity"), 5);
    EXPECT_EQ(ReadIni(perLog, u"MaxSize"), 0x100000);
}

TEST_F(CLoggingTest, PlainSettingsAreIgnored) {
    std::filesystem::create_directories(Folder());
    // Plain text, which the encoded settings reader does not take, so the defaults stand.
    std::ofstream(Folder() / "log.ini") << "[Config]\r\nMaxSize=1048576\r\nSeverity=5\r\n";
    CLogging logger(clock_);
    ASSERT_EQ(logger.Initialize(kLogName, Self(), nullptr, nullptr), 0u);
    EXPECT_EQ(logger.GetMaxSize(), CLogging::kDefaultMaxSize);
    EXPECT_EQ(logger.GetSeverity(), CLogging::kDefaultSeverity);
}

// The logger reads its settings file again on every write: a comment with a byte that is not
// UTF-8 must not be reported as a failed conversion each time.
TEST_F(CLoggingTest, ASettingsFileWithAStrayByteReportsNothingOverManyWrites) {
    // Static because the reporter is a captureless lambda, which cannot hold a counter of its own;
    // reset in case the test runs again in one process.
    static int reports = 0;
    reports = 0;
    // The previous reporter is kept and put back after the logger is destroyed.
    const auto previous = helper::SetConversionFailureReporter(
        [](const char16_t*, const std::u16string&) { ++reports; });
    WriteIni(Folder() / "log.ini", {{u"Severity", 5}});
    // Appends a comment line whose byte is not valid UTF-8 on its own, after the encoded settings.
    std::ofstream(Folder() / "log.ini", std::ios::app) << "; written by Andr\xE9\r\n";
    {
        CLogging logger(clock_);
        ASSERT_EQ(logger.Initialize(kLogName, Self(), nullptr, nullptr), 0u);
        for (int i = 0; i < 20; ++i) {
            ASSERT_EQ(logger.Write(u"f.cpp", u"F", i, 3, u"line"), 0u);
        }
        // Severity 5 was still read, so the stray line did not spoil the settings.
        EXPECT_EQ(logger.GetSeverity(), 5u);
    }
    helper::SetConversionFailureReporter(previous);
    EXPECT_EQ(reports, 0);
}

TEST_F(CLoggingTest, AFolderThatCannotBeMadeSilencesTheLoggerForGood) {
    std::filesystem::create_directories(Logs().parent_path());
    // A regular file at the Logs() path, so no log folder can be created there.
    std::ofstream(Logs()) << "a file where the log folder should be";
    CLogging logger(clock_);
    ASSERT_EQ(logger.Initialize(kLogName, Self(), nullptr, nullptr), 0u);
    // Initialize succeeded and levels still read as on; the folder is only made at the first
    // write.
    EXPECT_TRUE(logger.IsLevelEnabled(5));
    EXPECT_EQ(logger.Write(nullptr, nullptr, 0, 5, u"lost"), 87u);
    // The failed write turns the logger off, and every level from 1 to 6 then reads as off.
    EXPECT_FALSE(logger.IsEnabled());
    for (DWORD level = 1; level <= 6; ++level) {
        EXPECT_FALSE(logger.IsLevelEnabled(level)) << level;
    }
    // With the file gone a folder could be made now, yet the logger fails again and creates
    // nothing.
    std::filesystem::remove(Logs());
    EXPECT_EQ(logger.Write(nullptr, nullptr, 0, 5, u"still lost"), 87u);  // no second try
    EXPECT_FALSE(std::filesystem::exists(Logs()));
}

TEST_F(CLoggingTest, LevelsWithoutANameWriteNothing) {
    CLogging logger(clock_);
    ASSERT_EQ(logger.Initialize(kLogName, Self(), nullptr, nullptr), 0u);
    // Levels 0 and 7 have no name and are refused, as is empty text; levels 1 to 6 are the named
    // range.
    EXPECT_EQ(logger.Write(nullptr, nullptr, 0, 0, u"zero"), 87u);
    EXPECT_EQ(logger.Write(nullptr, nullptr, 0, 7, u"seven"), 87u);
    EXPECT_EQ(logger.Write(nullptr, nullptr, 0, 3, u""), 87u);
    EXPECT_EQ(ReadLog(File(0)), u"");
}

TEST_F(CLoggingTest, InitializeAndUninitializeFollowTheirRules) {
    CLogging logger(clock_);
    // Uninitialize before any Initialize gives 20002.
    EXPECT_EQ(logger.Uninitialize(), 20002u);
    // Empty strings are refused; nullptr is the way to leave these arguments out.
    EXPECT_EQ(logger.Initialize(u"", Self(), nullptr, nullptr), 87u);
    EXPECT_EQ(logger.Initialize(kLogName, Self(), u"", nullptr), 87u);
    ASSERT_EQ(logger.Initialize(kLogName, Self(), nullptr, nullptr), 0u);
    // A second Initialize without Uninitialize gives 20001.
    EXPECT_EQ(logger.Initialize(kLogName, Self(), nullptr, nullptr), 20001u);
    logger.SetSeverity(5);
    EXPECT_EQ(logger.Uninitialize(), 0u);
    // Uninitialize puts the severity back to its default of 3.
    EXPECT_EQ(logger.GetSeverity(), 3u);
    // After Uninitialize the same object can be set up again under another name.
    EXPECT_EQ(logger.Initialize(u"Other", Self(), nullptr, nullptr), 0u);
    EXPECT_EQ(LinuxPath(logger.LogFolder()), Logs() / "Other" / "diagnostics_tests");
}

TEST_F(CLoggingTest, LogHonoursEnableAndSeverityAndCutsAt4159) {
    CLogging logger(clock_);
    ASSERT_EQ(logger.Initialize(kLogName, Self(), nullptr, nullptr), 0u);
    // 5000 characters, more than the 4159 a logged line keeps.
    const std::u16string big(5000, u'x');
    const auto arg = Ambertide::text::MakeFormatArg(big);
    // Level 2 is below the default severity 3, so Log drops it.
    logger.Log(2, u"f", u"F", 1, u"below %s", {&arg, 1});
    logger.Log(3, u"f", u"F", 1, u"%s", {&arg, 1});
    logger.SetEnabled(false);
    // Log checks Enable first, so this level-5 line is dropped.
    logger.Log(5, u"f", u"F", 1, u"disabled", {});
    // Write itself does not ask Enable or Severity.
    ASSERT_EQ(logger.Write(u"f", u"F", 1, 1, u"direct"), 0u);
    const std::u16string log = ReadLog(File(0));
    EXPECT_EQ(log.find(u"below"), std::u16string::npos);
    EXPECT_EQ(log.find(u"disabled"), std::u16string::npos);
    // The long argument ends as exactly 4159 x's just before the line end, and no run of 4160 is
    // found anywhere.
    EXPECT_NE(log.find(u" " + std::u16string(4159, u'x') + u"\r\n"), std::u16string::npos);
    EXPECT_EQ(log.find(std::u16string(4160, u'x')), std::u16string::npos);
    // Level 1 is written as (Normal).
    EXPECT_NE(log.find(u"(Normal)$  direct"), std::u16string::npos);
}

TEST_F(CLoggingTest, SettersClampAndMap) {
    CLogging logger(clock_);
    // Severity clamps into 1..6: 0 becomes 1, while 7 and 100 become 6.
    const struct { DWORD in, severity; } severities[] = {{0, 1}, {1, 1}, {6, 6}, {7, 6}, {100, 6}};
    for (const auto& s : severities) {
        logger.SetSeverity(s.in);
        EXPECT_EQ(logger.GetSeverity(), s.severity) << s.in;
    }
    logger.SetSeverity(4);
    // Levels at or above the severity are on: with 4, level 3 is off and 4 is on.
    EXPECT_FALSE(logger.IsLevelEnabled(3));
    EXPECT_TRUE(logger.IsLevelEnabled(4));
    logger.SetMaxEntries(1);
    // MaxEntries clamps into 2..100 and MaxSize into 0x40000..0xA00000, that is 262144 to 10485760
    // bytes.
    EXPECT_EQ(logger.GetMaxEntries(), 2u);
    logger.SetMaxEntries(101);
    EXPECT_EQ(logger.GetMaxEntries(), 100u);
    logger.SetMaxSize(1);
    EXPECT_EQ(logger.GetMaxSize(), 0x40000u);
    logger.SetMaxSize(0xFFFFFFFF);
    EXPECT_EQ(logger.GetMaxSize(), 0xA00000u);
}

// Debug output hook: appends each text it receives to the u16string passed as context.
void CollectDebugOutput(LPCWSTR text, void* context) {
    static_cast<std::u16string*>(context)->append(text);
}

TEST_F(CLoggingTest, OptionOneCopiesLinesToTheDebugger) {
    WriteIni(Folder() / "log.ini", {{u"Options", 0x01}});
    CLogging logger(clock_);
    ASSERT_EQ(logger.Initialize(kLogName, Self(), nullptr, nullptr), 0u);
    std::u16string seen;
    void* oldContext = nullptr;
    // The old hook and its context are saved and restored right after the write.
    auto old = ZelSetDebugOutputHook(CollectDebugOutput, &seen, &oldContext);
    ASSERT_EQ(logger.Write(nullptr, nullptr, 0, 3, u"to both"), 0u);
    ZelSetDebugOutputHook(old, oldContext, nullptr);
    // The debugger copy has one blank before the text, where the file line, with its empty image
    // field, has two.
    EXPECT_EQ(seen, u"03/05/2024 02:07:09 PM$ -- (Information)$ to both\r\n");
}

TEST_F(CLoggingTest, ReleaseDestroysAtZero) {
    // A new logger's count starts at 0, so the first AddRef returns 1.
    auto* logger = new CLogging(clock_);
    EXPECT_EQ(logger->AddRef(), 1);
    EXPECT_EQ(logger->AddRef(), 2);
    EXPECT_EQ(logger->Release(), 1);
    EXPECT_EQ(logger->Release(), 0);  // deleted; the sanitizers see any use after this
}

TEST_F(CLoggingTest, GetBaseFolderCutsToTheBuffer) {
    CLogging logger(clock_);
    char16_t small[4] = {};
    // A 4-character buffer gets the first 3 characters and a terminator, and the call returns 80.
    EXPECT_EQ(logger.GetBaseFolder(small, 4), 80u);
    EXPECT_EQ(std::u16string(small), programData_.substr(0, 3));
    char16_t big[1024] = {};
    // The call returns 0 when the whole folder fits.
    EXPECT_EQ(logger.GetBaseFolder(big, 1024), 0u);
    EXPECT_EQ(std::u16string(big), programData_);
    // A null buffer gives 87 whatever size is passed.
    EXPECT_EQ(logger.GetBaseFolder(nullptr, 10), 87u);
}

}  // namespace
