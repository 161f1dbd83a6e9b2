// The window-based process walker against a real desktop (Xvfb and the desktop simulator), with
// simulator builds that carry different version records.
#include "helpers/CWinUserProcessWalker.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/DesktopSim.h"
#include "support/OtherUser.h"

namespace {

using Counts = ZelCommon::CWinUserProcessWalker::WindowCounts;

struct Walk {
    DWORD result = 0xFFFFFFFF;
    DWORD subStatus = 0;
    std::u16string active = u"<unset>";
    Counts counts;
};

Walk RunWalk(ZelCommon::CWinUserProcessWalker& walker) {
    Walk walk;
    walk.result = walker.GetActiveUIProcesses(walk.active, walk.counts, walk.subStatus);
    return walk;
}

Walk RunWalk() {
    ZelCommon::CWinUserProcessWalker walker;
    return RunWalk(walker);
}

// A successful walk with the given active application and counts.
void ExpectWalk(const Walk& walk, const std::u16string& active, const Counts& counts) {
    EXPECT_EQ(walk.result, 0u);
    EXPECT_EQ(walk.subStatus, 0u);
    EXPECT_EQ(walk.active, active);
    EXPECT_EQ(walk.counts, counts);
}

class ProcessWalkerTest : public zeltest::DesktopMachineTest {
protected:
    ProcessWalkerTest() : DesktopMachineTest(ZEL_PATH_zel_desktop_sim) {}
};

TEST_F(ProcessWalkerTest, CountsWindowsPerApplicationAndNamesTheTopUnminimisedOne) {
    // Opened later is stacked higher: the walk meets Paint first (minimised), then the notes.
    auto notes = desktop_->OpenWith(ZEL_PATH_walker_notes,
                                    {"title=one", "title=two,iconic=1", "title=three"});
    auto paint = desktop_->OpenWith(ZEL_PATH_walker_paint, {"title=canvas,iconic=1"});
    ASSERT_EQ(notes->ids().size(), 3u);
    ASSERT_EQ(paint->ids().size(), 1u);

    ZelCommon::CWinUserProcessWalker walker;
    for (int round = 0; round < 2; ++round) {  // a walker walks again from scratch
        ExpectWalk(RunWalk(walker), u"Notes", Counts{{u"Notes", 3}, {u"Paint", 1}});
    }
}

TEST_F(ProcessWalkerTest, ProgramsSharingADescriptionAreCountedAsOne) {
    auto first = desktop_->OpenWith(ZEL_PATH_walker_notes, {"title=a", "title=b"});
    auto second = desktop_->OpenWith(ZEL_PATH_walker_notes_copy, {"title=c"});
    ExpectWalk(RunWalk(), u"Notes", Counts{{u"Notes", 3}});
}

TEST_F(ProcessWalkerTest, AllWindowsMinimisedLeaveNoActiveApplication) {
    auto notes = desktop_->OpenWith(ZEL_PATH_walker_notes, {"iconic=1", "iconic=1"});
    auto paint = desktop_->OpenWith(ZEL_PATH_walker_paint, {"iconic=1"});
    ExpectWalk(RunWalk(), u"", Counts{{u"Notes", 2}, {u"Paint", 1}});
}

TEST_F(ProcessWalkerTest, OnlyVisibleApplicationWindowsOfOtherProcessesCount) {
    const std::string own = "pid=" + std::to_string(::getpid());
    auto notes = desktop_->OpenWith(
        ZEL_PATH_walker_notes, {"title=counted", "title=tool,type=utility", "title=dock,type=dock",
                                "title=no taskbar,states=skip_taskbar", "title=pid-less,pid=none",
                                "title=foreign,machine=elsewhere.example", "title=ours," + own,
                                // A process that is gone cannot be opened: skipped.
                                "title=gone,pid=999999999"});
    ExpectWalk(RunWalk(), u"Notes", Counts{{u"Notes", 1}});
}

TEST_F(ProcessWalkerTest, NamesComeFromTheFirstNonEmptyDescriptionElseTheFileName) {
    auto plain = desktop_->OpenWith(ZEL_PATH_walker_plain_exe, {"title=plain"});
    auto translated = desktop_->OpenWith(ZEL_PATH_walker_translated, {"title=translated"});
    ExpectWalk(RunWalk(), u"Zeichnen", Counts{{u"Zeichnen", 1}, {u"walker-plain.exe", 1}});
}

TEST_F(ProcessWalkerTest, ProgramsTheCallerMayNotInspectAreSkipped) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to walk as another user";
    }
    // Root's program cannot be inspected by nobody: its window is skipped.
    auto notes = desktop_->OpenWith(ZEL_PATH_walker_notes, {"title=root's"});
    // The walk runs in a child that has never talked to the display, so it opens its own
    // connection as nobody.
    const int status = zeltest::RunAsNobody(root(), [] {
        const Walk walk = RunWalk();
        return walk.result == 0 && walk.active.empty() && walk.counts.empty() ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
}

TEST(ProcessWalkerNoDisplayTest, AWalkWithoutADisplayFailsWith2301) {
    const char* display = std::getenv("DISPLAY");
    const std::string saved = display != nullptr ? display : "";
    ::unsetenv("DISPLAY");
    Counts counts{{u"kept", 4}};
    std::u16string active = u"stale";
    DWORD subStatus = 0;
    ZelCommon::CWinUserProcessWalker walker;
    EXPECT_EQ(walker.GetActiveUIProcesses(active, counts, subStatus),
              static_cast<DWORD>(ERROR_NOT_READY));
    EXPECT_EQ(subStatus, 2301u);
    EXPECT_EQ(active, u"");
    EXPECT_EQ(counts, (Counts{{u"kept", 4}}));
    if (display != nullptr) {
        ::setenv("DISPLAY", saved.c_str(), 1);
    }
}

}  // namespace
