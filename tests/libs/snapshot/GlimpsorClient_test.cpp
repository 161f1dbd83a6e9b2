// An outside client on a desktop of the test's own: it creates the object from the registry
// and gets the applications the fixture opened; an unsigned copy of it gets nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/DesktopSim.h"
#include "support/ProgramRunner.h"
#include "support/SignedCopy.h"

namespace {

// The process names exactly as they appear in the client's snapshot text.
constexpr char kNotes[] = "Zel Notes 2%2e0%2b";
constexpr char kPlain[] = "walker%2dplain%2eexe";

class GlimpsorClientTest : public zeltest::DesktopMachineTest {
protected:
    GlimpsorClientTest() : DesktopMachineTest(ZEL_PATH_zel_desktop_sim) {}

    void SetUp() override {
        DesktopMachineTest::SetUp();
        // The base fixture may skip the test, and registration is then skipped too.
        if (IsSkipped()) {
            return;
        }
        // The server is registered silently before each test, so the client can create the object
        // from the registry.
        ASSERT_EQ(0, zeltest::RunProgram(ZEL_PATH_regsvr, {"/s", ZEL_PATH_Glimpsor}));
    }

    // Runs the client (its window shown first) and answers its lines after "window".
    std::vector<std::string> RunClient(const std::string& program) {
        // The client prints "window" once its window is shown; after the window manager syncs,
        // "go" lets it make its calls.
        zeltest::ChildProgram client(program);
        EXPECT_EQ("window", client.ReadLine(std::chrono::seconds(60)));
        desktop_->Wm("sync");
        client.Send("go");
        std::vector<std::string> lines;
        // Each read waits up to 60 seconds; collection ends when the client closes its output or a
        // read times out.
        for (std::string line = client.ReadLine(std::chrono::seconds(60));
             line != "<closed>" && line != "<timeout>";
             line = client.ReadLine(std::chrono::seconds(60))) {
            lines.push_back(line);
        }
        return lines;
    }
};

// Notes opens two windows but is listed once in running_processes, and the client's own process is
// not listed; the snapshot and invoke lines carry the same text.
TEST_F(GlimpsorClientTest, ATrustedClientGetsTheApplicationsOnceEachAndNotItsOwn) {
    auto plain = desktop_->OpenWith(ZEL_PATH_walker_plain_exe, {"title=plain"});
    auto notes = desktop_->OpenWith(ZEL_PATH_glimpsor_notes, {"title=one", "title=two"});
    const std::string text = std::string("{\"active_process\":\"") + kNotes +
                             "\", \"running_processes\":\"" + kNotes + ", " + kPlain + "\"}";
    const std::vector<std::string> expected = {
        "plain 0x80004002",  // E_NOINTERFACE: no IClassFactory
        "secure 0x00000000 set", "trusted 0x00000000", "snapshot " + text,
        "invoke 0x00000000 " + text};
    EXPECT_EQ(expected, RunClient(ZEL_PATH_glimpsor_client));
}

TEST_F(GlimpsorClientTest, WithEveryWindowMinimisedNoApplicationIsInFront) {
    auto notes = desktop_->OpenWith(ZEL_PATH_glimpsor_notes, {"iconic=1"});
    const std::vector<std::string> lines = RunClient(ZEL_PATH_glimpsor_client);
    // All five lines still arrive, and the snapshot line is the fourth.
    ASSERT_EQ(5u, lines.size());
    EXPECT_EQ(
        std::string("snapshot {\"active_process\":\"\", \"running_processes\":\"") + kNotes + "\"}",
        lines[3]);
}

TEST_F(GlimpsorClientTest, AnUntrustedClientGetsAccessDeniedAndNoObject) {
    auto notes = desktop_->OpenWith(ZEL_PATH_glimpsor_notes, {"title=one"});
    // Each untrusted kind of copy runs separately and gets 0x80070005 (access denied) on the
    // secure and trusted calls; it prints untouched where the signed client prints set, and no
    // snapshot or invoke line.
    for (const auto& copy : zeltest::kUntrustedCopies) {
        const std::string program = zeltest::CopyBinary(
            ZEL_PATH_glimpsor_client, root() + "/copies/glimpsor-client", copy.kind);
        const std::vector<std::string> expected = {
            "plain 0x80004002", "secure 0x80070005 untouched", "trusted 0x80070005"};
        EXPECT_EQ(expected, RunClient(program)) << copy.what;
    }
}

}  // namespace
