// caplog run: a service's standard error in a log of bounded size, rotated once, with whole lines
// and the service's last words kept.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/MachineRootFixture.h"
#include "support/OtherUser.h"
#include "support/ProgramRunner.h"

namespace {

const std::string kCaplog = ZEL_PATH_caplog;

class CaplogTest : public zeltest::MachineTest {
protected:
    std::string Log() const { return root() + "/service.log"; }

    // Runs a shell command through caplog with the given bound; its exit code. Returns once the
    // writer has written everything (it holds a shared lock on the log's folder until then).
    int RunService(const std::string& command, uint64_t maxBytes, std::string* output = nullptr) {
        const std::string noInput;  // given, so caplog's own standard error is in the output
        const int code =
            zeltest::RunProgram(kCaplog,
                                {"run", "--log", Log(), "--max-bytes", std::to_string(maxBytes),
                                 "--", "/bin/sh", "-c", command},
                                output, &noInput);
        const int folder = ::open(root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::flock(folder, LOCK_EX);
        ::close(folder);
        return code;
    }

    static std::vector<std::string> Lines(const std::string& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        const std::string all = text.str();
        EXPECT_TRUE(all.empty() || all.back() == '\n') << path << " ends inside a line";
        std::vector<std::string> lines;
        std::string line;
        std::istringstream split(all);
        while (std::getline(split, line)) {
            lines.push_back(line);
        }
        return lines;
    }
};

// A flood of 200,000 lines (about 3.5 MB) into a log bounded at 64 kB: the log and its one
// rotation hold the newest lines, whole and in order up to the last, within twice the bound and
// a piece.
TEST_F(CaplogTest, AFloodKeepsTheLogAndItsRotationWithinTheBoundWithTheNewestLinesWhole) {
    constexpr uint64_t kBound = 64 << 10;
    ASSERT_EQ(RunService("seq 1 200000 | sed 's/^/flood line /' >&2; echo last words >&2; "
                         "exit 7",
                         kBound),
              7);
    const std::vector<std::string> older = Lines(Log() + ".1");
    const std::vector<std::string> newer = Lines(Log());
    EXPECT_LE(std::filesystem::file_size(Log()), kBound + (64 << 10));
    EXPECT_LE(std::filesystem::file_size(Log() + ".1"), kBound + (64 << 10));
    ASSERT_FALSE(older.empty());
    ASSERT_FALSE(newer.empty());
    EXPECT_EQ(newer.back(), "last words");
    std::vector<std::string> kept = older;
    kept.insert(kept.end(), newer.begin(), newer.end() - 1);
    const int first = std::stoi(kept.front().substr(std::string("flood line ").size()));
    for (size_t i = 0; i < kept.size(); ++i) {
        ASSERT_EQ(kept[i], "flood line " + std::to_string(first + int(i))) << i;
    }
    EXPECT_EQ(kept.back(), "flood line 200000");
}

// A log left over the bound by an earlier run is rotated by the next one's first lines; one
// under it is continued.
TEST_F(CaplogTest, ALogIsContinuedAcrossRunsAndRotatedWhenItIsFull) {
    constexpr uint64_t kBound = 4096;
    ASSERT_EQ(RunService("echo first run >&2", kBound), 0);
    ASSERT_EQ(RunService("echo second run >&2", kBound), 0);
    EXPECT_EQ(Lines(Log()), (std::vector<std::string>{"first run", "second run"}));
    {
        std::ofstream grow(Log(), std::ios::app);
        grow << std::string(5000, 'x') << "\n";
    }
    ASSERT_EQ(RunService("echo third run >&2", kBound), 0);
    EXPECT_EQ(Lines(Log()), (std::vector<std::string>{"third run"}));
    EXPECT_EQ(Lines(Log() + ".1").front(), "first run");
}

// The service is not started when its log cannot be written safely: a link, a folder that does
// not exist. A usage error names what is wrong.
TEST_F(CaplogTest, ALogThatCannotBeWrittenSafelyStopsTheStartWithItsReason) {
    std::filesystem::create_symlink(root() + "/elsewhere", Log());
    std::string output;
    const std::string marker = root() + "/ran";
    EXPECT_EQ(RunService("touch " + marker, 4096, &output), 1);
    EXPECT_NE(output.find("caplog: cannot open the log " + Log()), std::string::npos) << output;
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_FALSE(std::filesystem::exists(root() + "/elsewhere"));

    struct Usage {
        std::vector<std::string> args;
        std::string says;
    } usages[] = {
        {{"run", "--log", Log()}, "run needs -- PROGRAM"},
        {{"run", "--", "/bin/true"}, "run needs --log FILE"},
        {{"run", "--log", Log(), "--max-bytes", "100", "--", "/bin/true"}, "at least 4096"},
        {{"copy"}, "unknown verb copy"},
    };
    for (const Usage& usage : usages) {
        std::string said;
        const std::string noInput;
        EXPECT_EQ(zeltest::RunProgram(kCaplog, usage.args, &said, &noInput), 2) << usage.says;
        EXPECT_NE(said.find(usage.says), std::string::npos) << said;
    }
}

}  // namespace

namespace {

// caplog restrict-folder: the users named pass through the folder, nobody else does (the kernel's
// refusal), and the folder is never wider than asked.
class RestrictFolderTest : public zeltest::MachineTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root: acts as other users";
        }
        MachineTest::SetUp();
        ::chmod(root().c_str(), 0755);
        folder_ = root() + "/door";
        // Modes set whatever the umask: the cases start from a folder everyone may read.
        ASSERT_EQ(::mkdir(folder_.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
        const int fd = ::open((folder_ + "/inside").c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::fchmod(fd, 0644), 0);
        ASSERT_EQ(::write(fd, "x", 1), 1);
        ::close(fd);
    }
    int Restrict(const std::vector<std::string>& uids, std::string* output = nullptr) {
        std::vector<std::string> args = {"restrict-folder", folder_};
        args.insert(args.end(), uids.begin(), uids.end());
        const std::string noInput;
        return zeltest::RunProgram(ZEL_PATH_caplog, args, output, &noInput);
    }
    // Whether `uid` reaches the file inside (the folder's search permission).
    bool Reaches(uid_t uid) {
        return zeltest::RunAsNobody(
                   root(),
                   [&] {
                       struct stat info {};
                       return ::stat((folder_ + "/inside").c_str(), &info) == 0 ? 0 : 1;
                   },
                   [uid] { return zeltest::BecomeUser(uid); }) == 0;
    }
    std::string folder_;
};

TEST_F(RestrictFolderTest, LetsTheNamedUsersThroughAndNobodyElse) {
    struct Case {
        std::vector<std::string> uids;
        mode_t mode;
        bool nobody;
        bool other;
    };
    const Case cases[] = {
        {{}, 0700, false, false},
        {{std::to_string(zeltest::kNobodyId), "0"}, 0710, true, false},
        {{std::to_string(zeltest::kNobodyId), std::to_string(zeltest::kNobodyId - 1)},
         0710,
         true,
         true},
        {{}, 0700, false, false},  // narrowed again
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uids.size());
        std::string output;
        ASSERT_EQ(Restrict(c.uids, &output), 0) << output;
        struct stat info {};
        ASSERT_EQ(::stat(folder_.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, c.mode);
        EXPECT_EQ(Reaches(zeltest::kNobodyId), c.nobody);
        EXPECT_EQ(Reaches(zeltest::kNobodyId - 1), c.other);
    }
}

TEST_F(RestrictFolderTest, RefusesWhatItCannotRestrictAndChangesNothing) {
    ASSERT_EQ(::symlink(folder_.c_str(), (root() + "/link").c_str()), 0);
    struct Case {
        std::vector<std::string> args;
        int code;
    };
    const Case cases[] = {
        {{"restrict-folder"}, 2},
        {{"restrict-folder", folder_, "nobody"}, 2},
        {{"restrict-folder", folder_, "-1"}, 2},
        {{"restrict-folder", root() + "/link", "0"}, 1},
        {{"restrict-folder", root() + "/missing"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        std::string output;
        const std::string noInput;
        EXPECT_EQ(zeltest::RunProgram(ZEL_PATH_caplog, c.args, &output, &noInput), c.code)
            << output;
        EXPECT_NE(output.find("caplog: "), std::string::npos) << output;
    }
    struct stat info {};
    ASSERT_EQ(::stat(folder_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
}

}  // namespace
