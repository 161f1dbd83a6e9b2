// What requests make the vault module report: a failure that a stranger's requests run into goes
// out once a while, not once per request, while every failure of a trusted sender's goes out.
#include "ModuleFixture.h"
#include "diagnostics/exception/ReportLimit.h"
#include "foundation/time/testing/FakeClock.h"

namespace {

using vaultmoduletest::FakeMessageBus;

class VaultModuleReportsTest : public vaultmoduletest::ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        previousClock_ = ExceptionReporting::SetReportLimitClock(clock);
    }
    void TearDown() override { ExceptionReporting::SetReportLimitClock(previousClock_); }

    std::shared_ptr<Ambertide::testing::FakeClock> clock =
        std::make_shared<Ambertide::testing::FakeClock>();

private:
    std::shared_ptr<Ambertide::Clock> previousClock_;
};

TEST_F(VaultModuleReportsTest, AStrangersRepeatedFailureIsReportedOncePerWindow) {
    FakeMessageBus bus;
    auto module = Module(bus);
    ASSERT_EQ(module->initialize(), 0u);
    const Ostrand::MessageHeader unstamped = Ostrand::makeMessageHeaderTemplate();
    struct Case {
        const char* sender;
        const Ostrand::MessageHeader* header;
        size_t events;  // after three empty content requests
    } cases[] = {{"stranger", &stranger, 1}, {"unstamped", &unstamped, 1}, {"root", &root, 3}};
    for (const Case& c : cases) {
        reports.client->events.clear();
        clock->Advance(60000);  // a new window
        for (int i = 0; i < 3; ++i) {
            bus.deliver(u"zel.message.get.content", u"viewer", u"", c.header);
        }
        // Every request is still answered.
        EXPECT_EQ(Replies(bus).size(), size_t(3 * (&c - cases + 1))) << c.sender;
        EXPECT_EQ(reports.client->events.size(), c.events) << c.sender;
        for (const auto& event : reports.client->events) {
            EXPECT_NE(event.find(u"onGetContent - Empty message payload"), std::u16string::npos)
                << c.sender;
        }
    }
}

}  // namespace
