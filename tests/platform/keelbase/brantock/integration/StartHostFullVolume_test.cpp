// start-host on a machine root whose volume another user filled: the service cannot write even
// its log, so the start names the full volume rather than an empty log.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/BusTestSupport.h"
#include "support/ProgramRunner.h"
#include "support/SmallDisk.h"

namespace brantocktest {
namespace {

TEST(StartHostFullVolumeTest, AStartOnAFullVolumeFailsNamingIt) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: a disk mounted for the test";
    }
    const std::string startHost =
        std::filesystem::path(ZEL_PATH_keelbase_host).parent_path().string() + "/start-host";
    zeltest::MachineRoot machine;
    const std::string disk = machine.path() + "/disk";
    const std::string errors = machine.path() + "/start-host.err";
    const int status = zeltest::OnASmallDisk(
        disk, "16m",
        [&] {
            keelbasetest::BusDaemon bus(disk);
            if (!bus.started()) {
                return 10;
            }
            zeltest::FillVolume(disk);
            const zeltest::ProgramResult started =
                zeltest::RunProgramCaptured(startHost, {"start", "--root", disk});
            zeltest::RunProgram(startHost, {"stop", "--root", disk});
            // Written outside the full disk, for the test to read.
            std::ofstream(errors) << started.err;
            return started.exitCode == 1 ? 0 : 11;
        },
        120);
    if (status == zeltest::kCannotMount) {
        GTEST_SKIP() << "cannot mount a small disk here";
    }
    std::ifstream in(errors);
    const std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(status, 0) << err;
    EXPECT_NE(
        err.find("the module host did not start, and the volume of " + disk + " has no room left"),
        std::string::npos)
        << err;
}

}  // namespace
}  // namespace brantocktest
