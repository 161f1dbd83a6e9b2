// The parsed policies kept between reads: every change made after a kept read is seen.
#include "KeptDocuments.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>

#include "DataFiles.h"
#include "Json.h"
#include "support/MachineRootFixture.h"

namespace {

// Application id whose policy file every test here writes and reads.
constexpr char kApp[] = "product-1";

// A clock well ahead of the file times, so every read policy settles and is kept; restored after.
class KeptDocumentsTest : public zeltest::MachineTest {
protected:
    void SetUp() override {
        // Reads during each test see a time one hour past the real clock, so a freshly written
        // file already looks old enough to keep.
        marl::SetKeptDocumentsClockForTesting([] {
            timespec now{};
            ::clock_gettime(CLOCK_REALTIME, &now);
            now.tv_sec += 60 * 60;
            return now;
        });
    }
    // Passing nullptr gives the library its own clock back, so an override from one test does not
    // carry into the next.
    void TearDown() override { marl::SetKeptDocumentsClockForTesting(nullptr); }

    // EXPECT rather than ASSERT because gtest's ASSERT only works in functions returning void; on
    // failure the returned path is empty.
    static std::string PolicyPath() {
        std::string path;
        EXPECT_TRUE(marl::DataPath(std::string("policy/") + kApp + ".json", path).ok());
        return path;
    }
    // An ASSERT failure here returns only from this helper, not from the calling test.
    static void Store(const std::string& json) {
        ASSERT_TRUE(marl::WriteAppDocument(marl::AppDocument::Policy, kApp, json).ok());
    }
    // The item "a" of the application's policy, "<none>" without a policy, "<error>" on failure.
    static std::string ReadItem() {
        std::shared_ptr<const rapidjson::Document> policy;
        if (!marl::ReadPolicyDocument(kApp, policy).ok()) {
            return "<error>";
        }
        // A successful read with a null document means the policy file does not exist.
        return policy ? marl::LookupDottedPath(*policy, "a") : "<none>";
    }
};

TEST_F(KeptDocumentsTest, ChangesAfterAKeptReadAreSeen) {
    // Changes content without moving size or modification time, so the kept copy can only be
    // invalidated by noticing the change time.
    const auto rewriteInPlace = [](const std::string& text) {
        // Same file, same size, and the modification time put back: only the change time moves.
        const std::string path = PolicyPath();
        struct stat before {};
        ASSERT_EQ(0, ::stat(path.c_str(), &before));
        std::ofstream(path, std::ios::trunc) << text;
        // utimensat takes the access time first, then the modification time.
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0));
    };
    // The steps run in order on one file, each starting from the state the previous one left; the
    // first two keep the file at 11 bytes, and the last shows that a failed parse does not outlast
    // the next write.
    const struct {
        const char* change;
        std::function<void()> make;
        const char* expected;
    } steps[] = {
        {"written again, same size", [] { Store(R"({"a":"two"})"); }, "two"},
        {"rewritten in place", [&] { rewriteInPlace(R"({"a":"six"})"); }, "six"},
        {"removed", [] { ASSERT_EQ(0, ::unlink(PolicyPath().c_str())); }, "<none>"},
        {"written after removal", [] { Store(R"({"a":"ten"})"); }, "ten"},
        {"replaced by text that is not JSON", [&] { rewriteInPlace("{not json}"); }, "<error>"},
        {"written once more", [] { Store(R"({"a":"end"})"); }, "end"},
    };
    Store(R"({"a":"one"})");
    ASSERT_EQ("one", ReadItem());
    for (const auto& step : steps) {
        SCOPED_TRACE(step.change);
        // Two reads in a row before each change make sure a kept answer exists for the change to
        // invalidate.
        ASSERT_EQ(ReadItem(), ReadItem());  // the last answer is kept (or stays absent)
        step.make();
        // The second read after the change checks that what gets kept is the new answer, not the
        // old one.
        EXPECT_EQ(step.expected, ReadItem());
        EXPECT_EQ(step.expected, ReadItem());
    }
}

TEST_F(KeptDocumentsTest, AKeptPolicyBelongsToItsMachine) {
    Store(R"({"a":"first machine"})");
    ASSERT_EQ("first machine", ReadItem());
    {
        // While second is alive the test expects reads to reach another machine that has no policy
        // yet; once it is destroyed the first machine's kept policy is served again unchanged.
        zeltest::MachineRoot second;
        EXPECT_EQ("<none>", ReadItem());
        Store(R"({"a":"second machine"})");
        EXPECT_EQ("second machine", ReadItem());
    }
    EXPECT_EQ("first machine", ReadItem());
}

TEST_F(KeptDocumentsTest, OnlyAPolicyWrittenSecondsAgoIsKept) {
    const struct {
        time_t secondsAfterTheWrite;
        bool kept;
    } cases[] = {{0, false}, {1, false}, {3, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.secondsAfterTheWrite);
        Store(R"({"a":"one"})");  // a new file each time: nothing kept from the case before
        struct stat st {};
        ASSERT_EQ(0, ::stat(PolicyPath().c_str(), &st));
        // The later of modification and change time, at the last nanosecond of its second, puts
        // the clock below whole seconds past any time the file carries; for a write in second T
        // the cases read at T, T+1 and T+3.
        const timespec written{std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec), 999999999};
        const timespec clock{written.tv_sec + c.secondsAfterTheWrite, written.tv_nsec};
        // This replaces the fixture's clock for the rest of the test; TearDown restores the
        // default.
        marl::SetKeptDocumentsClockForTesting([clock] { return clock; });
        std::shared_ptr<const rapidjson::Document> first;
        std::shared_ptr<const rapidjson::Document> second;
        ASSERT_TRUE(marl::ReadPolicyDocument(kApp, first).ok());
        ASSERT_TRUE(marl::ReadPolicyDocument(kApp, second).ok());
        // Pointer equality means both reads got the same kept document; a fresh parse gives a
        // different object.
        EXPECT_EQ(c.kept, first == second);
    }
}

TEST_F(KeptDocumentsTest, ContextsAndTheApplicationInformationFollowTheirWrites) {
    const auto contextText = [] {
        std::string relative;
        // Resolves the context document's file as a path relative to the data folder, the form
        // ReadKeptText takes.
        EXPECT_TRUE(marl::AppDocumentFile(marl::AppDocument::Context, kApp, relative).ok());
        std::shared_ptr<const std::string> text;
        EXPECT_TRUE(marl::ReadKeptText(relative, text).ok());
        return text ? *text : std::string("<none>");
    };
    const auto deviceId = [] {
        std::shared_ptr<const rapidjson::Document> info;
        if (!marl::ReadKeptJson(marl::kAppInfoFile, "application information", info).ok()) {
            return std::string("<error>");
        }
        return info ? marl::LookupDottedPath(*info, "deviceid") : std::string("<none>");
    };
    EXPECT_EQ("<none>", contextText());
    EXPECT_EQ("<none>", deviceId());
    // The second round of writes must replace both kept copies made by the first round's reads.
    for (const char* id : {"device-1", "device-2"}) {
        ASSERT_TRUE(marl::WriteAppDocument(marl::AppDocument::Context, kApp,
                                           std::string(R"({"lang_id":")") + id + "\"}")
                        .ok());
        ASSERT_TRUE(
            marl::WriteAppInfo(std::string(R"({"deviceid":")") + id + R"(","urls":[]})").ok());
        for (int read = 0; read < 2; ++read) {  // the second read is served from the kept copy
            EXPECT_EQ(std::string(R"({"lang_id":")") + id + "\"}", contextText());
            EXPECT_EQ(id, deviceId());
        }
    }
    // A text that is not JSON is served as text and refused as JSON, each time.
    std::string path;
    ASSERT_TRUE(marl::DataPath(marl::kAppInfoFile, path).ok());
    // Written directly, bypassing WriteAppInfo, so the file holds text that is not JSON.
    std::ofstream(path, std::ios::trunc) << "{not json";
    for (int read = 0; read < 2; ++read) {
        // The failed parse is reported again on the second read instead of being kept as an empty
        // result.
        EXPECT_EQ("<error>", deviceId());
        std::shared_ptr<const std::string> text;
        ASSERT_TRUE(marl::ReadKeptText(marl::kAppInfoFile, text).ok());
        ASSERT_TRUE(text);
        EXPECT_EQ("{not json", *text);
    }
}

}  // namespace
