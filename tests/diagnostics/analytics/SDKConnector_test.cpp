/*
 * Checks how CSDKConnector picks a transport from the registry, passes sends to it and releases
 * it. Transports added through ScopedTransport are tried before the defaults, and an unavailable
 * one is disconnected and skipped; with no added transport, the null transport takes the events.
 * Send works only between Connect and Disconnect, and it writes "<name> v<version>" of the chosen
 * transport into the caller's property set as __transport.name.
 */
#include "diagnostics/analytics/SDKConnector.h"

#include <gtest/gtest.h>

#include "RecordingTransport.h"
#include "diagnostics/analytics/Tracker.h"

namespace {

using analyticstest::RecordingTransport;
using analyticstest::ScopedTransport;
using Ostrand::Analytics::CNullTransport;
using Ostrand::Analytics::CSDKConnector;
using Ostrand::Analytics::PropertySet;

TEST(SDKConnectorTest, AddedTransportIsChosenFirstAndUnavailableOnesAreDisconnected) {
    // Away is added first and reports itself unavailable, so Connect disconnects it once and moves
    // on to Here.
    auto away = std::make_shared<RecordingTransport>(false, u"Away");
    auto here = std::make_shared<RecordingTransport>(true, u"Here", 3);
    ScopedTransport first(away);
    ScopedTransport second(here);

    CSDKConnector connector;
    ASSERT_TRUE(connector.Connect());
    EXPECT_EQ(away->Disconnects(), 1);
    PropertySet properties = {{u"k", u"v"}};
    EXPECT_TRUE(connector.Send(properties));
    connector.Disconnect();
    // Disconnect on the connector reaches the transport it chose; Away's count stays at the single
    // disconnect from Connect.
    EXPECT_EQ(here->Disconnects(), 1);

    ASSERT_EQ(here->Events().size(), 1u);
    EXPECT_EQ(here->Events()[0].at(u"__transport.name"), u"Here v3");
    EXPECT_TRUE(away->Events().empty());
}

TEST(SDKConnectorTest, WithoutAReachableServerTheNullTransportTakesTheEvent) {
    CSDKConnector connector;
    const auto transport = connector.GetTransport();
    // GetTransport already returns a transport before Connect; with nothing added it is the null
    // one, named NULL-Pattern with version 1.
    ASSERT_NE(transport, nullptr);
    EXPECT_EQ(transport->GetName(), u"NULL-Pattern");
    EXPECT_EQ(transport->GetVersion(), 1u);

    ASSERT_TRUE(connector.Connect());
    PropertySet properties = {{u"k", u"v"}};
    EXPECT_TRUE(connector.Send(properties));
    // Send wrote the transport name into the caller's own set.
    EXPECT_EQ(properties.at(u"__transport.name"), u"NULL-Pattern v1");
}

TEST(SDKConnectorTest, SendWithoutConnectFails) {
    auto here = std::make_shared<RecordingTransport>();
    ScopedTransport scoped(here);
    CSDKConnector connector;
    PropertySet properties = {{u"k", u"v"}};
    EXPECT_FALSE(connector.Send(properties));
    ASSERT_TRUE(connector.Connect());
    connector.Disconnect();
    // After Disconnect the connector refuses to send again, and nothing has reached the transport.
    EXPECT_FALSE(connector.Send(properties));
    EXPECT_TRUE(here->Events().empty());
}

TEST(SDKConnectorTest, NullTransportTakesEverything) {
    CNullTransport transport;
    EXPECT_TRUE(transport.IsAvailable());
    EXPECT_TRUE(transport.Send({}));
    transport.Disconnect();
    EXPECT_TRUE(transport.IsAvailable());
}

}  // namespace
