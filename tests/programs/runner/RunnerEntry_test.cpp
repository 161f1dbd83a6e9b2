#include "programs/runner/RunnerEntry.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/ExceptionCapture.h"
#include "diagnostics/testing/LogCapture.h"
#include "platformclient/testing/FakeMarlClient.h"

namespace {

using ETWLogging::LevelError;
using Quillon::ZEL::CAlertMgrMessagePath;
using Quillon::ZEL::CGetMessageTrack;
using Quillon::ZEL::CLegacyMessagePath;

// What one run asked of its parts.
struct RunRecord {
    int tracksAsked = 0;
    int alertRuns = 0;
    std::optional<std::u16string> legacyLine;
    std::vector<std::pair<std::u16string, bool>> cadenceWrites;
    bool marlUninitialised = false;
};

class ScriptedTrack : public CGetMessageTrack {
public:
    ScriptedTrack(RunRecord& record, DWORD track) : record_(record), track_(track) {}
    DWORD RetrieveMsgTrackFromPolicy(const std::u16string&,
                                     std::shared_ptr<Ostrand::MarlClientAPI>) override {
        ++record_.tracksAsked;
        return track_;
    }

private:
    RunRecord& record_;
    DWORD track_;
};

class ScriptedAlertPath : public CAlertMgrMessagePath {
public:
    ScriptedAlertPath(RunRecord& record, DWORD result,
                      std::shared_ptr<Messaging::MessagingParams> params,
                      std::shared_ptr<Ostrand::MarlClientAPI> client)
        : CAlertMgrMessagePath(std::move(params), std::move(client),
                               std::make_shared<Messaging::PolicyManager>()),
          record_(record),
          result_(result) {}
    DWORD ProcessMessage(std::u16string& errorText) override {
        ++record_.alertRuns;
        if (result_ != 0) {
            errorText = u"scripted failure";
        }
        return result_;
    }

private:
    RunRecord& record_;
    DWORD result_;
};

class ScriptedLegacyPath : public CLegacyMessagePath {
public:
    ScriptedLegacyPath(RunRecord& record, bool result) : record_(record), result_(result) {}
    bool ProcessMessage(const std::u16string& commandLine) override {
        record_.legacyLine = commandLine;
        return result_;
    }

private:
    RunRecord& record_;
    bool result_;
};

class UninitialisingClient : public Ostrand::testing::FakeMarlClient {
public:
    explicit UninitialisingClient(RunRecord& record) : record_(record) {}
    void Uninitialize() override { record_.marlUninitialised = true; }

private:
    RunRecord& record_;
};

struct EntryCase {
    const char* name;
    std::u16string line;
    HRESULT marlInitialize;
    DWORD track;
    DWORD alertResult;
    bool legacyResult;
    // Expected.
    int exitCode;
    bool legacyRuns;
    bool alertRuns;
    size_t reports;
    bool cadenceWritten;
    bool root = true;  // the caller
};

class RunnerEntryTest : public ::testing::TestWithParam<EntryCase> {};

TEST_P(RunnerEntryTest, ExitCodeAndTracksByPath) {
    const EntryCase& c = GetParam();
    ETWLogging::testing::LogCapture log;
    ExceptionReporting::testing::ExceptionCapture reports;
    RunRecord record;
    int marlClients = 0;
    Quillon::ZEL::RunnerParts parts;
    parts.userId = [&] { return c.root ? DWORD(0) : DWORD(1000); };
    std::vector<std::pair<std::u16string, std::u16string>> recorded;
    parts.recordRefusal = [&](const std::u16string& refusal, const std::u16string& line) {
        recorded.emplace_back(refusal, line);
    };
    parts.marlClient = [&] {
        ++marlClients;
        auto client = std::make_shared<UninitialisingClient>(record);
        client->initializeResult = c.marlInitialize;
        return client;
    };
    parts.track = [&] { return std::make_unique<ScriptedTrack>(record, c.track); };
    parts.alertPath = [&](auto params, auto client) {
        return std::make_unique<ScriptedAlertPath>(record, c.alertResult, params, client);
    };
    parts.legacyPath = [&] { return std::make_unique<ScriptedLegacyPath>(record, c.legacyResult); };
    parts.updateLastCadence = [&](const std::u16string& id, bool status) {
        record.cadenceWrites.emplace_back(id, status);
        return DWORD(0);
    };

    EXPECT_EQ(c.exitCode, Quillon::ZEL::RunRequest(c.line, parts));
    EXPECT_EQ(c.legacyRuns, record.legacyLine.has_value());
    if (record.legacyLine) {
        EXPECT_EQ(c.line, *record.legacyLine);  // the whole line, as received
    }
    EXPECT_EQ(c.alertRuns ? 1 : 0, record.alertRuns);
    EXPECT_EQ(c.reports, reports.client->events.size());
    if (c.reports > 0) {
        EXPECT_NE(std::u16string::npos, reports.client->events[0].find(u"12000008"));
    }
    if (c.reports > 0 && c.root) {
        EXPECT_TRUE(log.Contains(LevelError,
                                 u"Processing AlertManager track failed with error "
                                 u"scripted failure"));
    }
    if (c.cadenceWritten) {
        EXPECT_EQ((std::vector<std::pair<std::u16string, bool>>{{u"app1", true}}),
                  record.cadenceWrites);
    } else {
        EXPECT_TRUE(record.cadenceWrites.empty());
    }
    // The always-on trace (information and above) keeps the command line.
    EXPECT_TRUE(
        log.Contains(ETWLogging::LevelInformation, u"Commandline arguments recieved " + c.line));
    // Another user is refused before anything is asked of the platform or a track, with its
    // uid; the refusal is reported, and recorded with its command line where the operator finds
    // it (the trace and the outbox take no line of another user's process).
    const std::u16string refusal = u"hobrin runs as root only (uid 1000)";
    EXPECT_EQ(!c.root, log.Contains(LevelError, refusal));
    EXPECT_EQ(recorded.size(), c.root ? 0u : 1u);
    if (!c.root) {
        EXPECT_EQ(recorded[0], std::make_pair(refusal, std::u16string(c.line)));
        EXPECT_EQ(0, marlClients);
        EXPECT_EQ(0, record.tracksAsked);
        ASSERT_EQ(1u, reports.client->events.size());
        EXPECT_NE(std::u16string::npos, reports.client->events[0].find(refusal));
        EXPECT_EQ(std::u16string::npos, reports.client->events[0].find(u"may not join"));
    }
}

constexpr DWORD kLegacy = CGetMessageTrack::kLegacyTrack;
constexpr DWORD kAlert = CGetMessageTrack::kAlertManagerTrack;

INSTANTIATE_TEST_SUITE_P(
    Paths, RunnerEntryTest,
    ::testing::Values(
        EntryCase{"Empty", u"", S_OK, kAlert, 0, true, -1, false, false, 0, false},
        EntryCase{"NoApplicationId", u"/mode:get", S_OK, kAlert, 0, true, -1, false, false, 0,
                  false},
        EntryCase{"Cleanup", u"cleanup", S_OK, kAlert, 0, true, 0, true, false, 0, false},
        EntryCase{"CleanupFails", u"/mode:cleanup", S_OK, kAlert, 0, false, -1, true, false, 0,
                  false},
        EntryCase{"CleanupWordInAValue", u"/application_id:app1 /category_name:cleanup_tips", S_OK,
                  kAlert, 0, true, 0, false, true, 0, true},
        EntryCase{"MarlFails", u"/application_id:app1", E_FAIL, kAlert, 0, true, 0, true, false, 0,
                  false},
        EntryCase{"MarlFailsLegacyFails", u"/application_id:app1", E_FAIL, kAlert, 0, false, -1,
                  true, false, 0, false},
        EntryCase{"LegacyTrack", u"/application_id:app1", S_OK, kLegacy, 0, true, 0, true, false, 0,
                  false},
        EntryCase{"LegacyTrackFails", u"/application_id:app1", S_OK, kLegacy, 0, false, -1, true,
                  false, 0, false},
        EntryCase{"AlertManagerQueued", u"/application_id:app1", S_OK, kAlert, 0, false, 0, false,
                  true, 0, true},
        EntryCase{"CategoryDisabled", u"/application_id:app1", S_OK, kAlert, 117, true, -1, false,
                  true, 1, false},
        EntryCase{"NotQueued", u"/application_id:app1", S_OK, kAlert, 71, true, 0, true, true, 1,
                  false},
        EntryCase{"NoModuleHost", u"/application_id:app1", S_OK, kAlert, 1062, true, 0, true, true,
                  1, false},
        EntryCase{"TimedOutLegacyFails", u"/application_id:app1", S_OK, kAlert, 1460, false, -1,
                  true, true, 1, false},
        EntryCase{"AnotherUser", u"/application_id:app1", S_OK, kAlert, 0, true, -1, false, false,
                  1, false, false},
        EntryCase{"AnotherUsersCleanup", u"cleanup", S_OK, kAlert, 0, true, -1, false, false, 1,
                  false, false}),
    [](const auto& info) { return info.param.name; });

// A request the legacy track takes over from the alert-manager track says why, in an operator's
// words, from the cause: a missing or silent module host names both waits (the legacy track's for
// the vault too), a bus that could not be reached the reason found on the machine. Nothing is said
// when the first track served the request or refused it for good. The reason is in the trace too.
TEST(RunnerEntryFallbackTest, TheHandOverNamesTheFirstTracksFailureByItsCause) {
    using Quillon::ZEL::BusFacts;
    const BusFacts fine;
    const BusFacts user{.userId = 1000};
    const BusFacts dword{.installDirType = REG_DWORD};
    const BusFacts expand{.installDirType = REG_EXPAND_SZ};
    const BusFacts absent{.installDirRead = ERROR_FILE_NOT_FOUND};
    const BusFacts userAndDword{.userId = 1000, .installDirType = REG_DWORD};
    const struct {
        DWORD track;
        DWORD alertResult;
        BusFacts bus;
        const char16_t* says;  // nullptr: no reason given
        const char16_t* notSays;
    } cases[] = {
        {kAlert, 1460, fine,
         u"the module host did not answer the show request in 30 s (start-host status); the "
         u"legacy track then waits up to 45 s for the vault's reply from the same host",
         nullptr},
        {kAlert, 13, fine,
         u"no module host answered the show request (start-host status); the legacy track then "
         u"waits up to 45 s",
         nullptr},
        {kAlert, 1062, fine,
         u"no module host runs (start-host status); the legacy track then waits up to 45 s for "
         u"the vault's reply from the same host",
         u"did not answer"},
        {kAlert, 6, fine, u"the bus could not be reached (start-bus status)", u"Install Dir"},
        {kAlert, 6, expand, u"the bus could not be reached (start-bus status)", u"Install Dir"},
        {kAlert, 6, user, u"the bus could not be reached: hobrin runs as root only (uid 1000)",
         u"Install Dir"},
        {kAlert, 6, userAndDword, u"the bus could not be reached: hobrin runs as root only",
         u"Install Dir"},
        {kAlert, 6, dword,
         u"the bus could not be reached: the Keelbase \"Install Dir\" value "
         u"(HKLM\\SOFTWARE\\Quillon\\Keelbase), which must be REG_SZ and name the bus library's "
         u"folder, is REG_DWORD",
         u"root only"},
        {kAlert, 6, absent,
         u"the bus could not be reached: the Keelbase \"Install Dir\" value "
         u"(HKLM\\SOFTWARE\\Quillon\\Keelbase), which must be REG_SZ and name the bus library's "
         u"folder, is missing",
         u"root only"},
        {kAlert, 71, fine, u"the sequencer did not queue the show request (scripted failure)",
         u"vault"},
        {kAlert, 17, fine, u"the service platform could not be reached", u"vault"},
        {kAlert, 0, fine, nullptr, nullptr},
        {kAlert, 117, fine, nullptr, nullptr},
        {kLegacy, 0, fine, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alertResult);
        ETWLogging::testing::LogCapture log;
        ExceptionReporting::testing::ExceptionCapture reports;
        RunRecord record;
        std::optional<std::u16string> reason;
        int busReads = 0;
        int waitReads = 0;
        Quillon::ZEL::RunnerParts parts;
        parts.userId = [] { return DWORD(0); };
        parts.marlClient = [&] { return std::make_shared<UninitialisingClient>(record); };
        parts.track = [&] { return std::make_unique<ScriptedTrack>(record, c.track); };
        parts.alertPath = [&](auto params, auto client) {
            return std::make_unique<ScriptedAlertPath>(record, c.alertResult, params, client);
        };
        parts.legacyPath = [&] { return std::make_unique<ScriptedLegacyPath>(record, true); };
        parts.updateLastCadence = [](const std::u16string&, bool) { return DWORD(0); };
        parts.fallbackReason = [&](const std::u16string& text) { reason = text; };
        parts.busFacts = [&] {
            ++busReads;
            return c.bus;
        };
        parts.vaultWaitSeconds = [&](auto) {
            ++waitReads;
            return DWORD(45);
        };
        Quillon::ZEL::RunRequest(u"/application_id:app1", parts);
        if (c.says == nullptr) {
            EXPECT_FALSE(reason.has_value());
            EXPECT_FALSE(log.Contains(ETWLogging::LevelInformation, u"The legacy track takes"));
            continue;
        }
        ASSERT_TRUE(reason.has_value());
        const std::string text(reason->begin(), reason->end());
        EXPECT_EQ(0u, reason->find(c.says)) << text;
        if (c.notSays != nullptr) {
            EXPECT_EQ(std::u16string::npos, reason->find(c.notSays)) << text;
        }
        // The track's own error text stays beside it.
        EXPECT_NE(std::u16string::npos, reason->find(u"(scripted failure)"));
        // The machine is read only for the cause that needs it.
        EXPECT_EQ(c.alertResult == 6 ? 1 : 0, busReads);
        EXPECT_EQ(c.alertResult == 1460 || c.alertResult == 13 || c.alertResult == 1062 ? 1 : 0,
                  waitReads);
        // The same line is in the trace, at a level every session takes.
        EXPECT_TRUE(log.Contains(ETWLogging::LevelInformation,
                                 u"The legacy track takes the request: " + *reason))
            << text;
    }
}

TEST(RunnerEntryGuardTest, AnEscapingExceptionIsReportedAndFails) {
    ETWLogging::testing::LogCapture log;
    ExceptionReporting::testing::ExceptionCapture reports;
    Quillon::ZEL::RunnerParts parts;
    parts.userId = [] { return DWORD(0); };
    parts.marlClient = [] { return std::make_shared<Ostrand::testing::FakeMarlClient>(); };
    parts.track = []() -> std::unique_ptr<CGetMessageTrack> {
        throw std::runtime_error("track broke");
    };
    EXPECT_EQ(-1, Quillon::ZEL::RunRequest(u"/application_id:app1", parts));
    ASSERT_EQ(1u, reports.client->events.size());
    EXPECT_NE(std::u16string::npos, reports.client->events[0].find(u"12000008"));
    EXPECT_TRUE(log.Contains(LevelError, u"track broke"));
}

TEST(RunnerEntryMarlTest, TheClientIsReleasedBeforeTheLegacyTrack) {
    RunRecord record;
    Quillon::ZEL::RunnerParts parts;
    parts.userId = [] { return DWORD(0); };
    parts.marlClient = [&] { return std::make_shared<UninitialisingClient>(record); };
    parts.track = [&] { return std::make_unique<ScriptedTrack>(record, kLegacy); };
    parts.legacyPath = [&] {
        EXPECT_TRUE(record.marlUninitialised);
        return std::make_unique<ScriptedLegacyPath>(record, true);
    };
    EXPECT_EQ(0, Quillon::ZEL::RunRequest(u"/application_id:app1", parts));
    EXPECT_TRUE(record.legacyLine.has_value());
}

}  // namespace
