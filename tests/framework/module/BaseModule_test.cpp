// The module base: defaults, base initialisation, the IOC registration of the bus, direct
// messages, unloading through the manager shim, and bus calls before initialisation.
#include "framework/module/BaseModule.h"

#include <gtest/gtest.h>

#include "TestModules.h"
#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/LogCapture.h"
#include "foundation/HelperFunctions.h"
#include "framework/bus/MessageBusClient.h"
#include "framework/bus/MessageBusShimImpl.h"
#include "framework/testing/FakeMessageBus.h"

namespace moduletest {
namespace {

using Ostrand::MessageBus;

// ManagerCallbackRecorder keeps its results in static members such as calls, context and name, so
// SetUp resets it before each test.
class BaseModuleTest : public ::testing::Test {
protected:
    void SetUp() override { ManagerCallbackRecorder::Reset(); }

    // Each call makes a new shim whose context is &context_ and whose callback is the recorder.
    // This lets the unload test compare the recorded context pointer with &context_.
    std::shared_ptr<Ostrand::internal::ModuleManagerShim> Shim() {
        return std::make_shared<Ostrand::internal::ModuleManagerShim>(
            &context_, &ManagerCallbackRecorder::Callback);
    }
    // The client talks to the fake bus through MessageBusShimImpl, so every bus call a module
    // makes is recorded by bus_ and can be counted with callsTo.
    std::shared_ptr<Ostrand::MessageBusClient> Client() {
        return std::make_shared<Ostrand::MessageBusClient>(
            std::make_shared<Ostrand::MessageBusShimImpl>(bus_.handle(), bus_.functions()));
    }

    ETWLogging::testing::LogCapture log_;
    Ostrand::testing::FakeMessageBus bus_;
    int context_ = 0;
    const Ostrand::ModuleSettings settings_ = {{u"a", u"1"}, {u"b", u"2"}};
};

// The default constructor still provides an IOC container. The constructor taking a container
// keeps that exact pointer.
TEST_F(BaseModuleTest, AModuleThatOverridesNothingSucceedsAtEveryStep) {
    PlainModule module;
    EXPECT_EQ(module.initialize(), 0u);
    EXPECT_EQ(module.start(), 0u);
    EXPECT_EQ(module.stop(), 0u);
    EXPECT_EQ(module.uninitialize(), 0u);
    EXPECT_NE(module.getIocContainer(), nullptr);
    auto container = std::make_shared<Ambertide::IOCContainer>();
    Ostrand::BaseModule withContainer(container);
    EXPECT_EQ(withContainer.getIocContainer(), container);
}

// Names and settings are copied before the shim is checked, so they survive the 0x80000008
// failure. Neither the shim nor the bus is stored.
TEST_F(BaseModuleTest, AnEmptyShimIsRefusedAfterTheNamesAndSettingsAreCopied) {
    PlainModule module;
    EXPECT_EQ(module.baseInitialize(u"Mod", u"Second", settings_, nullptr, Client()), 0x80000008u);
    EXPECT_EQ(module.getName(), u"Mod");
    EXPECT_EQ(module.getSecondName(), u"Second");
    EXPECT_EQ(module.getSettings(), settings_);
    EXPECT_EQ(module.getManagerShim(), nullptr);
    EXPECT_EQ(module.getMessageBus(), nullptr);
    EXPECT_TRUE(log_.Contains(ETWLogging::LevelError,
                              u"Invalid module manager object passed to base initialize."));
}

// The shim is stored before the bus is checked. On failure, no bus is registered in the IOC
// container.
TEST_F(BaseModuleTest, AnEmptyBusIsRefusedWithTheShimKept) {
    PlainModule module;
    auto shim = Shim();
    EXPECT_EQ(module.baseInitialize(u"Mod", u"", settings_, shim, nullptr), 0x80000008u);
    EXPECT_EQ(module.getManagerShim(), shim);
    EXPECT_EQ(module.getMessageBus(), nullptr);
    EXPECT_FALSE(module.getIocContainer()->isRegistered<MessageBus>(u"Unnamed registration"));
    EXPECT_TRUE(log_.Contains(ETWLogging::LevelError,
                              u"Invalid message bus object passed to base initialize."));
}

// The bus is registered under the name "Unnamed registration". create() on its factory returns the
// very client given to baseInitialize, and subscribe reaches the fake bus exactly once.
TEST_F(BaseModuleTest, TheBusIsRegisteredUnnamedAndUsedForBusCalls) {
    PlainModule module;
    auto client = Client();
    ASSERT_EQ(module.baseInitialize(u"Mod", u"", settings_, Shim(), client), 0u);
    auto factory = module.getIocContainer()->find<MessageBus>(u"Unnamed registration");
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(factory->getName(), u"Unnamed registration");
    EXPECT_EQ(factory->getType(), typeid(MessageBus));
    EXPECT_EQ(std::static_pointer_cast<MessageBus>(factory->create()), client);

    EXPECT_EQ(module.subscribe(u"some.name", [](const auto&) { return 0u; }), 0u);
    EXPECT_EQ(bus_.callsTo(Ostrand::testing::FakeMessageBus::Subscribe).size(), 1u);
}

// Passing references to the module's own name, second name and settings must leave the same values
// in place after the second call.
TEST_F(BaseModuleTest, BaseInitializeMayBeGivenItsOwnFields) {
    PlainModule module;
    ASSERT_EQ(module.baseInitialize(u"Mod", u"Second", settings_, Shim(), Client()), 0u);
    EXPECT_EQ(module.baseInitialize(module.getName(), module.getSecondName(), module.getSettings(),
                                    Shim(), Client()),
              0u);
    EXPECT_EQ(module.getName(), u"Mod");
    EXPECT_EQ(module.getSettings(), settings_);
}

// Before baseInitialize there is no bus, so publish and unsubscribe return 0x800000FF.
TEST_F(BaseModuleTest, BusCallsBeforeInitialisationFailWithoutABus) {
    PlainModule module;
    EXPECT_EQ(module.publish(Ostrand::Message::create(u"n", u"s", u"p")), 0x800000FFu);
    EXPECT_EQ(module.unsubscribe(u"alias"), 0x800000FFu);
}

// unload calls the manager callback once with the context, the module name and a reserved value of
// 0, then returns the callback's status. Each iteration clears the shared log. A nonzero status is
// logged in decimal, so 0x80000002 appears as "2147483650".
TEST_F(BaseModuleTest, UnloadPassesTheCallbacksStatusThrough) {
    for (DWORD answer : {0u, 0x80000002u, 0x8000000Au}) {
        SCOPED_TRACE(answer);
        ManagerCallbackRecorder::Reset(answer);
        log_.Clear();
        PlainModule module;
        ASSERT_EQ(module.baseInitialize(u"Mod", u"", {}, Shim(), Client()), 0u);
        EXPECT_EQ(module.unload(), answer);
        EXPECT_EQ(ManagerCallbackRecorder::calls, 1);
        EXPECT_EQ(ManagerCallbackRecorder::context, &context_);
        EXPECT_EQ(ManagerCallbackRecorder::name, u"Mod");
        EXPECT_EQ(ManagerCallbackRecorder::reserved, 0u);
        const std::u16string failure = u"Failed to unload module. Error code: " +
                                       helper::ToWString(std::to_string(answer)) + u".";
        EXPECT_EQ(log_.Contains(ETWLogging::LevelError, failure), answer != 0);
    }
}

// Without a shim, unload returns 0x80000008 and logs an error; it does not return 0.
TEST_F(BaseModuleTest, UnloadWithoutAShimFailsInsteadOfReportingSuccess) {
    PlainModule module;
    EXPECT_EQ(module.unload(), 0x80000008u);
    EXPECT_TRUE(log_.Contains(ETWLogging::LevelError, u"Failed to unload module due to nullptr"));
}

// With a null callback the shim refuses the unload with 0x80000008.
TEST_F(BaseModuleTest, TheShimRefusesAMissingCallback) {
    Ostrand::internal::ModuleManagerShim shim(nullptr, nullptr);
    EXPECT_EQ(shim.unload(u"Mod"), 0x80000008u);
}

// Delivery happens within directMessage, since `delivered` is already 1 when it returns. A wrong
// payload would add 100 instead of 1. No log records may be written.
TEST_F(BaseModuleTest, DirectMessagesGoToTheClientsOwnSubscriptions) {
    PlainModule module;
    ASSERT_EQ(module.baseInitialize(u"Mod", u"", {}, Shim(), Client()), 0u);
    int delivered = 0;
    ASSERT_EQ(module.subscribe(u"direct.name",
                               [&](const auto& m) {
                                   delivered += m->getPayload() == u"p" ? 1 : 100;
                                   return 0u;
                               }),
              0u);
    log_.Clear();
    EXPECT_EQ(module.directMessage(Ostrand::Message::create(u"direct.name", u"s", u"p")), 0u);
    EXPECT_EQ(delivered, 1);
    EXPECT_TRUE(log_.Records().empty());
}

// baseInitialize accepts any MessageBus, including another module. directMessage, however, returns
// 0x800000FF both before initialisation and when the bus is not a MessageBusClient, and logs an
// error in the second case.
TEST_F(BaseModuleTest, DirectMessagesNeedTheFrameworksClient) {
    PlainModule module;
    auto message = Ostrand::Message::create(u"n", u"s", u"p");
    EXPECT_EQ(module.directMessage(message), 0x800000FFu);
    // A bus that is not the framework's client: another module serves as one.
    auto notAClient = std::make_shared<PlainModule>();
    ASSERT_EQ(module.baseInitialize(u"Mod", u"", {}, Shim(), notAClient), 0u);
    EXPECT_EQ(module.directMessage(message), 0x800000FFu);
    EXPECT_TRUE(log_.Contains(ETWLogging::LevelError,
                              u"Failed to process direct message. Invalid message bus client."));
}

}  // namespace
}  // namespace moduletest
