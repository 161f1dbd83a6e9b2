// The tools run as root refuse a machine root another user could change, and make nothing there:
// whatever they wrote below it could be led wherever that user chose.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/MachineRootFixture.h"
#include "support/OtherUser.h"
#include "support/ProgramRunner.h"

namespace {

// Makes a folder with the mode given, whatever the umask.
bool MakeFolder(const std::string& path, mode_t mode = 0755) {
    return ::mkdir(path.c_str(), mode) == 0 && ::chmod(path.c_str(), mode) == 0;
}

// What is in a folder and below it.
std::vector<std::string> Contents(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        names.push_back(entry.path().string());
    }
    return names;
}

TEST(RootsMachineRootTest, ToolsRunAsRootRefuseARootAnotherUserCouldChangeAndMakeNothing) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a folder to another user";
    }
    zeltest::MachineRoot machine;
    const std::string users = machine.path() + "/users";
    const std::string below = machine.path() + "/users-own/machine";
    ASSERT_TRUE(MakeFolder(users));
    ASSERT_EQ(::chown(users.c_str(), zeltest::kNobodyId, zeltest::kNobodyId), 0);
    // A folder of root's, below one of the user's: the user could swap it for another.
    ASSERT_TRUE(MakeFolder(machine.path() + "/users-own"));
    ASSERT_TRUE(MakeFolder(below));
    ASSERT_EQ(::chown((machine.path() + "/users-own").c_str(), zeltest::kNobodyId, 0), 0);
    const struct {
        std::string root;
        std::string offender;
    } roots[] = {
        {users, users},
        {below, machine.path() + "/users-own"},
    };
    const struct {
        const char* program;
        std::vector<std::string> args;
    } commands[] = {
        {ZEL_PATH_tracelog, {"start", "zel"}},
        {ZEL_PATH_tracelog, {"start", "zel", "2", "--ring", "4"}},
        {ZEL_PATH_tracelog, {"stop", "1"}},
        {ZEL_PATH_reg, {"add", "HKLM\\Software\\Zel", "/v", "Test", "/d", "1", "/f"}},
    };
    for (const auto& r : roots) {
        for (const auto& c : commands) {
            SCOPED_TRACE(r.root + ": " + c.program + " " + c.args[0]);
            const auto run =
                zeltest::RunProgramCaptured(c.program, c.args, {"ZEL_MACHINE_ROOT=" + r.root});
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_NE(run.err.find("another user could change (" + r.offender + " "),
                      std::string::npos)
                << run.err;
            EXPECT_TRUE(Contents(r.root).empty());
        }
    }
    // The same folders given to root alone are taken.
    for (const auto& r : roots) {
        ASSERT_EQ(::chown(r.offender.c_str(), 0, 0), 0);
        const auto run = zeltest::RunProgramCaptured(ZEL_PATH_tracelog, {"start", "zel"},
                                                     {"ZEL_MACHINE_ROOT=" + r.root});
        EXPECT_EQ(run.exitCode, 0) << run.err;
    }
}

// The start scripts run as root ask the programs' own check before they touch the folder: a root
// another user owns, or one below such a folder, is refused and nothing is made there; a link
// the user left where a script writes (its configuration's temporary file) is not written
// through, since the script never gets that far.
TEST(RootsMachineRootTest, StartScriptsRunAsRootRefuseARootAnotherUserCouldChange) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a folder to another user";
    }
    zeltest::MachineRoot machine;
    const std::string users = machine.path() + "/users";
    const std::string below = machine.path() + "/users-own/machine";
    const std::string roots_file = machine.path() + "/roots-file";
    ASSERT_TRUE(MakeFolder(users));
    ASSERT_TRUE(MakeFolder(users + "/bus"));
    ASSERT_EQ(::symlink(roots_file.c_str(), (users + "/bus/bus.conf.tmp").c_str()), 0);
    ASSERT_EQ(::symlink(machine.path().c_str(), (users + "/host").c_str()), 0);
    for (const std::string& folder : {users + "/bus", users}) {
        ASSERT_EQ(::lchown(folder.c_str(), zeltest::kNobodyId, zeltest::kNobodyId), 0);
    }
    ASSERT_TRUE(MakeFolder(machine.path() + "/users-own"));
    ASSERT_TRUE(MakeFolder(below));
    ASSERT_EQ(::chown((machine.path() + "/users-own").c_str(), zeltest::kNobodyId, 0), 0);
    {
        // Root's file, made where nothing stood, 0600 whatever the umask.
        const int fd =
            ::open(roots_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string text = "root's own\n";
        const bool written = ::fchmod(fd, 0600) == 0 &&
                             ::write(fd, text.data(), text.size()) == ssize_t(text.size());
        ::close(fd);
        ASSERT_TRUE(written);
    }
    const std::vector<std::string> before = Contents(machine.path());
    for (const std::string& root : {users, below}) {
        for (const char* script :
             {ZEL_SCRIPT_start_bus, ZEL_SCRIPT_start_host, ZEL_SCRIPT_start_registry}) {
            SCOPED_TRACE(root + ": " + script);
            const auto run = zeltest::RunProgramCaptured(script, {"start", "--root", root});
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_NE(run.err.find("another user could change"), std::string::npos) << run.err;
        }
    }
    EXPECT_EQ(Contents(machine.path()), before);
    struct stat st {};
    ASSERT_EQ(::stat(roots_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 11);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(machine.path().c_str(), &st), 0);
}

}  // namespace
