/*
 * Checks that MessageBusLib binds a bus library through the fake DLL layer, gets the function
 * table from its CreateObject export, opens a bus handle and forwards publishes. On destruction it
 * must release the reply callback, close the handle and drop the library reference. The fixture
 * wires FakeCreateObject to the fake bus's table and points FakeMessageBus's static open target
 * and status at the fixture's bus. Every test therefore sees one shared bus whose recorded calls
 * are read back in order. Failure tests change g_table or openStatus before building the binding,
 * and the destructor resets the statics so later tests start clean.
 */
#include "framework/bus/MessageBusLib.h"

#include <gtest/gtest.h>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/LogCapture.h"
#include "framework/ModuleException.h"
#include "framework/bus/MessageBusClient.h"
#include "framework/testing/FakeDllAPI.h"
#include "framework/testing/FakeMessageBus.h"
#include "framework/testing/FakePathSeams.h"
#include "support/MachineRootFixture.h"

namespace {

using namespace Ostrand;
using namespace Ostrand::testing;

// What the fake bus library's CreateObject hands out, and the version it was asked for.
const MessageBusFunctions* g_table = nullptr;
// Recorded by FakeCreateObject and reset in the fixture constructor, so a test reads only the
// version its own binding asked for.
DWORD g_askedVersion = 0;

// Exported as CreateObject; it hands out whatever g_table holds, so a null g_table makes the
// binding see no table.
void* FakeCreateObject(DWORD version) {
    g_askedVersion = version;
    return const_cast<MessageBusFunctions*>(g_table);
}
// Registered for the other three exports so the fake library offers every name the binding looks
// up; its result is not read here.
LONG_PTR Unused() {
    return 0;
}

class MessageBusLibTest : public ::testing::Test {
protected:
    MessageBusLibTest() {
        g_table = bus.functions();
        g_askedVersion = 0;
        // openStatus 0 makes opening succeed; a test sets it nonzero to make the open fail.
        FakeMessageBus::openTarget = &bus;
        FakeMessageBus::openStatus = 0;
        dll->addLibrary(u"/opt/kb\\Tidewire.so",
                        {{"CreateObject", reinterpret_cast<FARPROC>(
                                              reinterpret_cast<void (*)()>(&FakeCreateObject))},
                         {"ReleaseObject", &Unused},
                         {"GetVersionStr", &Unused},
                         {"GetVersionNum", &Unused}});
    }
    ~MessageBusLibTest() override {
        FakeMessageBus::openTarget = nullptr;
        FakeMessageBus::openStatus = 0;
    }
    // Builds a fresh SharedLibrary on each call, searching "/opt/kb", where the fake path API
    // reports only the one library file, so the load resolves to the library registered in the
    // constructor.
    std::shared_ptr<SharedLibrary> library() {
        return std::make_shared<SharedLibrary>(
            LibraryInfo{u"Tidewire.so", {u"/opt/kb"}}, std::make_shared<DllLoader>(dll),
            std::make_shared<PathHelpers>(
                std::make_shared<FakeShlObjAPI>(),
                std::make_shared<FakeOSInfo>(Ambertide::internal::kPlatformX64),
                std::make_shared<FakeRegistryAPI>()),
            std::make_shared<PathSearch>(
                std::make_shared<FakePathAPI>(std::set<std::u16string>{u"/opt/kb\\Tidewire.so"})));
    }
    // Keeps only the entry kind of each recorded call, in call order, so whole call sequences can
    // be compared.
    std::vector<FakeMessageBus::Entry> entries() {
        std::vector<FakeMessageBus::Entry> out;
        for (const auto& call : bus.calls()) {
            out.push_back(call.entry);
        }
        return out;
    }

    FakeMessageBus bus;
    std::shared_ptr<FakeDllAPI> dll = std::make_shared<FakeDllAPI>();
    ETWLogging::testing::LogCapture log;
};

TEST_F(MessageBusLibTest, BindsOpensForwardsAndTearsDownInOrder) {
    auto binding = std::make_unique<MessageBusLib>(library());
    EXPECT_EQ(g_askedVersion, 2001000u);
    auto message = Message::create(u"zel.test", u"tester", u"{}");
    EXPECT_EQ(binding->publish(message, true), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(entries(), (std::vector<FakeMessageBus::Entry>{
                             FakeMessageBus::Open, FakeMessageBus::PublishAsActiveSession}));
    // Destroying the binding must release the reply callback before closing the handle, and must
    // bring the library's reference count back to 0.
    binding.reset();
    EXPECT_EQ(entries(), (std::vector<FakeMessageBus::Entry>{
                             FakeMessageBus::Open, FakeMessageBus::PublishAsActiveSession,
                             FakeMessageBus::ReleaseReplyCallback, FakeMessageBus::Close}));
    EXPECT_EQ(dll->references[u"/opt/kb\\Tidewire.so"], 0);
    EXPECT_TRUE(log.Contains(ETWLogging::LevelNormal, u"MessageBusLib::MessageBusLib"));
}

TEST_F(MessageBusLibTest, NoTableOrNoHandleThrowsAndReleasesTheLibrary) {
    // First case: CreateObject returns no table.
    g_table = nullptr;
    try {
        MessageBusLib binding(library());
        ADD_FAILURE() << "no exception without a table";
    } catch (const ModuleException& e) {
        EXPECT_STREQ(e.what(), "Failed to get message bus functions object");
    }
    EXPECT_TRUE(log.Contains(ETWLogging::LevelError,
                             u"Failed to get message bus functions object. Throwing "
                             u"ModuleException."));

    g_table = bus.functions();
    // Second case: the table exists but opening the bus fails; the log must show both the status
    // name and its number.
    FakeMessageBus::openStatus = MODULE_STATUS_UNSUCCESSFUL;
    try {
        MessageBusLib binding(library());
        ADD_FAILURE() << "no exception when open fails";
    } catch (const ModuleException& e) {
        EXPECT_STREQ(e.what(), "Failed to get message bus handle");
    }
    EXPECT_TRUE(log.Contains(ETWLogging::LevelError,
                             u"Failed to get message bus handle. Error code: "
                             u"MODULE_STATUS_UNSUCCESSFUL(2147483650). Throwing ModuleException."));
    // Both failed constructions drop their library reference, and neither leaves any recorded bus
    // entry.
    EXPECT_EQ(dll->references[u"/opt/kb\\Tidewire.so"], 0);
    EXPECT_TRUE(bus.calls().empty());
}

// Without a bus library beside the program or in the platform's folder, getInstance gives no
// client and says why.
class GetInstanceTest : public zeltest::MachineTest {};

// No library is registered for this fixture, so loading fails; getInstance logs the
// ModuleException and returns null, while constructing a MessageBusClient directly lets the
// exception escape.
TEST_F(GetInstanceTest, GivesNoClientWhenTheBusLibraryCannotBeBound) {
    ETWLogging::testing::LogCapture log;
    EXPECT_EQ(MessageBusClient::getInstance(), nullptr);
    EXPECT_TRUE(log.Contains(ETWLogging::LevelError,
                             u"Failed to create message bus client. Caught ModuleException - "
                             u"what: Failed to load library."));
    EXPECT_THROW(MessageBusClient client, ModuleException);
}

}  // namespace
