/*
 * Checks LogException, which formats a printf-style message, logs it at level 4 and sends an
 * exception event with ErrorId, Severity, Component, MethodName, AppDomainName and AdditionalInfo.
 * The fixture swaps in report factories that hand out a RecordingClient and a registry with a
 * chosen version, and restores the previous factories afterwards. The outbox fixture instead keeps
 * the default client and points in-process server lookup at the Marl service, so the event reaches
 * the machine's outbox file. The last tests cover the limit on repeated reports made inside a
 * LimitedReports scope.
 */
#include "diagnostics/exception/QnException.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <objbase.h>

#include "com/Activation.h"
#include "diagnostics/ETWLogging.h"
#include "diagnostics/exception/ReportLimit.h"
#include "diagnostics/testing/LogCapture.h"
#include "diagnostics/testing/ExceptionCapture.h"
#include "foundation/HelperFunctions.h"
#include "foundation/time/testing/FakeClock.h"
#include "support/MachineRootFixture.h"

namespace {

using ExceptionReporting::testing::FixedVersionRegistry;
using ExceptionReporting::testing::RecordingClient;

// Installs factories that hand out one recording client and a registry with a fixed version.
class LogExceptionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The lambdas capture this and read client and version when called, so a test may change
        // version after SetUp and still have it used.
        previous_ = ExceptionReporting::SetReportFactories(
            {[this] { return client; },
             [this] { return std::make_shared<FixedVersionRegistry>(version); }});
    }
    void TearDown() override { ExceptionReporting::SetReportFactories(previous_); }

    // The value of a member of the one recorded event's data.
    std::u16string Field(const std::u16string& name) const {
        // Finds the first "name":" member and returns the text up to the next quote character; it
        // also expects exactly one event.
        EXPECT_EQ(1u, client->events.size());
        if (client->events.empty()) {
            return u"<no event>";
        }
        const std::u16string& event = client->events[0];
        const std::u16string key = u"\"" + name + u"\":\"";
        const size_t at = event.find(key);
        if (at == std::u16string::npos) {
            return u"<missing>";
        }
        const size_t start = at + key.size();
        return event.substr(start, event.find(u'"', start) - start);
    }

    std::shared_ptr<RecordingClient> client = std::make_shared<RecordingClient>();
    std::u16string version = u"2.1.0";

private:
    ExceptionReporting::ReportFactories previous_;
};

TEST_F(LogExceptionTest, SendsTheSixFieldsAndLogsTheMessageAtLevel4) {
    ETWLogging::testing::LogCapture log;
    // OS Error reports the last error present when LogException is called, here 5.
    SetLastError(5);
    LogException(u"PolicyManager", u"Messaging::PolicyManager::GetCacheIntegrityParamKeys", 675,
                 u"12000008", u"Error", u"Failed to get ZEL policy. HRESULT: %0X", E_FAIL);
    EXPECT_EQ(u"12000008", Field(u"ErrorId"));
    EXPECT_EQ(u"Error", Field(u"Severity"));
    EXPECT_EQ(u"PolicyManager", Field(u"Component"));
    EXPECT_EQ(u"Messaging::PolicyManager::GetCacheIntegrityParamKeys", Field(u"MethodName"));
    // AppDomainName is "ZEL." followed by the registry's version.
    EXPECT_EQ(u"ZEL.2.1.0", Field(u"AppDomainName"));
    EXPECT_EQ(u"Failed to get ZEL policy. HRESULT: 80004005 ;Line Number 675 ;OS Error 5",
              Field(u"AdditionalInfo"));
    EXPECT_EQ(u"Exception", Field(u"EventType"));
    EXPECT_EQ(u"5b0f3c2e-8a47-4d61-9c3e-2f7a1b6d4e90", Field(u"ApplicationID"));

    const auto records = log.Records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(DWORD{4}, records[0].level);
    // The log record names QnException and LogException and holds only the formatted message,
    // without the line and OS error suffix.
    EXPECT_EQ(u"QnException", records[0].file);
    EXPECT_EQ(u"LogException", records[0].function);
    EXPECT_EQ(u"Failed to get ZEL policy. HRESULT: 80004005", records[0].text);
}

TEST_F(LogExceptionTest, ArgumentListsOfTheCallSites) {
    // Arguments fill the format as printf would, with zero, one or two %s.
    LogException(u"f", u"m", 1, u"12000008", u"Error", u"Error in ZEL policy. Missing object %s.",
                 u"policy_general_settings");
    LogException(u"f", u"m", 2, u"12000008", u"Error", u"Error. Missing attribute %s in %s", u"key",
                 u"cache_integrity_params");
    LogException(u"f", u"m", 3, u"12000008", u"Error", u"Error. ZEL Policy is found empty.");
    ASSERT_EQ(3u, client->events.size());
    EXPECT_NE(std::u16string::npos,
              client->events[0].find(u"Missing object policy_general_settings. ;Line Number 1"));
    EXPECT_NE(std::u16string::npos,
              client->events[1].find(u"Missing attribute key in cache_integrity_params ;Line"));
    EXPECT_NE(std::u16string::npos, client->events[2].find(u"found empty. ;Line Number 3"));
}

TEST_F(LogExceptionTest, LongMessagesAreCutTo2079Characters) {
    const std::u16string text(3000, u'x');
    LogException(u"f", u"m", 9, u"12000008", u"Error", u"%s", text);
    // 3000 characters are cut to 2079 before the suffix; GetLastError is read after the call, so
    // the reported value must match what the thread holds afterwards.
    EXPECT_EQ(std::u16string(2079, u'x') + u" ;Line Number 9 ;OS Error " +
                  Ambertide::text::Format(u"%d", static_cast<int>(GetLastError())),
              Field(u"AdditionalInfo"));
}

TEST_F(LogExceptionTest, FormatCharactersInTheTextStayText) {
    // Percent signs inside an argument are copied, not formatted again.
    LogException(u"f", u"m", 1, u"12000008", u"Error", u"Failed. Error %s", u"100% %s %n");
    EXPECT_EQ(0u, Field(u"AdditionalInfo").find(u"Failed. Error 100% %s %n ;Line Number 1"));
}

TEST_F(LogExceptionTest, AClientThatCannotStartSendsNothing) {
    // When the client fails to initialize, no event is sent; the message is still logged, followed
    // by a level-4 record of the failure.
    client->initializeResult = REGDB_E_CLASSNOTREG;
    ETWLogging::testing::LogCapture log;
    LogException(u"f", u"m", 1, u"12000008", u"Error", u"The message");
    EXPECT_TRUE(client->events.empty());
    const auto records = log.Records();
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ(u"The message", records[0].text);
    EXPECT_EQ(DWORD{4}, records[1].level);
    EXPECT_EQ(u"Failed to Initialize Marl.", records[1].text);
}

// Both log lines are written only when level 4 is enabled; the event does not depend on it.
TEST_F(LogExceptionTest, WithLevelFourOffNothingIsLoggedAndTheEventIsSent) {
    {
        ETWLogging::testing::LogCapture log;
        // With only critical records enabled, neither the message nor the initialization failure
        // is logged, while the first call still sends its event.
        log.SetEnabledLevel(ETWLogging::LevelCritical);
        LogException(u"f", u"m", 1, u"12000008", u"Error", u"quiet");
        EXPECT_EQ(1u, client->events.size());
        client->initializeResult = REGDB_E_CLASSNOTREG;
        LogException(u"f", u"m", 1, u"12000008", u"Error", u"quiet");
        EXPECT_TRUE(log.Records().empty());
    }
    // The level gate ends with the capture: a new one sees every level again.
    ETWLogging::testing::LogCapture later;
    EXPECT_TRUE(ETWLogging::IsLogLevelEnabled(ETWLogging::LevelNormal));
}

TEST_F(LogExceptionTest, TheEventIsSentWhenNothingIsLogged) {
    LogException(u"f", u"m", 1, u"12000008", u"Error", u"unlogged");
    EXPECT_EQ(1u, client->events.size());
}

TEST_F(LogExceptionTest, AVersionTooLongForTheBufferGivesZeroZero) {
    // A 200-digit version does not fit the buffer and falls back to 0.0.
    version = std::u16string(200, u'9');
    LogException(u"f", u"m", 1, u"12000008", u"Error", u"x");
    EXPECT_EQ(u"ZEL.0.0", Field(u"AppDomainName"));
}

TEST_F(LogExceptionTest, AFailedConversionIsReportedAsAnExceptionEvent) {
    const std::u16string loneSurrogate(1, char16_t{0xD800});
    // A lone high surrogate cannot be converted: ToUTF8 returns an empty string and reports the
    // failure through LogException, which the fixture's client records.
    EXPECT_EQ("", helper::ToUTF8(loneSurrogate));
    EXPECT_EQ(u"12000008", Field(u"ErrorId"));
    EXPECT_EQ(u"helper::ToUTF8", Field(u"MethodName"));
    EXPECT_EQ(u"HelperFunctions", Field(u"Component"));
    EXPECT_EQ(0u, Field(u"AdditionalInfo").find(u"Failed to convert received message. Error"));
}

TEST_F(LogExceptionTest, AThreadInASingleThreadedApartmentKeepsIt) {
    std::thread([] {
        ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
        LogException(u"f", u"m", 1, u"12000008", u"Error", u"from an STA");
        // S_FALSE shows the STA survived LogException; the two CoUninitialize calls balance the
        // thread's init and this one.
        EXPECT_EQ(S_FALSE, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
        CoUninitialize();
        CoUninitialize();
    }).join();
    // Checked after join, once the thread is done with the shared client.
    EXPECT_EQ(1u, client->events.size());
}

// End to end: the default client creates the Marl service object, which appends the event to
// the machine's outbox.
class LogExceptionOutboxTest : public zeltest::MachineTest {
protected:
    void SetUp() override {
        // Every class id resolves to the Marl service path, and the empty factories leave the
        // default client in use.
        previous_ = win32::SetInprocServerResolverForTests(
            [](REFCLSID) { return win32::Result<std::string>::Ok(ZEL_PATH_Marl); });
        factories_ = ExceptionReporting::SetReportFactories({});
    }
    void TearDown() override {
        // Restored in the reverse order of installation.
        ExceptionReporting::SetReportFactories(factories_);
        win32::SetInprocServerResolverForTests(previous_);
    }
    std::string Outbox() const {
        // A missing outbox file gives an empty string, which the test without the service expects.
        std::ifstream in(root() + "/marl/outbox.jsonl");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    win32::InprocServerResolver previous_;
    ExceptionReporting::ReportFactories factories_;
};

TEST_F(LogExceptionOutboxTest, TheEventLandsInTheOutboxAsOneLine) {
    ETWLogging::testing::LogCapture log;
    SetLastError(2);
    LogException(u"Utilities", u"Messaging::Utilities::convertToWide", 42, u"12000008", u"Error",
                 u"Failed to convert received message.");
    const std::string outbox = Outbox();
    // The event object must begin with ApplicationID, EventType and Timestamp, in that order.
    EXPECT_EQ(0u,
              outbox.find("{\"event\":{\"ApplicationID\":\"5b0f3c2e-8a47-4d61-9c3e-2f7a1b6d4e90\","
                          "\"EventType\":\"Exception\",\"Timestamp\":\""));
    // No version is in the registry here, so AppDomainName falls back to ZEL.0.0.
    for (const char* field :
         {"\"ErrorId\":\"12000008\"", "\"Severity\":\"Error\"", "\"Component\":\"Utilities\"",
          "\"MethodName\":\"Messaging::Utilities::convertToWide\"", "\"AppDomainName\":\"ZEL.0.0\"",
          "\"AdditionalInfo\":\"Failed to convert received message. ;Line Number 42 ;OS Error "
          "2\""}) {
        EXPECT_NE(std::string::npos, outbox.find(field)) << field;
    }
    // The only newline is the last character: one event on one line.
    EXPECT_EQ(outbox.size() - 1, outbox.find('\n'));
    EXPECT_TRUE(log.Contains(ETWLogging::LevelError, u"Failed to convert received message."));
    EXPECT_FALSE(log.Contains(ETWLogging::LevelError, u"Failed to Initialize Marl."));
}

TEST_F(LogExceptionOutboxTest, TheProductVersionComesFromTheRegistry) {
    const std::u16string version = u"2.1.0.77";
    ASSERT_EQ(ERROR_SUCCESS,
              Ostrand::QnRegAPI().RegWriteValue(HKEY_LOCAL_MACHINE, u"Software\\Quillon\\ZEL\\",
                                                u"Version", REG_SZ, version.c_str(),
                                                static_cast<ULONG>((version.size() + 1) * 2), 0));
    LogException(u"f", u"m", 1, u"12000008", u"Error", u"versioned");
    EXPECT_NE(std::string::npos, Outbox().find("\"AppDomainName\":\"ZEL.2.1.0.77\""));
}

TEST_F(LogExceptionOutboxTest, WithoutTheServiceOnlyTheLogRemains) {
    // Lookup fails for every class id, so the default client cannot start.
    win32::SetInprocServerResolverForTests(
        [](REFCLSID) { return win32::Result<std::string>::Fail(ERROR_FILE_NOT_FOUND); });
    ETWLogging::testing::LogCapture log;
    LogException(u"f", u"m", 1, u"12000008", u"Error", u"lost");
    EXPECT_EQ("", Outbox());
    EXPECT_TRUE(log.Contains(ETWLogging::LevelError, u"Failed to Initialize Marl."));
}

// Reports made for a sender the process does not trust: the same one goes out once a window,
// the next one that goes out says how many were held back, and every other report goes out.
TEST_F(LogExceptionTest, UnderALimitTheSameReportGoesOutOncePerWindow) {
    auto clock = std::make_shared<Ambertide::testing::FakeClock>();
    const auto previousClock = ExceptionReporting::SetReportLimitClock(clock);
    ETWLogging::testing::LogCapture log;
    struct Step {
        bool limited;
        int line;
        const char16_t* text;
        ULONGLONG advanceFirst;  // milliseconds
        size_t events;           // sent so far
        const char16_t* note;    // in the last event sent, when given
    } steps[] = {
        {true, 1, u"Policy unreadable", 0, 1, nullptr},
        {true, 1, u"Policy unreadable", 0, 1, nullptr},
        {true, 1, u"Policy unreadable", 59999, 1, nullptr},
        // Another text, or another line, is another report.
        {true, 1, u"Rules unreadable", 0, 2, nullptr},
        {true, 2, u"Policy unreadable", 0, 3, nullptr},
        // Outside the limit every report goes out.
        {false, 1, u"Policy unreadable", 0, 4, nullptr},
        {true, 1, u"Policy unreadable", 1, 5,
         u"Policy unreadable ;Line Number 1 ;OS Error 0 "
         u";Held back 2 time(s) since its last report"},
        {true, 1, u"Policy unreadable", 0, 5, nullptr},
    };
    int index = 0;
    for (const Step& step : steps) {
        // Time advances before each call. The third step lands at 59999 ms, still inside the
        // window, and the seventh at 60000 ms, where the report goes out again. The second and
        // third steps were held back, so the note says 2; the sixth step, made without the limit,
        // is not counted.
        clock->Advance(step.advanceFirst);
        {
            // The limit applies only while this object lives.
            const ExceptionReporting::LimitedReports limited(step.limited);
            SetLastError(0);
            LogException(u"f", u"m", step.line, u"12000008", u"Error", u"%s", step.text);
        }
        ASSERT_EQ(client->events.size(), step.events) << "step " << index;
        if (step.note != nullptr) {
            EXPECT_NE(client->events.back().find(step.note), std::u16string::npos)
                << "step " << index << ": " << helper::ToUTF8(client->events.back());
        }
        // Each one is logged, sent or not.
        size_t reported = 0;
        // Exactly one LogException record with this text per step, held back or not.
        for (const auto& record : log.Records()) {
            reported += record.function == u"LogException" && record.text == step.text ? 1 : 0;
        }
        EXPECT_EQ(reported, 1u) << "step " << index;
        // Cleared so the next step counts only its own records.
        log.Clear();
        ++index;
    }
    ExceptionReporting::SetReportLimitClock(previousClock);
}

// A sender who makes every report differ gets no more out in a window than the reports
// remembered; the next window lets new ones out again, the first saying what was held back.
TEST_F(LogExceptionTest, UnderALimitReportsThatAllDifferStillGoOutAtMostThePlacesAWindow) {
    auto clock = std::make_shared<Ambertide::testing::FakeClock>();
    const auto previousClock = ExceptionReporting::SetReportLimitClock(clock);
    const size_t places = ExceptionReporting::kRememberedReports;
    const auto report = [&](int n) {
        const ExceptionReporting::LimitedReports limited(true);
        SetLastError(0);
        LogException(u"f", u"m", 1, u"12000008", u"Error", u"Request %d unreadable", n);
    };
    // Each n gives a different text; once kRememberedReports distinct reports have gone out in the
    // window, the remaining 100 are held.
    for (int n = 0; n < int(places) + 100; ++n) {
        report(n);
    }
    EXPECT_EQ(client->events.size(), places);
    clock->Advance(60000);
    // After 60000 ms the window is over, and the first new report carries the count of the 100
    // held back.
    report(-1);
    ASSERT_EQ(client->events.size(), places + 1);
    EXPECT_NE(client->events.back().find(u";Held back 100 time(s) since its last report"),
              std::u16string::npos)
        << helper::ToUTF8(client->events.back());
    ExceptionReporting::SetReportLimitClock(previousClock);
}

}  // namespace
