// The bus tool against a real bus and the peers simulator: a request printed with its reply, a
// publication the simulator records, and a watch that prints the sender's stamp.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "support/BusDaemon.h"
#include "support/ChildProgram.h"
#include "support/MachineRootFixture.h"
#include "support/PeersSim.h"
#include "support/ProgramRunner.h"
#include "support/SignedCopy.h"

namespace {

using zeltest::PeerRecord;

class BusToolTest : public zeltest::MachineTest {
protected:
    void SetUp() override {
        // Each test starts its own bus daemon under the fixture's machine root, then a peers
        // simulator against it; both are reset again in TearDown.
        bus_ = std::make_unique<zeltest::BusDaemon>(TIDEWIRE_START_BUS, root());
        ASSERT_TRUE(bus_->started());
        // Scripted answers: "tool.echo" gets a "tool.echo.done" reply with payload "pong", and
        // "tool.silent" is recorded but never answered. Publications named "tool.note" are
        // recorded because that name is watched.
        sim_ = std::make_unique<zeltest::PeersSim>(ZEL_PATH_zel_peers_sim, root(), R"({"answers": [
            {"request": "tool.echo", "reply": "tool.echo.done", "payload": "pong"},
            {"request": "tool.silent", "silent": true}],
          "watch": ["tool.note"], "roles": false})");
        ASSERT_TRUE(sim_->ready()) << sim_->error();
    }
    void TearDown() override {
        // Reset in the reverse order of SetUp: the simulator goes before the bus it was started
        // against.
        sim_.reset();
        bus_.reset();
    }

    // Runs the tool; its standard error joins the output.
    int Bus(const std::vector<std::string>& args, std::string* output) {
        const std::string noInput;
        return zeltest::RunProgram(ZEL_PATH_bus, args, output, &noInput);
    }

    std::unique_ptr<zeltest::BusDaemon> bus_;
    std::unique_ptr<zeltest::PeersSim> sim_;
};

TEST_F(BusToolTest, ARequestPrintsItsReply) {
    std::string output;
    ASSERT_EQ(Bus({"request", "tool.echo", "ping", "--sender", "HOBRIN"}, &output), 0) << output;
    EXPECT_NE(output.find("\"name\":\"tool.echo.done\""), std::string::npos) << output;
    EXPECT_NE(output.find("\"payload\":\"pong\""), std::string::npos) << output;
    // The simulator's record of the request shows what the tool sent: the --sender value, the
    // positional payload "ping" and this process's uid.
    auto asked = sim_->WaitForRecord([](const PeerRecord& r) { return r.name == "tool.echo"; });
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->sender, "HOBRIN");
    EXPECT_EQ(asked->payload, "ping");
    EXPECT_EQ(asked->uid, ::getuid());

    // Nothing answers "tool.silent", so the request waits out its 200 ms timeout. The tool then
    // exits with 1 and writes the status it got.
    EXPECT_EQ(Bus({"request", "tool.silent", "--timeout", "200"}, &output), 1);
    EXPECT_NE(output.find("bus: no reply to tool.silent within 200 ms (status 0x8000000D "
                          "(timed out: no reply came in time))"),
              std::string::npos)
        << output;
}

TEST_F(BusToolTest, APublicationReachesItsWatchers) {
    std::string output;
    ASSERT_EQ(Bus({"publish", "tool.note", "{\"a\":1}"}, &output), 0) << output;
    auto note = sim_->WaitForRecord([](const PeerRecord& r) { return r.name == "tool.note"; });
    ASSERT_TRUE(note);
    EXPECT_EQ(note->payload, "{\"a\":1}");
    // No --sender was given, and the simulator records the sender of this publication as "bus".
    EXPECT_EQ(note->sender, "bus");
}

TEST_F(BusToolTest, AWatchPrintsSenderPayloadAndStamp) {
    // Standard error joins the output here: the watch says there when it is watching.
    zeltest::ChildProgram watch(
        ZEL_PATH_bus,
        {"watch", "tool.one", "--pattern", "tool\\.p\\..*", "--count", "2", "--timeout", "20000"},
        true);
    // Reading this line first means both publications below are sent only after the watch's
    // subscriptions stand.
    ASSERT_EQ(watch.ReadLine(), "bus: watching");
    // "tool.one" matches the watched name and "tool.p.x" matches the --pattern regular expression.
    // With --count 2 these two records let the watch exit with 0.
    EXPECT_EQ(sim_->Command("publish tool.one first"), "ok");
    EXPECT_EQ(sim_->Command("publish tool.p.x second"), "ok");
    // Each subscription's callbacks run on their own: the two lines may come in either order.
    std::string first = watch.ReadLine();
    std::string second = watch.ReadLine();
    // After the swap, `first` is the "tool.one" record, whichever order the lines came in.
    if (first.find("\"name\":\"tool.one\"") == std::string::npos) {
        std::swap(first, second);
    }
    EXPECT_NE(first.find("\"name\":\"tool.one\""), std::string::npos) << first;
    EXPECT_NE(first.find("\"payload\":\"first\""), std::string::npos) << first;
    EXPECT_NE(first.find("\"sender\":\"PeersSim\""), std::string::npos) << first;
    EXPECT_NE(first.find("\"uid\":" + std::to_string(::getuid())), std::string::npos) << first;
    EXPECT_NE(second.find("\"name\":\"tool.p.x\""), std::string::npos) << second;
    EXPECT_EQ(watch.Wait(), 0);
}

TEST_F(BusToolTest, ARepeatedPublicationGoesOnForItsTimeAndTellsHowManyWereSent) {
    // With --for 200 the tool keeps publishing for 200 ms. It prints "publishing", then a line
    // holding only the decimal count sent, which must exceed one.
    zeltest::ChildProgram flood(ZEL_PATH_bus, {"publish", "tool.unwatched", "x", "--for", "200"});
    ASSERT_EQ(flood.ReadLine(), "publishing");
    const std::string sent = flood.ReadLine();
    EXPECT_EQ(flood.Wait(), 0) << sent;
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.find_first_not_of("0123456789"), std::string::npos) << sent;
    EXPECT_GT(std::stoull(sent), 1u);
}

TEST_F(BusToolTest, AWatchPrintsRecordLinesOnlyOnStandardOutput) {
    const std::string out = root() + "/watch.out";
    // The watch's standard output goes to watch.out, and that file must hold nothing but record
    // lines.
    const pid_t watch = zeltest::StartProgram(
        ZEL_PATH_bus, {"watch", "tool.two", "--count", "1", "--timeout", "20000"}, out);
    ASSERT_GT(watch, 0);
    // The watch says on standard error when its subscription stands; here nothing reads that,
    // so the simulator publishes until a publication has reached the watch.
    for (int i = 0; i < 200 && zeltest::ReadWholeFile(out).empty(); ++i) {
        EXPECT_EQ(sim_->Command("publish tool.two {\"n\":1}"), "ok");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(zeltest::WaitForProgram(watch), 0);
    const std::string text = zeltest::ReadWholeFile(out);
    std::istringstream lines(text);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        // rfind with position 0 tests only whether the line starts with the record's opening.
        EXPECT_EQ(line.rfind("{\"name\":\"tool.two\"", 0), 0u) << line;
        EXPECT_EQ(line.back(), '}') << line;
    }
    EXPECT_GE(count, 1) << text;  // a second publication may have come in before the end
}

TEST_F(BusToolTest, BadUsageExitsWithTwo) {
    std::string output;
    // Each call must exit with 2: no command, a request with no name, publish with three
    // arguments, watch with no name, a watch --count of 0, an unknown command, a publish --for of
    // 0, and --for on request or watch.
    EXPECT_EQ(Bus({}, &output), 2);
    EXPECT_EQ(Bus({"request"}, &output), 2);
    EXPECT_EQ(Bus({"publish", "a", "b", "c"}, &output), 2);
    EXPECT_EQ(Bus({"watch"}, &output), 2);
    EXPECT_EQ(Bus({"watch", "a", "--count", "0"}, &output), 2);
    EXPECT_EQ(Bus({"shout", "a"}, &output), 2);
    EXPECT_EQ(Bus({"publish", "a", "--for", "0"}, &output), 2);
    EXPECT_EQ(Bus({"request", "a", "--for", "10"}, &output), 2);
    EXPECT_EQ(Bus({"watch", "a", "--for", "10"}, &output), 2);
}

}  // namespace
