// The outbox's size limit: lines that no longer fit are dropped and counted, appends from several
// processes count every drop, and emptying the outbox makes room and forgets the count.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Outbox.h"
#include "comserver/Outbox.h"
#include "support/ForkedProcess.h"
#include "support/MachineRootFixture.h"
#include "support/OtherUser.h"

namespace {

class OutboxLimitTest : public zeltest::MachineTest {};

TEST_F(OutboxLimitTest, LinesPastTheLimitAreDroppedAndCountedUntilTheOutboxIsEmptied) {
    // Lines of 9 bytes with their line break: four fit under 40 bytes.
    const comserver::Outbox outbox("marl/limited.jsonl", 40);
    const std::string path = root() + "/marl/limited.jsonl";
    struct Case {
        int appends;
        size_t fileBytes;
        uint64_t dropped;
    } cases[] = {{4, 36, 0}, {3, 36, 3}};
    for (const Case& c : cases) {
        for (int i = 0; i < c.appends; ++i) {
            std::string error;
            const HRESULT hr = outbox.Append("{\"n\":10}", &error);
            if (c.dropped == 0) {
                EXPECT_EQ(hr, S_OK) << error;
            } else {
                EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_DISK_FULL));
                EXPECT_EQ(error,
                          "The outbox is full: " + std::to_string(i + 1) + " line(s) dropped");
            }
        }
        EXPECT_EQ(std::filesystem::file_size(path), c.fileBytes);
        uint64_t dropped = 99;
        EXPECT_EQ(outbox.Dropped(dropped), S_OK);
        EXPECT_EQ(dropped, c.dropped);
    }
    std::string text;
    ASSERT_EQ(outbox.Read(text), S_OK);
    EXPECT_EQ(text, "{\"n\":10}\n{\"n\":10}\n{\"n\":10}\n{\"n\":10}\n");

    ASSERT_EQ(outbox.Clear(), S_OK);
    uint64_t dropped = 99;
    EXPECT_EQ(outbox.Dropped(dropped), S_OK);
    EXPECT_EQ(dropped, 0u);
    EXPECT_EQ(outbox.Append("{\"n\":10}"), S_OK);
}

TEST_F(OutboxLimitTest, DropsOfSeveralProcessesAreAllCounted) {
    constexpr int kProcesses = 4;
    constexpr int kAppends = 50;
    const comserver::Outbox outbox("marl/limited.jsonl", 90);  // ten lines fit
    std::vector<std::unique_ptr<zeltest::ForkedProcess>> children;
    for (int n = 0; n < kProcesses; ++n) {
        children.push_back(std::make_unique<zeltest::ForkedProcess>([&](zeltest::ForkedProcess&) {
            for (int i = 0; i < kAppends; ++i) {
                outbox.Append("{\"n\":10}");
            }
            return 0;
        }));
    }
    for (const auto& child : children) {
        ASSERT_EQ(child->Join(), 0);
    }
    uint64_t dropped = 0;
    ASSERT_EQ(outbox.Dropped(dropped), S_OK);
    EXPECT_EQ(dropped, uint64_t(kProcesses * kAppends - 10));
    EXPECT_EQ(std::filesystem::file_size(root() + "/marl/limited.jsonl"), 90u);
}

TEST_F(OutboxLimitTest, TheServicePlatformsOutboxHasALimit) {
    // A flood of reports no longer grows the file without end: the limit is the default one.
    const std::string event =
        "{\"name\":\"Exception\",\"data\":\"" + std::string(4000, 'x') + "\"}";
    const size_t fit = comserver::Outbox::kDefaultMaxBytes / (event.size() + 1);
    for (size_t i = 0; i < fit + 3; ++i) {
        marl::AppendEvent(event);
    }
    EXPECT_LE(std::filesystem::file_size(root() + "/marl/outbox.jsonl"),
              comserver::Outbox::kDefaultMaxBytes);
    uint64_t dropped = 0;
    ASSERT_TRUE(marl::OutboxDropped(dropped).ok());
    EXPECT_EQ(dropped, 3u);
}

// Another user who fills the outbox stops at three quarters of its limit: root's events still
// fit, by the writer's own uid and by the stand-in the platform's code can name.
TEST_F(OutboxLimitTest, AnotherUserWhoFillsTheOutboxLeavesRootsShare) {
    const comserver::Outbox outbox("marl/shared.jsonl", 400);  // others: 300 bytes, 33 lines
    const std::string path = root() + "/marl/shared.jsonl";
    const std::string line = "{\"n\":10}";
    const auto fillAsOther = [&] {
        int appended = 0;
        while (outbox.Append(line) == S_OK && appended < 1000) {
            ++appended;
        }
        return appended;
    };
    struct Case {
        const char* who;
        bool realUser;
    } cases[] = {{"the stand-in for another user", false}, {"nobody", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        ASSERT_EQ(outbox.Clear(), S_OK);
        if (c.realUser) {
            if (::geteuid() != 0) {
                GTEST_SKIP() << "needs root to act as another user";
            }
            // A machine whose outbox its users may append to themselves.
            std::filesystem::create_directories(root() + "/marl");
            ::chmod((root() + "/marl").c_str(), 0777);
            const int appended = zeltest::RunAsNobody(root(), [&] { return fillAsOther(); });
            EXPECT_EQ(appended, 33);
        } else {
            for (int i = 0; i < 1000; ++i) {
                if (outbox.Append(line, comserver::Outbox::Writer::Other, nullptr) != S_OK) {
                    EXPECT_EQ(i, 33);
                    break;
                }
            }
        }
        EXPECT_EQ(std::filesystem::file_size(path), 33u * 9);
        // Root's events fit until the whole limit is taken.
        for (int i = 0; i < 11; ++i) {
            EXPECT_EQ(outbox.Append(line), S_OK) << i;
        }
        EXPECT_EQ(outbox.Append(line), HRESULT_FROM_WIN32(ERROR_DISK_FULL));
        std::string text;
        ASSERT_EQ(outbox.Read(text), S_OK);
        EXPECT_EQ(text.size(), 44u * 9);
    }
}

// Another user's line leaves the outbox's volume a margin free, root's lines may take what is
// left, and a dropped line changes nothing but the drop count. The volume's free space is a
// stand-in, so no disk has to be filled.
TEST_F(OutboxLimitTest, AnotherUsersLineLeavesTheVolumesMarginFreeAndRootsLinesDoNot) {
    constexpr uint64_t kMargin = 1000;
    struct Volume {
        bool readable = true;
        uint64_t free = 0;
    } volume;
    std::vector<std::string> asked;
    const comserver::Outbox outbox("marl/margin.jsonl", 400, kMargin,
                                   [&](const std::string& path, uint64_t& bytes) {
                                       asked.push_back(path);
                                       bytes = volume.free;
                                       return volume.readable;
                                   });
    const std::string path = root() + "/marl/margin.jsonl";
    using Writer = comserver::Outbox::Writer;
    // Lines of 9 bytes with their line break.
    struct Case {
        const char* what;
        Writer writer;
        Volume volume;
        bool appended;
        bool asked;
    } cases[] = {
        {"another user's line that leaves the margin free exactly",
         Writer::Other,
         {true, kMargin + 9},
         true,
         true},
        {"another user's line that leaves a byte less",
         Writer::Other,
         {true, kMargin + 8},
         false,
         true},
        {"another user's line on a full volume", Writer::Other, {true, 0}, false, true},
        {"another user's line where the free space cannot be read",
         Writer::Other,
         {false, 1ull << 40},
         false,
         true},
        {"root's line within the margin", Writer::Root, {true, 9}, true, false},
        {"root's line where the free space cannot be read", Writer::Root, {false, 0}, true, false},
    };
    uint64_t lines = 0;
    uint64_t drops = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        volume = c.volume;
        asked.clear();
        std::string error;
        const HRESULT hr = outbox.Append("{\"n\":10}", c.writer, &error);
        lines += c.appended ? 1 : 0;
        drops += c.appended ? 0 : 1;
        if (c.appended) {
            EXPECT_EQ(hr, S_OK) << error;
        } else {
            EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_DISK_FULL));
            EXPECT_EQ(error, "The volume keeps too little free space: " + std::to_string(drops) +
                                 " line(s) dropped");
        }
        EXPECT_EQ(asked, c.asked ? std::vector<std::string>{path} : std::vector<std::string>{});
        EXPECT_EQ(std::filesystem::file_size(path), lines * 9);
        uint64_t dropped = 0;
        ASSERT_EQ(outbox.Dropped(dropped), S_OK);
        EXPECT_EQ(dropped, drops);
    }
    // Only the line that was appended counts against the other users' share.
    std::string others;
    std::ifstream(path + ".others") >> others;
    EXPECT_EQ(others, "9");
}

}  // namespace
