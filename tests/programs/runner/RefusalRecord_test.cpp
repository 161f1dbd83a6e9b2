#include "programs/runner/RefusalRecord.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/HelperFunctions.h"

namespace {

using Quillon::ZEL::AppendRefusalRecord;
using Quillon::ZEL::RefusalLine;

std::string Read(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class RefusalRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ =
            std::filesystem::temp_directory_path() /
            ("refusal-record-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::u16string Folder() const { return helper::ToWString(folder_.string()); }

    std::filesystem::path folder_;
};

// A line is one line whatever the command line holds, and never longer than its bound.
TEST_F(RefusalRecordTest, ALineIsStampedOneLineAndBounded) {
    const SYSTEMTIME utc{2026, 12, 4, 17, 8, 29, 23, 0};
    EXPECT_EQ(RefusalLine(utc, u"hobrin runs as root only (uid 65534)",
                          u"/application_id:app1\n/x\x1b[2J"),
              u"2026-12-17T08:29:23Z hobrin runs as root only (uid 65534): "
              u"/application_id:app1?/x?[2J\n");
    const std::u16string line = RefusalLine(utc, u"r", std::u16string(5000, u'a'));
    EXPECT_EQ(line.size(), Quillon::ZEL::kMaxRefusalLineChars + 1);
    EXPECT_EQ(line.back(), u'\n');
}

// However often a user runs, the record and its older copy hold at most twice the bound, the
// newest line always in the record.
TEST_F(RefusalRecordTest, TheRecordStartsOverPastItsBoundKeepingTheNewestLines) {
    constexpr DWORD kBound = 100;
    const std::u16string line = u"0123456789012345678901234567890123456789\n";  // 41 bytes
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(AppendRefusalRecord(Folder(), line, kBound), DWORD(ERROR_SUCCESS)) << i;
        const auto record = folder_ / "hobrin-refused.log";
        const auto old = folder_ / "hobrin-refused.old.log";
        EXPECT_LE(std::filesystem::file_size(record), kBound);
        if (std::filesystem::exists(old)) {
            EXPECT_LE(std::filesystem::file_size(old), kBound);
        }
    }
    // 50 lines, two to a file: the last file started at line 49.
    EXPECT_EQ(Read(folder_ / "hobrin-refused.log"), helper::ToUTF8(line + line));
    EXPECT_EQ(Read(folder_ / "hobrin-refused.old.log"), helper::ToUTF8(line + line));
    // A line longer than the bound is still kept, alone.
    const std::u16string longLine(150, u'x');
    ASSERT_EQ(AppendRefusalRecord(Folder(), longLine, kBound), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(Read(folder_ / "hobrin-refused.log"), helper::ToUTF8(longLine));
}

TEST_F(RefusalRecordTest, AFolderThatIsNotThereIsNamedByItsError) {
    EXPECT_NE(AppendRefusalRecord(Folder() + u"/missing", u"x\n", 100), DWORD(ERROR_SUCCESS));
}

}  // namespace
