// The publisher module on a scripted bus: one publication of the detection pass under the
// module's own name, then the unload request, whatever the publish answered.
#include "modules/envstate/module/MoodwellPublisherImpl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diagnostics/testing/LogCapture.h"
#include "framework/bus/MessageBusClient.h"
#include "framework/bus/MessageBusShimImpl.h"
#include "framework/module/ModuleManagerShim.h"
#include "framework/testing/FakeMessageBus.h"

namespace {

using Ostrand::testing::FakeMessageBus;

// Takes the module manager's unload calls: the context pointer is the recorder itself, and each
// requested module name is kept in order. Every request is answered 0.
struct UnloadRecorder {
    static DWORD Callback(void* context, LPCWSTR name, ULONGLONG) {
        static_cast<UnloadRecorder*>(context)->asked.push_back(name);
        return 0;
    }
    std::vector<std::u16string> asked;
};

// Replaces the detection pass. CanRun returns whatever document the test set and counts its calls,
// so a test can check that start runs exactly one pass.
class FixedState : public Messaging::CUserEnvironmentState {
public:
    std::u16string document = u"{\"LockScreen\":\"True\"}";
    int passes = 0;
    std::u16string CanRun() override {
        ++passes;
        return document;
    }
};

class MoodwellPublisherTest : public ::testing::Test {
protected:
    // Connects a module to the fixture's state, to a bus client over the fake bus's handle and
    // function table, and to a shim whose unload calls reach `unloads`. The name given to
    // baseInitialize becomes both the sender of the publication and the module named for
    // unloading.
    std::unique_ptr<Messaging::CMoodwellPublisherImpl> Module(const std::u16string& name) {
        auto module = std::make_unique<Messaging::CMoodwellPublisherImpl>(&state);
        auto client = std::make_shared<Ostrand::MessageBusClient>(
            std::make_shared<Ostrand::MessageBusShimImpl>(bus.handle(), bus.functions()));
        auto shim = std::make_shared<Ostrand::internal::ModuleManagerShim>(
            &unloads, &UnloadRecorder::Callback);
        EXPECT_EQ(module->baseInitialize(name, u"", {}, shim, client), 0u);
        EXPECT_EQ(module->initialize(), 0u);
        return module;
    }

    ETWLogging::testing::LogCapture log;
    FakeMessageBus bus;
    FixedState state;
    UnloadRecorder unloads;
};

TEST_F(MoodwellPublisherTest, PublishesThePassOnceUnderItsNameThenAsksToBeUnloaded) {
    auto module = Module(u"MoodwellPublisher");
    EXPECT_EQ(module->start(), 0u);
    EXPECT_EQ(state.passes, 1);
    const auto published = bus.callsTo(FakeMessageBus::Publish);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].name, u"LoggedInUserEnvironmentCheck.Done");
    EXPECT_EQ(published[0].sender, u"MoodwellPublisher");
    // The payload is the pass's document, passed on unchanged.
    EXPECT_EQ(published[0].payload, state.document);
    EXPECT_TRUE(bus.callsTo(FakeMessageBus::PublishAsActiveSession).empty());
    EXPECT_TRUE(bus.callsTo(FakeMessageBus::Subscribe).empty());
    EXPECT_EQ(unloads.asked, std::vector<std::u16string>{u"MoodwellPublisher"});
    // The normal steps are logged at level 1; the failed publish in the next test is logged at
    // level 4.
    EXPECT_TRUE(log.Contains(1, u"MoodwellPublisherImpl initialize"));
    EXPECT_TRUE(log.Contains(1, u"CanRun return value = {\"LockScreen\":\"True\"}"));
    EXPECT_TRUE(log.Contains(1, u"Published the Event result = 0"));
    EXPECT_TRUE(log.Contains(1, u"unload() called"));
}

TEST_F(MoodwellPublisherTest, AFailedPublishStillUnloadsAndStartSucceeds) {
    auto module = Module(u"Renamed");
    // The next publish answers with this failing status, yet start must still return 0 and ask for
    // the unload.
    bus.queuePublishStatus(0x80000002);
    EXPECT_EQ(module->start(), 0u);
    EXPECT_EQ(bus.callsTo(FakeMessageBus::Publish).size(), 1u);
    EXPECT_EQ(bus.callsTo(FakeMessageBus::Publish)[0].sender, u"Renamed");
    EXPECT_EQ(unloads.asked, std::vector<std::u16string>{u"Renamed"});
    EXPECT_TRUE(log.Contains(4, u"publish failed with error: "));
}

TEST_F(MoodwellPublisherTest, AnEmptyPassPublishesNothingButStillUnloads) {
    auto module = Module(u"MoodwellPublisher");
    // Cleared after initialisation but before start, so the single pass that start runs returns an
    // empty document.
    state.document.clear();
    EXPECT_EQ(module->start(), 0u);
    EXPECT_TRUE(bus.callsTo(FakeMessageBus::Publish).empty());
    EXPECT_EQ(unloads.asked.size(), 1u);
}

}  // namespace
