/*
 * Checks how PathSearch picks a folder for a file name. Most cases run against a FakePathAPI
 * holding a set of existing paths. The fake records each candidate path it is asked about, so a
 * test can assert which folders were tried and in what order. The last test uses the real path
 * seam in a folder on disk and also reads the log lines the search writes.
 */
#include "framework/PathSearch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/LogCapture.h"
#include "foundation/HelperFunctions.h"
#include "framework/testing/FakePathSeams.h"
#include "support/MachineRootFixture.h"

namespace {

using namespace Ostrand;
using Ostrand::testing::FakePathAPI;

// Each candidate is built as folder + "\\" + file name, whatever the folder ends with. For example
// "/opt/a\\" becomes the probe "/opt/a\\\\lib.so", which the first case's set lacks and the second
// case's set holds.
TEST(PathSearchTest, FindsTheFirstFolderHoldingTheFile) {
    const struct {
        const char* label;
        std::vector<std::u16string> folders;
        std::set<std::u16string> files;
        bool found;
        std::u16string folder;
        // The exact probes in order. Searching stops at the first hit, so a case that finds its
        // file in the first folder lists one probe only.
        std::vector<std::u16string> checked;
    } cases[] = {
        {"doubled separator misses, plain folder found",
         {u"/opt/a\\", u"/opt/b"},
         {u"/opt/b\\lib.so"},
         true,
         u"/opt/b",
         {u"/opt/a\\\\lib.so", u"/opt/b\\lib.so"}},
        {"one trailing separator is removed from the folder found",
         {u"/opt/a\\", u"/opt/b"},
         {u"/opt/a\\\\lib.so"},
         true,
         u"/opt/a",
         {u"/opt/a\\\\lib.so"}},
        {"a trailing slash is a separator too",
         {u"/opt/a/"},
         {u"/opt/a/\\lib.so"},
         true,
         u"/opt/a",
         {u"/opt/a/\\lib.so"}},
        {"an empty folder is the root and comes back empty",
         {u""},
         {u"\\lib.so"},
         true,
         u"",
         {u"\\lib.so"}},
        {"relative and unexpanded folders are never searched",
         {u"lib", u"./lib", u"/opt/$(Keelbase.InstallDir)", u"$(App.Folder)", u"/opt/c"},
         {u"lib\\lib.so", u"./lib\\lib.so", u"/opt/c\\lib.so"},
         true,
         u"/opt/c",
         {u"/opt/c\\lib.so"}},
        {"nowhere",
         {u"/opt/a", u"/opt/b"},
         {},
         false,
         u"untouched",
         {u"/opt/a\\lib.so", u"/opt/b\\lib.so"}},
    };
    // SCOPED_TRACE puts the case label on every failure inside this iteration.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new fake for each case, so its checked list holds only this case's probes.
        auto files = std::make_shared<FakePathAPI>(c.files);
        PathSearch search(files);
        search.addSearchPaths(c.folders);
        // Sentinel value: the "nowhere" case proves that a failed search leaves the out-parameter
        // alone.
        std::u16string folder = u"untouched";
        EXPECT_EQ(search.findFilePath(u"lib.so", folder), c.found);
        EXPECT_EQ(folder, c.found ? c.folder : u"untouched");
        EXPECT_EQ(files->checked, c.checked);
    }
}

// All three ways of adding folders (a literal, a string, a list) append at the end and keep
// earlier folders ahead.
TEST(PathSearchTest, AddedFoldersKeepTheOldOnesFirst) {
    PathSearch search(std::make_shared<FakePathAPI>());
    search.addSearchPath(u"/one");
    search.addSearchPath(std::u16string(u"/two"));
    search.addSearchPaths({u"/three", u"/four"});
    EXPECT_EQ(search.getSearchPaths(),
              (std::vector<std::u16string>{u"/one", u"/two", u"/three", u"/four"}));
}

// MachineTest supplies root(), a folder on disk that the test fills in.
class PathSearchOnDiskTest : public zeltest::MachineTest {};

// "first" holds a directory named lib.so, so a match must be a file. The search has to skip it and
// return "second".
TEST_F(PathSearchOnDiskTest, AFolderNamedLikeTheFileIsNoMatch) {
    namespace fs = std::filesystem;
    ETWLogging::testing::LogCapture log;
    const fs::path first = fs::path(root()) / "first";
    const fs::path second = fs::path(root()) / "second";
    fs::create_directories(first / "lib.so");
    fs::create_directories(second);
    std::ofstream(second / "lib.so") << "x";

    PathSearch search;
    search.addSearchPaths({helper::ToWString(first.string()), helper::ToWString(second.string())});
    std::u16string folder;
    ASSERT_TRUE(search.findFilePath(u"lib.so", folder));
    EXPECT_EQ(folder, helper::ToWString(second.string()));
    EXPECT_TRUE(search.checkIfExists(helper::ToWString((second / "lib.so").string())));
    EXPECT_FALSE(search.checkIfExists(helper::ToWString((first / "lib.so").string())));
    // A folder without the file is a step of the search, not a warning; its line names the
    // file it looked for, with one kind of separator.
    EXPECT_TRUE(log.Contains(
        ETWLogging::LevelNormal,
        u"File does not exist. (" + helper::ToWString((first / "lib.so").string()) + u")"));
    EXPECT_FALSE(log.Contains(ETWLogging::LevelWarning, u"File does not exist."));
    log.Clear();
    // The query mixes "/" and "\\". The logged path shows them as one separator, matching the path
    // that fs::path builds for first/"other.so".
    EXPECT_FALSE(search.checkIfExists(helper::ToWString(first.string()) + u"/\\other.so"));
    EXPECT_TRUE(log.Contains(
        ETWLogging::LevelNormal,
        u"File does not exist. (" + helper::ToWString((first / "other.so").string()) + u")"));
    // A file missing from every folder is a warning naming only the file, unlike the Normal-level
    // line for each folder probe.
    EXPECT_FALSE(search.findFilePath(u"other.so", folder));
    EXPECT_TRUE(log.Contains(ETWLogging::LevelWarning, u"File not found. (other.so)"));
}

}  // namespace
