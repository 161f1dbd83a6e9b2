// The state host as a process: the copy that runs loads its module from its own folder, so a
// copy without the publisher beside it (the build's, as bin/ links it) fails, and a failed run
// exits 1, never the usage code 2 that the module status's low byte would give.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/HobrinMachine.h"
#include "support/ProgramRunner.h"

namespace {

using MoodwellCopyTest = zeltest::HobrinMachineTest;

TEST_F(MoodwellCopyTest, ACopyWithoutItsModuleBesideItFailsWithExit1) {
    namespace fs = std::filesystem;
    fs::copy_file(fs::path(ZEL_PATH_Moodwell).parent_path() / "Moodwell.xml",
                  installDir() + "/Moodwell.xml", fs::copy_options::overwrite_existing);
    ASSERT_FALSE(fs::exists(fs::path(ZEL_PATH_Moodwell).parent_path() / "MoodwellPublisher.so"));
    const auto run = zeltest::RunProgramCaptured(ZEL_PATH_Moodwell, {});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.err.find("Moodwell: Module start failed. MODULE_STATUS_UNSUCCESSFUL\n"),
              std::string::npos)
        << run.err;

    // --help says which copy runs.
    const auto help = zeltest::RunProgramCaptured(ZEL_PATH_Moodwell, {"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("run the install folder's copy (<Install Dir>/Moodwell)"),
              std::string::npos)
        << help.out;
}

}  // namespace
