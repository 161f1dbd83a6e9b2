#include "messaging/product/ZelFileSystem.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/LogCapture.h"
#include "foundation/HelperFunctions.h"
#include "support/MachineRootFixture.h"

namespace {

using ETWLogging::LevelError;
using Messaging::Utilities::ZelFileSystem;
using Messaging::Utilities::ZelRegistry;

// A registry utility that knows the install folder the test gives it.
class FixedInstallDir : public ZelRegistry {
public:
    explicit FixedInstallDir(std::u16string dir) : dir_(std::move(dir)) {}
    std::u16string GetInstallDir() override { return dir_; }

private:
    std::u16string dir_;
};

// Records the folders it is asked to make; its temporary file name comes from the test.
class RecordingFileSystem : public Messaging::FileSystemAPI {
public:
    std::vector<std::u16string> created;
    BOOL createResult = TRUE;
    UINT tempResult = 1;
    DWORD tempError = 0;
    std::u16string tempFolder;
    std::u16string tempPrefix;

    BOOL CreateDirectory(LPCWSTR path, LPSECURITY_ATTRIBUTES) override {
        created.emplace_back(path);
        return createResult;
    }
    BOOL SetOwnerOnlyAccess(LPCWSTR path) override {
        privatised.emplace_back(path);
        SetLastError(privateError);
        return privateError == 0;
    }
    std::vector<std::u16string> privatised;
    DWORD privateError = 0;
    BOOL TightenFolderAccess(LPCWSTR) override { return TRUE; }
    UINT GetTempFileName(LPCWSTR folder, LPCWSTR prefix, UINT unique, LPWSTR name) override {
        tempFolder = folder;
        tempPrefix = prefix;
        EXPECT_EQ(0u, unique);
        if (tempResult == 0) {
            SetLastError(tempError);
            return 0;
        }
        const std::u16string made = tempFolder + u"\\zel1A2.tmp";
        std::copy(made.begin(), made.end(), name);
        name[made.size()] = u'\0';
        return tempResult;
    }
};

struct Fixture {
    explicit Fixture(std::u16string installDir)
        : files(std::make_shared<RecordingFileSystem>()),
          zel(files, std::make_shared<FixedInstallDir>(std::move(installDir))) {}
    std::shared_ptr<RecordingFileSystem> files;
    ZelFileSystem zel;
};

TEST(ZelFileSystemTest, WithoutAnInstallFolderEveryPathIsEmpty) {
    ETWLogging::testing::LogCapture log;
    Fixture f(u"");
    EXPECT_EQ(u"", f.zel.GetZelTempPath());
    EXPECT_TRUE(log.Contains(LevelError, u"Failed to get the zel install directory"));
    EXPECT_EQ(u"", f.zel.CreateTempFile());
    EXPECT_TRUE(log.Contains(LevelError, u"Failed to get the zel temp directory"));
    // Never a Cache folder at the file-system root.
    SetLastError(0);
    EXPECT_EQ(u"", f.zel.GetCacheFilePath(u"app"));
    EXPECT_EQ(87u, GetLastError());
    EXPECT_TRUE(f.files->created.empty());
    EXPECT_TRUE(f.files->tempFolder.empty());
}

TEST(ZelFileSystemTest, CacheAndTempPathsSitInTheInstallFolder) {
    for (BOOL folderIsNew : {TRUE, FALSE}) {  // an existing folder is no error
        Fixture f(u"/opt/zel");
        f.files->createResult = folderIsNew;
        // The canonical name: the id lower-cased, as its hive name is.
        EXPECT_EQ(u"/opt/zel\\Cache\\{a-1}.db", f.zel.GetCacheFilePath(u"{A-1}"));
        EXPECT_EQ(u"/opt/zel\\Temp", f.zel.GetZelTempPath());
        EXPECT_EQ((std::vector<std::u16string>{u"/opt/zel\\Cache", u"/opt/zel\\Temp"}),
                  f.files->created);
    }
}

TEST(ZelFileSystemTest, CachePathRefusesIdsThatAreNotPlainNames) {
    ETWLogging::testing::LogCapture log;
    Fixture f(u"/opt/zel");
    for (const char16_t* id : {u"", u"..\\..\\etc\\x", u"../x", u"a.b", u"a b", u"a:b"}) {
        SetLastError(0);
        EXPECT_EQ(u"", f.zel.GetCacheFilePath(id));
        EXPECT_EQ(87u, GetLastError());
    }
    EXPECT_TRUE(f.files->created.empty());
}

TEST(ZelFileSystemTest, TempFileIsMadeWithThePrefixInTheTempFolder) {
    Fixture f(u"/opt/zel");
    EXPECT_EQ(u"/opt/zel\\Temp\\zel1A2.tmp", f.zel.CreateTempFile());
    EXPECT_EQ(u"/opt/zel\\Temp", f.files->tempFolder);
    EXPECT_EQ(u"zel", f.files->tempPrefix);
    // The folder and the file are their owner's alone.
    EXPECT_EQ((std::vector<std::u16string>{u"/opt/zel\\Temp", u"/opt/zel\\Temp\\zel1A2.tmp"}),
              f.files->privatised);
}

TEST(ZelFileSystemTest, ATempFileThatCannotBeMadePrivateIsNotHandedOut) {
    ETWLogging::testing::LogCapture log;
    Fixture f(u"/opt/zel");
    f.files->privateError = ERROR_ACCESS_DENIED;
    EXPECT_EQ(u"", f.zel.CreateTempFile());
    EXPECT_TRUE(log.Contains(LevelError,
                             u"Failed to make the temporary file "
                             u"/opt/zel\\Temp\\zel1A2.tmp private, error 5"));
}

TEST(ZelFileSystemTest, FailedTempFileLogsTheSystemError) {
    ETWLogging::testing::LogCapture log;
    Fixture f(u"/opt/zel");
    f.files->tempResult = 0;
    f.files->tempError = ERROR_ACCESS_DENIED;
    EXPECT_EQ(u"", f.zel.CreateTempFile());
    EXPECT_TRUE(log.Contains(LevelError, u"GetTempFileName failed error 5"));
}

// The real file system and registry of a fresh machine.
class ZelFileSystemMachineTest : public zeltest::MachineTest {
protected:
    // The machine's install folder, as the installer records it.
    static void SetInstallDir(const std::u16string& dir) {
        Ostrand::QnRegAPI registry;
        ASSERT_EQ(ERROR_SUCCESS,
                  registry.RegWriteValue(
                      HKEY_LOCAL_MACHINE, u"Software\\Quillon\\ZEL\\", u"Install Dir", REG_SZ,
                      dir.c_str(), static_cast<ULONG>((dir.size() + 1) * sizeof(char16_t)), 0));
    }
};

TEST_F(ZelFileSystemMachineTest, MakesTheFoldersAndAnEmptyTempFile) {
    const std::filesystem::path install = std::filesystem::path(root()) / "zel";
    std::filesystem::create_directories(install);
    const std::u16string dir = helper::ToWString(install.string());
    ASSERT_NO_FATAL_FAILURE(SetInstallDir(dir));
    ZelFileSystem zel;

    const auto asPath = [](std::u16string text) {
        std::replace(text.begin(), text.end(), u'\\', u'/');
        return std::filesystem::path(helper::ToUTF8(text));
    };
    EXPECT_EQ(dir + u"\\Cache\\app.db", zel.GetCacheFilePath(u"app"));
    EXPECT_TRUE(std::filesystem::is_directory(install / "Cache"));
    // A second call finds the folder there and gives the same path.
    EXPECT_EQ(dir + u"\\Cache\\other.db", zel.GetCacheFilePath(u"other"));

    const std::u16string first = zel.CreateTempFile();
    const std::u16string second = zel.CreateTempFile();
    ASSERT_FALSE(first.empty());
    EXPECT_NE(first, second);
    const std::filesystem::path made = asPath(first);
    EXPECT_EQ(install / "Temp", made.parent_path());
    EXPECT_EQ(0u, made.filename().string().rfind("zel", 0));
    EXPECT_TRUE(std::filesystem::is_regular_file(made));
    EXPECT_EQ(0u, std::filesystem::file_size(made));
    EXPECT_EQ(std::filesystem::perms(0600), std::filesystem::status(made).permissions());
    EXPECT_EQ(std::filesystem::perms(0700),
              std::filesystem::status(install / "Temp").permissions());
}

// Folders an earlier version made open to all (mode 0777, under a umask of 0) are made no looser
// than new ones: the vault folder 0755, Temp its owner's alone.
TEST_F(ZelFileSystemMachineTest, LooseFoldersOfAnEarlierVersionAreTightened) {
    const std::filesystem::path install = std::filesystem::path(root()) / "zel";
    const mode_t umask = ::umask(0);
    for (const char* folder : {"Cache", "Temp"}) {
        std::filesystem::create_directories(install / folder);
        std::filesystem::permissions(install / folder, std::filesystem::perms::all);
    }
    const std::u16string dir = helper::ToWString(install.string());
    ASSERT_NO_FATAL_FAILURE(SetInstallDir(dir));
    ZelFileSystem zel;
    EXPECT_EQ(dir + u"\\Cache\\app.db", zel.GetCacheFilePath(u"app"));
    EXPECT_FALSE(zel.CreateTempFile().empty());
    ::umask(umask);
    EXPECT_EQ(std::filesystem::perms(0755),
              std::filesystem::status(install / "Cache").permissions());
    EXPECT_EQ(std::filesystem::perms(0700),
              std::filesystem::status(install / "Temp").permissions());
}

// Folders of another user (or links) at the product's folder names are not used: whoever owns
// them could swap what they hold. They are left as they are.
TEST_F(ZelFileSystemMachineTest, FoldersThatAreNotTheProcesssOwnAreNotUsed) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a folder to another user";
    }
    const std::filesystem::path install = std::filesystem::path(root()) / "zel";
    std::filesystem::create_directories(install / "elsewhere");
    for (const char* folder : {"Cache", "Temp"}) {
        std::filesystem::create_directories(install / folder);
        ASSERT_EQ(::chown((install / folder).c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chmod((install / folder).c_str(), 0777), 0);
    }
    const std::u16string dir = helper::ToWString(install.string());
    ZelFileSystem zel(nullptr, std::make_shared<FixedInstallDir>(dir));
    EXPECT_EQ(u"", zel.GetCacheFilePath(u"app"));
    EXPECT_EQ(u"", zel.GetZelTempPath());
    EXPECT_EQ(u"", zel.CreateTempFile());
    for (const char* folder : {"Cache", "Temp"}) {
        struct stat st {};
        ASSERT_EQ(::lstat((install / folder).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u) << folder;
        EXPECT_EQ(st.st_mode & 07777, 0777u) << folder;
        EXPECT_TRUE(std::filesystem::is_empty(install / folder)) << folder;
    }
    // A link to a folder of root's own is not followed either.
    std::filesystem::remove(install / "Cache");
    std::filesystem::create_directory_symlink(install / "elsewhere", install / "Cache");
    EXPECT_EQ(u"", zel.GetCacheFilePath(u"app"));
}

// An installed file is found whatever its letter case (the canonical name when it is one of
// them, else the one written last); without one the path has the canonical name. What is at a
// vault name but is not the process's own regular file is listed apart and never served.
TEST_F(ZelFileSystemMachineTest, TheVaultPathIsTheInstalledFileWhateverItsCase) {
    const std::filesystem::path install = std::filesystem::path(root()) / "zel";
    const std::filesystem::path cache = install / "Cache";
    std::filesystem::create_directories(cache);
    const std::u16string dir = helper::ToWString(install.string());
    ZelFileSystem zel(nullptr, std::make_shared<FixedInstallDir>(dir));
    const auto now = std::filesystem::file_time_type::clock::now();
    for (const auto& [name, hoursOld] : std::vector<std::pair<std::string, int>>{
             {"APP1.db", 1}, {"app1.db", 2}, {"Other.DB", 1}, {"OTHER.db", 3}, {"pair.DB", 1}}) {
        std::ofstream(cache / name) << name;
        std::filesystem::last_write_time(cache / name, now - std::chrono::hours(hoursOld));
    }
    ASSERT_EQ(::mkfifo((cache / "fifo.db").c_str(), 0666), 0);
    std::filesystem::create_symlink(cache / "app1.db", cache / "Pair.db");
    std::filesystem::permissions(cache / "OTHER.db", std::filesystem::perms(0666));
    const struct {
        const char16_t* id;
        const char16_t* path;
    } cases[] = {
        {u"app1", u"\\Cache\\app1.db"},   {u"App1", u"\\Cache\\app1.db"},
        {u"other", u"\\Cache\\Other.DB"}, {u"pair", u"\\Cache\\pair.DB"},
        {u"fifo", u"\\Cache\\fifo.db"},   {u"NEW-App", u"\\Cache\\new-app.db"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dir + c.path, zel.GetCacheFilePath(c.id)) << helper::ToUTF8(c.id);
    }
    const std::u16string folder = dir + u"\\Cache\\";
    const auto files = Messaging::Utilities::ListVaultFiles(dir + u"\\Cache");
    ASSERT_EQ(4u, files.size());
    EXPECT_EQ(u"app1", files[0].name);
    EXPECT_EQ((std::vector<std::u16string>{folder + u"APP1.db", folder + u"app1.db"}),
              files[0].candidates);
    EXPECT_TRUE(files[0].refused.empty());
    EXPECT_EQ(u"fifo", files[1].name);
    EXPECT_TRUE(files[1].candidates.empty());
    ASSERT_EQ(1u, files[1].refused.size());
    EXPECT_EQ(folder + u"fifo.db", files[1].refused[0].path);
    EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_FILE_TYPE), files[1].refused[0].reason);
    EXPECT_EQ(u"other", files[2].name);
    EXPECT_EQ(std::vector<std::u16string>{folder + u"Other.DB"}, files[2].candidates);
    ASSERT_EQ(1u, files[2].refused.size());
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_ACL), files[2].refused[0].reason);
    EXPECT_EQ(u"pair", files[3].name);
    ASSERT_EQ(1u, files[3].refused.size());
    EXPECT_EQ(folder + u"Pair.db", files[3].refused[0].path);
    EXPECT_EQ(static_cast<DWORD>(ERROR_CANT_RESOLVE_FILENAME), files[3].refused[0].reason);
    // The pipe was never opened for reading in a way that waits for a writer, and is still there.
    struct stat st {};
    ASSERT_EQ(::lstat((cache / "fifo.db").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace
