/*
 * Checks how a v2 CEvent collects properties and what its Send adds before handing them to the
 * registered transport. The fixture registers a fresh RecordingTransport ahead of the defaults and
 * captures log records, so each test reads back exactly what was sent and what was warned about.
 * Setters and Add write into the event's property set, where a later value replaces an earlier one
 * and empty, null or "__"-prefixed names are refused; Send then adds the bookkeeping keys.
 * WriteRecordCreated and the module path override are exercised directly for the time-formatting
 * range and the escaping of the caller name.
 */
#include "diagnostics/analytics/Tracker.h"

#include <unistd.h>

#include <climits>
#include <regex>

#include <gtest/gtest.h>

#include "diagnostics/analytics/JSONFormatter.h"
#include "RecordingTransport.h"
#include "diagnostics/testing/LogCapture.h"
#include "foundation/HelperFunctions.h"
#include "foundation/time/testing/FakeClock.h"
#include "foundation/tokens/ModulePath.h"

namespace {

using analyticstest::RecordingTransport;
using analyticstest::ScopedTransport;
using Ostrand::Analytics::PropertySet;
using Ostrand::Analytics::v2::CEvent;

std::string Narrow(const std::u16string& text) {
    return helper::ToUTF8(text);
}

std::string ImagePath() {
    char buffer[4096];
    // readlink writes no terminating zero, so the returned length bounds the string; on failure it
    // returns -1 and the path is empty, and a longer path is cut to the buffer's size.
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
}

class TrackerTest : public ::testing::Test {
protected:
    // Declared before scoped so it exists when scoped registers it; each test gets a fresh
    // transport, so its event list starts empty.
    std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
    ScopedTransport scoped{transport};
    ETWLogging::testing::LogCapture log;

    // Sends the event and returns the one set the transport recorded, or an empty set when nothing
    // arrived, so a failed count check does not also index an empty vector.
    PropertySet SendOne(CEvent& event) {
        event.Send();
        const auto events = transport->Events();
        EXPECT_EQ(events.size(), 1u);
        return events.empty() ? PropertySet() : events.back();
    }
};

TEST_F(TrackerTest, EventStartsWithItsNameAsUniqueIdentifier) {
    CEvent event(u"my_event");
    // A new event holds only UniqueIdentifier, set to the name given.
    EXPECT_EQ(event.Properties(), (PropertySet{{u"UniqueIdentifier", u"my_event"}}));
}

TEST_F(TrackerTest, SettersWriteTheirProperties) {
    CEvent event(u"e");
    event.SetCategory(std::u16string(u"cat"));
    event.SetAction(u"act");
    event.SetLabel(std::u16string(u"lab"));
    // The number is stored as decimal text, sign included.
    event.SetValue(-5);
    // The AddHit calls return the event, so they chain.
    event.AddHitLabel1(u"1").AddHitLabel2(u"2").AddHitLabel3(u"3").AddHitLabel4(u"4");
    event.AddHitLabel5(u"5").AddHitGUID(u"g");
    EXPECT_EQ(event.Properties(), (PropertySet{{u"UniqueIdentifier", u"e"},
                                               {u"Event.Category", u"cat"},
                                               {u"Event.Action", u"act"},
                                               {u"Event.Label", u"lab"},
                                               {u"Event.Value", u"-5"},
                                               {u"Hit.Label.1", u"1"},
                                               {u"Hit.Label.2", u"2"},
                                               {u"Hit.Label.3", u"3"},
                                               {u"Hit.Label.4", u"4"},
                                               {u"Hit.Label.5", u"5"},
                                               {u"Hit.GUID", u"g"}}));
}

TEST_F(TrackerTest, LaterValueReplacesEarlierAndEmptyNameIsIgnored) {
    CEvent event(u"e");
    // The second Add for k replaces the first value.
    event.Add(u"k", u"1").Add(u"k", u"2");
    event.SetProperty(u"", u"dropped");
    event.Add(u"", u"dropped too");
    EXPECT_EQ(event.Properties(), (PropertySet{{u"UniqueIdentifier", u"e"}, {u"k", u"2"}}));
}

TEST_F(TrackerTest, PrivateDimensionIsRefusedWithAWarning) {
    CEvent event(u"e");
    // Each refused "__" name leaves the property set unchanged and writes one level-2 record
    // naming CFluentTracker::Add and quoting the name and value.
    event.Add(u"__record.created", u"forged");
    event.Add(std::u16string(u"__x"), std::u16string(u"y"));
    EXPECT_EQ(event.Properties().count(u"__record.created"), 0u);
    EXPECT_EQ(event.Properties().count(u"__x"), 0u);
    const auto records = log.Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, 2u);
    EXPECT_EQ(records[0].text,
              u"Illegal request to add private dimension ('__record.created ='forged') - Ignored");
    EXPECT_EQ(records[0].function,
              u"Ostrand::Analytics::internal::CFluentTracker<class Ostrand::Analytics::v2::CEvent,"
              u"class Ostrand::Analytics::internal::CTracker>::Add");
    EXPECT_EQ(records[0].line, 224);

    // The tracker's own Send still writes the name.
    const PropertySet sent = SendOne(event);
    // Exactly one of __record.created and __record.created.raw is present, and it holds the send
    // time rather than the refused value.
    EXPECT_EQ(sent.count(u"__record.created") + sent.count(u"__record.created.raw"), 1u);
    EXPECT_NE(sent.at(u"__record.created"), u"forged");
}

TEST_F(TrackerTest, NullNameIsLoggedAndNullValueCountsAsEmpty) {
    CEvent event(u"e");
    event.Add(nullptr, u"v");
    // A null value is stored as an empty string, while the null name is dropped and logged at
    // level 2.
    event.Add(u"k", nullptr);
    EXPECT_EQ(event.Properties(), (PropertySet{{u"UniqueIdentifier", u"e"}, {u"k", u""}}));
    ASSERT_TRUE(log.Contains(2, u"Adding dimension with a [null] name - ignored."));
    EXPECT_EQ(log.Records()[0].line, 131);
}

TEST_F(TrackerTest, SendAddsTheBookkeepingProperties) {
    CEvent event(u"e");
    event.Add(u"k", u"v");
    const PropertySet sent = SendOne(event);
    EXPECT_EQ(sent.at(u"UniqueIdentifier"), u"e");
    EXPECT_EQ(sent.at(u"k"), u"v");
    EXPECT_EQ(sent.at(u"__track.api.version"), u"1.2.0");
    EXPECT_EQ(sent.at(u"Tracker.Type"), u"event");
    EXPECT_TRUE(std::regex_match(Narrow(sent.at(u"__record.created")),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ)")));
    EXPECT_EQ(sent.count(u"__record.created.raw"), 0u);
    EXPECT_TRUE(
        std::regex_match(Narrow(sent.at(u"__record.created.seconds")), std::regex(R"(\d+)")));
    EXPECT_EQ(Narrow(sent.at(u"__caller.name")), ImagePath());
    EXPECT_EQ(sent.at(u"__transport.name"), u"Recording v7");
    // The eight keys are UniqueIdentifier, k, __track.api.version, Tracker.Type, __record.created,
    // __record.created.seconds, __caller.name and __transport.name; any further key written by
    // Send fails this count.
    EXPECT_EQ(sent.size(), 8u);
}

// The creation time and the seconds since start come from the event's clock.
TEST_F(TrackerTest, SendReadsItsTimesFromTheEventsClock) {
    // A start value of 3723 * 1000 + 999 yields "3723", so the seconds since start drop the
    // remaining 999 instead of rounding up.
    auto clock = std::make_shared<Ambertide::testing::FakeClock>(3723 * 1000 + 999);
    clock->SetUnixSeconds(1700000000);
    CEvent event(u"e", clock);
    const PropertySet sent = SendOne(event);
    EXPECT_EQ(sent.at(u"__record.created"), u"2023-11-14 22:13:20Z");
    EXPECT_EQ(sent.at(u"__record.created.seconds"), u"3723");
}

TEST(RecordCreatedTest, FormatsUtcOrFallsBackToRawSeconds) {
    struct Case {
        int64_t seconds;
        const char16_t* created;  // nullptr: raw seconds expected
    };
    // Every second from the start of year 0001 to the end of year 9999 is formatted as UTC,
    // including negative counts and a leap day; one second beyond either end, and both int64
    // extremes, give only __record.created.raw holding the decimal seconds.
    const Case cases[] = {
        {0, u"1970-01-01 00:00:00Z"},
        {1563776100, u"2019-07-22 06:15:00Z"},
        {-1, u"1969-12-31 23:59:59Z"},
        {951825600, u"2000-02-29 12:00:00Z"},
        {-62135596800, u"0001-01-01 00:00:00Z"},
        {253402300799, u"9999-12-31 23:59:59Z"},
        {-62135596801, nullptr},
        {253402300800, nullptr},
        {INT64_MAX, nullptr},
        {INT64_MIN, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        PropertySet properties;
        Ostrand::Analytics::internal::WriteRecordCreated(c.seconds, properties);
        // Each call writes exactly one key, either the formatted time or the raw fallback.
        ASSERT_EQ(properties.size(), 1u);
        if (c.created != nullptr) {
            EXPECT_EQ(properties[u"__record.created"], c.created);
        } else {
            EXPECT_EQ(Narrow(properties[u"__record.created.raw"]), std::to_string(c.seconds));
        }
    }
}

// The image path C:\A\b.exe in place of this process's, for one test.
class WindowsImagePath {
public:
    // The override points at parts_, so this object must outlive every Send that reads the caller
    // name; the destructor passes nullptr to return to the real image path.
    WindowsImagePath() {
        Ambertide::internal::SplitModulePath(u"C:\\A\\b.exe", parts_);
        Ambertide::internal::SetModulePathPartsForTests(&parts_);
    }
    ~WindowsImagePath() { Ambertide::internal::SetModulePathPartsForTests(nullptr); }

private:
    Ambertide::internal::ModulePathParts parts_;
};

TEST_F(TrackerTest, CallerNameDoublesBackslashesWhichTheJsonDoublesAgain) {
    WindowsImagePath image;
    CEvent event(u"e");
    const PropertySet sent = SendOne(event);
    // Each backslash of C:\A\b.exe is doubled in the property, and the JSON formatter escapes each
    // of those again, so one backslash in the path becomes four in the output.
    EXPECT_EQ(sent.at(u"__caller.name"), u"C:\\\\A\\\\b.exe");
    std::u16string json;
    ASSERT_TRUE(Ostrand::Analytics::CJSONFormatter().Format(
        {{u"__caller.name", sent.at(u"__caller.name")}}, json));
    EXPECT_EQ(json, u"{\"__caller.name\":\"C:\\\\\\\\A\\\\\\\\b.exe\"}");
}

}  // namespace
