/*
 * Checks each AnalyticsWrapper event method by routing its output to a recording transport. A
 * parameterised test makes one call per case, removes the bookkeeping properties every event
 * carries, and compares what is left with the case's exact property set, so a property that is
 * missing, extra or different fails. A threaded test sends from four threads through one wrapper
 * and counts how many events arrive. In both tests a ScopedTransport installs the recorder before
 * the wrapper is created.
 */
#include "diagnostics/analytics/AnalyticsWrapper.h"

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "RecordingTransport.h"
#include "foundation/HelperFunctions.h"

namespace {

using analyticstest::RecordingTransport;
using analyticstest::ScopedTransport;
using Ostrand::Analytics::PropertySet;

// The properties every sent event carries besides its own.
const char16_t* const kBookkeeping[] = {u"__track.api.version", u"Tracker.Type",
                                        u"__record.created",    u"__record.created.seconds",
                                        u"__caller.name",       u"__transport.name"};

// The event's own properties; fails when a bookkeeping property is missing.
PropertySet OwnProperties(PropertySet sent) {
    // erase returns the number removed, so 1 means the property was there; each missing name fails
    // on its own, and the rest is still returned.
    for (const char16_t* name : kBookkeeping) {
        EXPECT_EQ(sent.erase(name), 1u) << helper::ToUTF8(name);
    }
    // The event is taken by value, so the recorded event itself is left untouched.
    return sent;
}

// name becomes the test name suffix, so it must be unique and made of letters, digits or
// underscores.
struct Case {
    const char* name;
    std::function<void(AnalyticsWrapper&)> call;
    PropertySet expected;
};

class AnalyticsWrapperTest : public ::testing::TestWithParam<Case> {
protected:
    // Members are initialised in declaration order: the transport, then its scoped installation,
    // then the wrapper, so the recorder is in place for the wrapper's whole life.
    std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
    ScopedTransport scoped{transport};
    std::shared_ptr<AnalyticsWrapper> wrapper = std::make_shared<AnalyticsWrapper>();
};

TEST_P(AnalyticsWrapperTest, SendsExactlyTheEventsProperties) {
    GetParam().call(*wrapper);
    const auto events = transport->Events();
    ASSERT_EQ(events.size(), 1u);
    // Whole-set equality: any property missing, extra or with a different value fails.
    EXPECT_EQ(OwnProperties(events[0]), GetParam().expected);
}

// Fixed values come from the wrapper itself: LogMessageRetrieved always sets label "2001" and
// result "success", empty arguments are sent as empty properties rather than dropped, and the size
// "1 024" is passed through as given.
const Case kCases[] = {
    {"MessageRetrieved",
     [](AnalyticsWrapper& w) { w.LogMessageRetrieved(u"g", u"s", u"1", u"2", u"3", u"4", u"5"); },
     {{u"UniqueIdentifier", u"zel_message_retrieved"},
      {u"Event.Category", u"Messaging"},
      {u"Sub.Category", u"Messaging"},
      {u"Event.Action", u"Message Retrieved"},
      {u"Event.Label", u"2001"},
      {u"Hit.Result", u"success"},
      {u"Hit.GUID", u"g"},
      {u"Hit.Session.Id", u"s"},
      {u"Hit.Label.1", u"1"},
      {u"Hit.Label.2", u"2"},
      {u"Hit.Label.3", u"3"},
      {u"Hit.Label.4", u"4"},
      {u"Hit.Label.5", u"5"}}},
    {"MessageRetrievedWithEmptyValues",
     [](AnalyticsWrapper& w) { w.LogMessageRetrieved(u"", u"", u"", u"", u"", u"", u""); },
     {{u"UniqueIdentifier", u"zel_message_retrieved"},
      {u"Event.Category", u"Messaging"},
      {u"Sub.Category", u"Messaging"},
      {u"Event.Action", u"Message Retrieved"},
      {u"Event.Label", u"2001"},
      {u"Hit.Result", u"success"},
      {u"Hit.GUID", u""},
      {u"Hit.Session.Id", u""},
      {u"Hit.Label.1", u""},
      {u"Hit.Label.2", u""},
      {u"Hit.Label.3", u""},
      {u"Hit.Label.4", u""},
      {u"Hit.Label.5", u""}}},
    {"GetAttributeFromPolicyFailed",
     [](AnalyticsWrapper& w) { w.LogGetAttributeFromPolicyFailed(u"lab", u"l1", u"res"); },
     {{u"UniqueIdentifier", u"ZEL.Messaging.GetAttributeFromPolicyFailed"},
      {u"Event.Category", u"Messaging"},
      {u"Sub.Category", u"Messaging"},
      {u"Event.Action", u"Get Attribute From Policy Failed"},
      {u"Event.Label", u"lab"},
      {u"Hit.Label.1", u"l1"},
      {u"Hit.Result", u"res"}}},
    {"MarlFailed",
     [](AnalyticsWrapper& w) { w.LogMarlFailed(u"lab", u"l1", u"res"); },
     {{u"UniqueIdentifier", u"ZEL.Messaging.MarlFailed"},
      {u"Event.Category", u"Messaging"},
      {u"Sub.Category", u"Messaging"},
      {u"Event.Action", u"Marl Call Failed"},
      {u"Event.Label", u"lab"},
      {u"Hit.Label.1", u"l1"},
      {u"Hit.Result", u"res"}}},
    {"MessagePublishFailed",
     [](AnalyticsWrapper& w) { w.LogMessagePublishFailed(u"lab", u"g", u"s", u"res"); },
     {{u"UniqueIdentifier", u"zel_message_publish_failed"},
      {u"Event.Category", u"Messaging"},
      {u"Sub.Category", u"Messaging"},
      {u"Event.Action", u"Publishing a message failed"},
      {u"Event.Label", u"lab"},
      {u"Hit.GUID", u"g"},
      {u"Hit.Session.Id", u"s"},
      {u"Hit.Result", u"res"}}},
    {"MessageContentEmpty",
     [](AnalyticsWrapper& w) { w.LogMessageContentEmpty(u"X"); },
     {{u"UniqueIdentifier", u"zel_message_content_empty"},
      {u"Event.Category", u"Messaging"},
      {u"Sub.Category", u"Messaging"},
      {u"Event.Action", u"The message received from server is empty"},
      {u"Event.Label", u"X"},
      {u"Hit.Result", u"fail"}}},
    {"VessoryContentProvided",
     [](AnalyticsWrapper& w) {
         // Arguments map to source, GUID, session and labels 1 to 6; this event has no result
         // property.
         w.LogVessoryContentProvided(u"src", u"g", u"s", u"1", u"2", u"3", u"4", u"5", u"6");
     },
     {{u"UniqueIdentifier", u"zel_vessory_content_provided"},
      {u"Event.Category", u"Messaging"},
      {u"Event.Action", u"Provided"},
      {u"Sub.Category", u"Vessory"},
      {u"Hit.GUID", u"g"},
      {u"Hit.Session.Id", u"s"},
      {u"Event.Label", u"Content provided"},
      {u"Feature", u"Vault"},
      {u"Hit.Source", u"src"},
      {u"Hit.Label.1", u"1"},
      {u"Hit.Label.2", u"2"},
      {u"Hit.Label.3", u"3"},
      {u"Hit.Label.4", u"4"},
      {u"Hit.Label.5", u"5"},
      {u"Hit.Label.6", u"6"}}},
    {"VessoryContentNotProvided",
     [](AnalyticsWrapper& w) {
         // There is no session argument here; the last argument becomes Hit.Result.
         w.LogVessoryContentNotProvided(u"src", u"g", u"1", u"2", u"3", u"4", u"5", u"6", u"res");
     },
     {{u"UniqueIdentifier", u"zel_vessory_content_not_provided"},
      {u"Event.Category", u"Messaging"},
      {u"Event.Action", u"Not Provided"},
      {u"Sub.Category", u"Vessory"},
      {u"Hit.GUID", u"g"},
      {u"Event.Label", u"Content not provided"},
      {u"Feature", u"Vault"},
      {u"Hit.Source", u"src"},
      {u"Hit.Result", u"res"},
      {u"Hit.Label.1", u"1"},
      {u"Hit.Label.2", u"2"},
      {u"Hit.Label.3", u"3"},
      {u"Hit.Label.4", u"4"},
      {u"Hit.Label.5", u"5"},
      {u"Hit.Label.6", u"6"}}},
    {"VessoryUpdated",
     [](AnalyticsWrapper& w) { w.LogVessoryUpdated(u"l1", u"12.5", u"1 024"); },
     {{u"UniqueIdentifier", u"zel_vessory_updated"},
      {u"Event.Category", u"Messaging"},
      {u"Event.Action", u"Update"},
      {u"Sub.Category", u"Vessory"},
      {u"Event.Label", u"Message vault updated"},
      {u"Feature", u"Updater"},
      {u"Trigger", u"Scheduler"},
      {u"Hit.Label.1", u"l1"},
      {u"Duration.Seconds", u"12.5"},
      {u"Size.InBytes", u"1 024"}}},
};

INSTANTIATE_TEST_SUITE_P(Events, AnalyticsWrapperTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

TEST(AnalyticsWrapperThreadsTest, EveryThreadsEventArrives) {
    auto transport = std::make_shared<RecordingTransport>();
    ScopedTransport scoped(transport);
    auto wrapper = std::make_shared<AnalyticsWrapper>();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The shared pointer is copied into each thread, keeping the wrapper alive; t is captured
        // by value because the loop changes it.
        threads.emplace_back([wrapper, t] {
            for (int i = 0; i < 25; ++i) {
                wrapper->LogMarlFailed(u"t" + helper::ToWString(std::to_string(t)), u"", u"");
            }
        });
    }
    // Every thread is joined before counting: 4 threads × 25 events each must make 100.
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(transport->Events().size(), 100u);
}

}  // namespace
