#include "core/Interests.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>

#include "support/SmallDisk.h"

namespace tidewire {
namespace {

class InterestTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/zel-interests-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        folder_ = folder;
        path_ = folder_ + "/interests";
    }
    void TearDown() override {
        ::unlink(path_.c_str());
        ::unlink((folder_ + "/elsewhere").c_str());
        ::rmdir(folder_.c_str());
    }
    std::string folder_;
    std::string path_;
};

// What the registry counts is what a root handle reads; every way a count goes keeps a copy
// going out while any subscription to its name is left.
TEST_F(InterestTableTest, ARootHandleSeesWhatTheRegistryCounts) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the table must be root's";
    }
    auto writer = InterestTable::OpenForWriting(path_);
    ASSERT_NE(writer, nullptr);
    struct stat info {};
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    auto reader = InterestTable::OpenForReading(path_);
    ASSERT_NE(reader, nullptr);
    InterestRecords records(*writer);

    EXPECT_FALSE(reader->Wanted("test.note"));
    records.Add(":1.5", "test.note");
    records.Add(":1.6", "test.note");
    EXPECT_TRUE(reader->Wanted("test.note"));
    EXPECT_FALSE(reader->Wanted("test.other"));
    records.Remove(":1.5", "test.note");
    EXPECT_TRUE(reader->Wanted("test.note")) << "one subscriber is left";
    records.Remove(":1.7", "test.note");  // never counted: changes nothing
    EXPECT_TRUE(reader->Wanted("test.note"));
    records.Departed(":1.6");
    EXPECT_FALSE(reader->Wanted("test.note"));
    // A call its connection sent before it left, read after the notice, counts nothing.
    records.Add(":1.6", "test.note");
    records.Departed(":1.11");
    records.Add(":1.11", "");
    EXPECT_FALSE(reader->Wanted("test.note"));
    EXPECT_EQ(records.Connections(), 0u);

    // A pattern (every name) until it ends.
    records.Add(":1.8", "");
    EXPECT_TRUE(reader->Wanted("test.anything"));
    records.Remove(":1.8", "");
    EXPECT_FALSE(reader->Wanted("test.anything"));

    // Beyond a connection's bound its subscriptions count as every name until it leaves.
    for (size_t i = 0; i <= InterestRecords::kMaxSlotsPerConnection * 4; ++i) {
        records.Add(":1.9", "test.n" + std::to_string(i));
    }
    EXPECT_TRUE(reader->Wanted("test.anything"));
    records.Departed(":1.9");
    EXPECT_FALSE(reader->Wanted("test.anything"));
    EXPECT_EQ(records.Connections(), 0u);

    // A registry that takes the table over keeps what the one before counted.
    records.Add(":1.10", "test.kept");
    writer.reset();
    auto again = InterestTable::OpenForWriting(path_);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(reader->Wanted("test.kept"));

    // A lost table (the supervisor marks it when a registry ends) wants every copy.
    const int fd = ::open(path_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const char one = 1;
    ASSERT_EQ(::pwrite(fd, &one, 1, off_t(InterestTable::kLostOffset)), 1);
    ::close(fd);
    EXPECT_TRUE(reader->Wanted("test.nobody"));
}

// Only a root-owned table of the right size, kind and version that nobody else may write is
// read; anything else leaves every copy going out.
TEST_F(InterestTableTest, ARootHandleReadsOnlyASoundTable) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the table must be root's";
    }
    struct Case {
        const char* what;
        std::function<void(const std::string&)> spoil;
    };
    const Case cases[] = {
        {"missing", [](const std::string& path) { ::unlink(path.c_str()); }},
        {"cut short", [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 64), 0); }},
        {"another user's",
         [](const std::string& path) { ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0); }},
        {"writable by others", [](const std::string& path) { ::chmod(path.c_str(), 0602); }},
        {"another kind",
         [](const std::string& path) {
             const int fd = ::open(path.c_str(), O_WRONLY);
             const uint32_t other = 7;
             ASSERT_EQ(::pwrite(fd, &other, sizeof(other), 0), ssize_t(sizeof(other)));
             ::close(fd);
         }},
        {"a link",
         [this](const std::string& path) {
             ASSERT_EQ(::rename(path.c_str(), (folder_ + "/elsewhere").c_str()), 0);
             ASSERT_EQ(::symlink((folder_ + "/elsewhere").c_str(), path.c_str()), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(path_.c_str());
        ::unlink((folder_ + "/elsewhere").c_str());
        ASSERT_NE(InterestTable::OpenForWriting(path_), nullptr);
        c.spoil(path_);
        EXPECT_EQ(InterestTable::OpenForReading(path_), nullptr);
        if (std::string(c.what) != "missing") {
            EXPECT_EQ(InterestTable::OpenForWriting(path_), nullptr)
                << "a registry takes over only a sound table";
        }
    }
}

// The table takes its space when it is made: on a volume that filled up since, root's handles
// read and the registry counts in every page of it; on a full volume none is made (the registry's
// start fails with the reason), rather than one whose first touch is a SIGBUS.
TEST_F(InterestTableTest, TheTableHasItsSpaceOrIsNotMade) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the table must be root's, on a disk mounted for the test";
    }
    // A name counted in the table's last page, which nothing touches when the table is made.
    std::string name;
    for (int i = 0; InterestTable::SlotOf(name) < InterestTable::kSlots - 16; ++i) {
        name = "test.far." + std::to_string(i);
    }
    const std::string disk = folder_ + "/disk";
    const int status = zeltest::OnASmallDisk(disk, "1m", [&] {
        const std::string made = disk + "/interests";
        auto writer = InterestTable::OpenForWriting(made);
        struct stat st {};
        if (writer == nullptr || ::stat(made.c_str(), &st) != 0 ||
            uint64_t(st.st_blocks) * 512 < InterestTable::kBytes) {
            return 1;
        }
        zeltest::FillVolume(disk);
        auto reader = InterestTable::OpenForReading(made);
        if (reader == nullptr || reader->Wanted(name)) {
            return 2;
        }
        writer->Add(InterestTable::SlotOf(name));
        if (!reader->Wanted(name)) {
            return 3;
        }
        int error = 0;
        const std::string refused = disk + "/interests-2";
        if (InterestTable::OpenForWriting(refused, &error) != nullptr || error != ENOSPC ||
            ::access(refused.c_str(), F_OK) == 0) {
            return 4;
        }
        return 0;
    });
    ::rmdir(disk.c_str());
    if (status == zeltest::kCannotMount) {
        GTEST_SKIP() << "cannot mount a small disk here";
    }
    EXPECT_EQ(status, 0) << "128 + N: signal N ended the child";
}

}  // namespace
}  // namespace tidewire
