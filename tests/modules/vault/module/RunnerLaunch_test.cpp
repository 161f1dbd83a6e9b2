// The cache-integrity check and the runner it starts, with a recording program at the runner's
// path.
#include <filesystem>
#include <fstream>
#include <thread>

#include "ModuleFixture.h"
#include "foundation/UtilityFunctions.h"
#include "modules/vault/module/RunnerArguments.h"

namespace {

namespace fs = std::filesystem;
using vaultmoduletest::FakeMessageBus;

// Each case feeds BuildRunnerArguments some extra text and keys. On 0, the rebuilt line always
// starts with /mode:show and /application_id, then the accepted options in a fixed order:
// category_name, product_event, message_id, whatever order they came in. Any keys follow as one
// /environment_event:cacheinvalidate_ value joined by '|'. On 87, the output string is left alone.
TEST(RunnerArgumentsTest, ExtraTextAndKeysAreCheckedAndRebuilt) {
    // An empty key list, so no /environment_event option is added.
    const std::vector<std::u16string> none;
    const struct {
        const char16_t* extra;
        std::vector<std::u16string> keys;
        DWORD result;
        // nullptr marks a refusal: the output must still hold its seed text afterwards.
        const char16_t* arguments;
    } cases[] = {
        {u"", none, 0, u"/mode:show /application_id:A"},
        {u"   ", none, 0, u"/mode:show /application_id:A"},
        {u"/category_name:tips   ", none, 0, u"/mode:show /application_id:A /category_name:tips"},
        {u"/message_id:m-1 /category_name:c.2  /product_event:e_3",
         {u"aff_id", u"lang_id", u"x"},
         0,
         u"/mode:show /application_id:A /category_name:c.2 /product_event:e_3 /message_id:m-1 "
         u"/environment_event:cacheinvalidate_aff_id|lang_id|x"},
        {u"",
         {u"NoRulesTable"},
         0,
         u"/mode:show /application_id:A /environment_event:cacheinvalidate_NoRulesTable"},
        // Refused: unknown options, repeats, other characters, the cleanup word, long values.
        {u"/mode:get", none, 87, nullptr},
        {u"/category_name:a /category_name:b", none, 87, nullptr},
        {u"/category_name:a;b", none, 87, nullptr},
        {u"/category_name:", none, 87, nullptr},
        {u"/category_name:x\"", none, 87, nullptr},
        {u"/message_id:preCleanUpx", none, 87, nullptr},
        {u"cleanup", none, 87, nullptr},
        {u"/category_name:a\t/mode:get", none, 87, nullptr},
        {u"/category_name:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", none,
         87, nullptr},
        {u"", {u"aff id"}, 87, nullptr},
        {u"", {u"a|b"}, 87, nullptr},
        {u"", {u""}, 87, nullptr},
    };
    for (const auto& c : cases) {
        // Seeded with a sentinel so that a refused call can be shown not to write its output.
        std::u16string arguments = u"unchanged";
        EXPECT_EQ(vault::BuildRunnerArguments(u"A", c.extra, c.keys, arguments), c.result)
            << helper::ToUTF8(c.extra);
        EXPECT_EQ(arguments, c.arguments != nullptr ? c.arguments : u"unchanged")
            << helper::ToUTF8(c.extra);
    }
    // Exactly 64 characters pass.
    std::u16string arguments;
    // The boundary case for value length, paired with the longer category value in the table above
    // that returns 87.
    EXPECT_EQ(vault::BuildRunnerArguments(u"A", u"/category_name:" + std::u16string(64, u'a'), none,
                                          arguments),
              0u);
}

class VaultRunnerLaunchTest : public vaultmoduletest::ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        // Every connectivity question answers 1 for this fixture; the old probe is kept so that
        // TearDown can put it back.
        previousProbe_ = helper::SetConnectivityProbe([] { return 1; });
        // The audit finds no rules: the runner is asked for the marker key.
        policy->keys = {{u"aff_id", false}};
        // With an empty contentRules table, the audit finds no rules, so the runner is asked for
        // the NoRulesTable key instead of aff_id.
        marl->context = uR"({"aff_id":"1"})";
        auto description = vaulttest::StandardVault();
        description.contentRules = std::vector<vaultfile::Row>{};
        Make("app.db", description);

        // The blank in the folder name checks that the runner path reaches the launch intact.
        runnerFolder_ = fs::path(zeltest::MachineTest::root()) / "zel folder";
        fs::create_directories(runnerFolder_);
        const fs::path runner = runnerFolder_ / "hobrin";
        // The script writes each argument on its own line to a temp file, then renames it to
        // run-<pid>.txt. Runs therefore never reads a half-written file, and runs at the same time
        // get separate names.
        std::ofstream(runner) << "#!/bin/sh\n"
                                 "dir=$(dirname \"$0\")\n"
                                 "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > "
                                 "\"$dir/tmp.$$\"\n"
                                 "mv \"$dir/tmp.$$\" \"$dir/run-$$.txt\"\n";
        // Without the owner execute bit the launch would fail, as it does for the missing path in
        // the last test.
        fs::permissions(runner, fs::perms::owner_all);
        facilitator->runnerPath = helper::ToWString(runner.string());

        VessoryModuleParts parts = Parts();
        // The module gets the fake clock, so the 300 s launch window can be crossed with Advance
        // instead of real waiting.
        parts.clock = clock_;
        module = Module(bus, std::move(parts));
        ASSERT_EQ(module->initialize(), 0u);
        ASSERT_EQ(module->start(), 0u);
    }
    void TearDown() override {
        EXPECT_EQ(module->stop(), 0u);
        helper::SetConnectivityProbe(previousProbe_);
        ModuleTest::TearDown();
    }

    // The argument lists of the runs recorded so far.
    std::vector<std::vector<std::string>> Runs() const {
        std::vector<std::vector<std::string>> runs;
        for (const auto& entry : fs::directory_iterator(runnerFolder_)) {
            // rfind at position 0 is a prefix test. It skips the script itself and any tmp.* file
            // not yet renamed.
            if (entry.path().filename().string().rfind("run-", 0) != 0) {
                continue;
            }
            std::ifstream in(entry.path());
            std::vector<std::string> arguments;
            for (std::string line; std::getline(in, line);) {
                arguments.push_back(line);
            }
            runs.push_back(arguments);
        }
        return runs;
    }
    // Waits (up to 30 s) for this many recorded runs.
    std::vector<std::vector<std::string>> WaitForRuns(size_t count) const {
        // Polls every 10 ms for up to 3000 rounds and stops as soon as enough runs exist. It can
        // return fewer runs, which is why callers ASSERT the size.
        for (int i = 0; i < 3000 && Runs().size() < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return Runs();
    }
    void Check(const std::u16string& payload, const Ostrand::MessageHeader* header = nullptr) {
        // Messages go out with the root header unless the test names a sender. Accepted or
        // refused, a check request gets no reply.
        bus.deliver(u"Messaging.Check.Cache.Integrity", u"ui", payload, header ? header : &root);
        EXPECT_TRUE(Replies(bus).empty());
    }

    FakeMessageBus bus;
    std::unique_ptr<CVessoryModuleImpl> module;
    fs::path runnerFolder_;
    std::shared_ptr<Ambertide::testing::FakeClock> clock_ =
        std::make_shared<Ambertide::testing::FakeClock>(3600 * 1000);
    helper::ConnectivityProbe previousProbe_;
};

TEST_F(VaultRunnerLaunchTest, AMismatchStartsTheRunnerOncePerWindow) {
    // The path has a blank; the extra text's trailing blanks go.
    Check(u"{\"appid\":\"app\",\"hobrincmdlinearg\":\"/category_name:tips  \"}");
    auto runs = WaitForRuns(1);
    ASSERT_EQ(runs.size(), 1u);
    // The trailing blanks were trimmed from the category value, and the no-rules key was added.
    EXPECT_EQ(runs[0],
              (std::vector<std::string>{"/mode:show", "/application_id:app", "/category_name:tips",
                                        "/environment_event:cacheinvalidate_NoRulesTable"}));

    // Within 300 s: nothing more starts.
    clock_->Advance(299 * 1000);
    // At 299 s the window still holds, so nothing starts and only the warning is logged.
    Check(u"{\"appid\":\"APP\",\"hobrincmdlinearg\":\"\"}");
    EXPECT_TRUE(log.Contains(ETWLogging::LevelWarning, u"was started less than 300 s ago"));
    // 300 s have now passed since the first launch, so the next check may start the runner again.
    clock_->Advance(1000);
    Check(u"{\"appid\":\"app\",\"hobrincmdlinearg\":\"\"}");
    runs = WaitForRuns(2);
    ASSERT_EQ(runs.size(), 2u);
    // Directory order is unspecified, so the second run is picked out as the one with three
    // arguments, having no extra text.
    const auto second = runs[0].size() == 3 ? runs[0] : runs[1];
    EXPECT_EQ(second,
              (std::vector<std::string>{"/mode:show", "/application_id:app",
                                        "/environment_event:cacheinvalidate_NoRulesTable"}));
}

TEST_F(VaultRunnerLaunchTest, RefusedRequestsStartNothing) {
    // The sender has uid 4242, pid 777 and session 3. The session matters only once consoleSession
    // is set to 3 below.
    const Ostrand::MessageHeader consoleUser = vaultmoduletest::Stamped(4242, 777, 3);
    // /mode is not an option the caller may set, so the arguments are refused with code 87 and
    // logged.
    Check(u"{\"appid\":\"app\",\"hobrincmdlinearg\":\"/mode:cleanup\"}");
    EXPECT_TRUE(log.Contains(ETWLogging::LevelError,
                             u"onCacheIntegrityCheck - CheckCacheIntegrity Failed. Code: 87, Error "
                             u"Msg: Refused runner arguments"));
    Check(u"{\"appid\":\"other\"}");              // no vault
    Check(u"{\"appid\":5}");                      // not a string
    Check(u"");                                   // empty
    Check(u"{\"appid\":\"app\"}", &stranger);     // not a trusted sender
    Check(u"{\"appid\":\"app\"}", &consoleUser);  // not in the console session
    EXPECT_TRUE(log.Contains(ETWLogging::LevelError,
                             u"Refused Messaging.Check.Cache.Integrity from uid 4242 pid 777"));
    EXPECT_TRUE(log.Contains(ETWLogging::LevelError,
                             u"onCacheIntegrityCheck - Error in parsing JSON request. Input JSON: "
                             u"\"{\"appid\":5}\""));
    // A sender in the console session may ask.
    consoleSession = 3;
    // The same header that was refused before is accepted once its session is the console session.
    Check(u"{\"appid\":\"app\"}", &consoleUser);
    const auto runs = WaitForRuns(1);
    ASSERT_EQ(runs.size(), 1u);
    // Only /mode, /application_id and the no-rules key, since the payload carried no extra text.
    EXPECT_EQ(runs[0].size(), 3u);
}

TEST_F(VaultRunnerLaunchTest, AFailedLaunchIsReportedWithItsErrorText) {
    // The path exists as a string but not as a file, so the process launch itself fails.
    facilitator->runnerPath = helper::ToWString((runnerFolder_ / "missing").string());
    Check(u"{\"appid\":\"app\"}");
    EXPECT_TRUE(log.Contains(ETWLogging::LevelError,
                             u"Error Msg: Failed to create the inherited process for "));
    // An empty runner path fails earlier, with code 161, before any launch is tried.
    facilitator->runnerPath.clear();
    Check(u"{\"appid\":\"app\"}");
    EXPECT_TRUE(
        log.Contains(ETWLogging::LevelError, u"Code: 161, Error Msg: Failed to get Hobrin path"));
    // Neither failure left a run file behind.
    EXPECT_TRUE(Runs().empty());
}

}  // namespace
