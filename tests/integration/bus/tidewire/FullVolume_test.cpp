// A machine root on a volume that fills up while the bus runs (a user filled it): root's
// processes, which map the table of other users' subscriptions, publish without a signal.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "core/Interests.h"
#include "support/BusTestSupport.h"
#include "support/SmallDisk.h"

namespace keelbasetest {
// (Its own namespace: the test files of this folder may be compiled as one.)
namespace fullvolume {
namespace {

// Runs the bus tool as root to its end: its exit status, or 128 + N when signal N ended it.
int RunBusTool(const std::vector<std::string>& args) {
    std::vector<char*> argv = {const_cast<char*>(ZEL_PATH_bus)};
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execv(ZEL_PATH_bus, argv.data());
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// The bus started on a small disk, the disk then filled: a root publish of a name counted in the
// table's last page (which nothing touched when the table was made) ends without a signal, and
// is delivered as before.
TEST(FullVolumeTest, ARootPublishOnAFullMachineRootEndsWithoutASignal) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: a root bus, on a disk mounted for the test";
    }
    std::string name;
    for (int i = 0; tidewire::InterestTable::SlotOf(name) < tidewire::InterestTable::kSlots - 16;
         ++i) {
        name = "test.far." + std::to_string(i);
    }
    zeltest::MachineRoot machine;
    const std::string disk = machine.path() + "/disk";
    const int status = zeltest::OnASmallDisk(
        disk, "16m",
        [&] {
            int published = 0;
            {
                BusDaemon bus(disk);
                if (!bus.started()) {
                    return 1;
                }
                zeltest::FillVolume(disk);
                published = RunBusTool({"publish", name, "x"});
            }
            if (published >= 128) {
                return published;
            }
            return published == 0 ? 0 : 2;
        },
        120);
    if (status == zeltest::kCannotMount) {
        GTEST_SKIP() << "cannot mount a small disk here";
    }
    EXPECT_EQ(status, 0) << "128 + N: signal N ended the root publish";
}

}  // namespace
}  // namespace fullvolume
}  // namespace keelbasetest
