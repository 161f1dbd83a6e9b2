// The module manager binding and client over a stand-in table: records as the manager reads
// them, statuses and log lines, guards; the bus bridge; the secure library search.
#include <gtest/gtest.h>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/LogCapture.h"
#include "framework/ModuleException.h"
#include "framework/host/MessageBusBridge.h"
#include "framework/host/ModuleManagerClient.h"
#include "framework/host/SecureDllSearch.h"
#include "framework/host/testing/FakeModuleManagerTable.h"
#include "framework/testing/FakeDllAPI.h"
#include "framework/testing/FakePathSeams.h"
#include "support/MachineRootFixture.h"

namespace {

using namespace Ostrand;
using namespace Ostrand::testing;
using ETWLogging::testing::LogCapture;

// Fills the ReleaseObject, GetVersionStr and GetVersionNum exports; only CreateObject leads into
// the table.
LONG_PTR UnusedEntry() {
    return 0;
}

// A library whose CreateObject is the fake table's, loaded through fake seams from /opt/app.
class BindingTest : public zeltest::MachineTest {
protected:
    // Each call makes its own FakeDllAPI, holding one library whose CreateObject is
    // FakeModuleManagerTable::CreateObject, cast through void* to FARPROC. No replacer is passed,
    // since "/opt/app" has no tokens to expand.
    std::shared_ptr<SharedLibrary> library() {
        auto dll = std::make_shared<FakeDllAPI>();
        dll->addLibrary(u"/opt/app\\Brantock.so",
                        {{"CreateObject", reinterpret_cast<FARPROC>(reinterpret_cast<void*>(
                                              &FakeModuleManagerTable::CreateObject))},
                         {"ReleaseObject", &UnusedEntry},
                         {"GetVersionStr", &UnusedEntry},
                         {"GetVersionNum", &UnusedEntry}});
        auto files =
            std::make_shared<FakePathAPI>(std::set<std::u16string>{u"/opt/app\\Brantock.so"});
        return std::make_shared<SharedLibrary>(LibraryInfo{u"Brantock.so", {u"/opt/app"}},
                                               std::make_shared<DllLoader>(dll), nullptr,
                                               std::make_shared<PathSearch>(files));
    }
    // Binds a ModuleManagerLib over a new library and wraps it in the client. Every call then
    // reaches the fixture's table.
    std::unique_ptr<ModuleManagerClient> client() {
        return std::make_unique<ModuleManagerClient>(
            std::make_shared<ModuleManagerLib>(0, library()));
    }

    // Records what the binding passes (seen, calls) and plays back what a test scripts: answers
    // per entry, throwIn, writeStatuses and returnNull.
    FakeModuleManagerTable table;
};

// With subscriptions the module gets two named subscriptions and one regex subscription. Without
// them both lists stay empty, and the binding passes them as null pointers.
ModuleDescription Module(std::u16string name, bool withSubscriptions) {
    ModuleDescription m;
    m.name = std::move(name);
    m.binaryFile = m.name + u".so";
    m.configFile = u"c.xml";
    m.binaryPath = u"/opt/mods";
    m.logGroupName = u"log";
    m.startType = u"ondemand";
    if (withSubscriptions) {
        m.subscriptions = {{u"zel.a", true, false}, {u"zel.b", false, true}};
        m.regexSubscriptions = {{u"zel\\..*", true, true}};
    }
    return m;
}

// The size ASSERTs end the helper on a mismatch before the index loops read past the shorter list.
void ExpectSame(const ModuleDescription& a, const ModuleDescription& b) {
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.configFile, b.configFile);
    EXPECT_EQ(a.configPath, b.configPath);
    EXPECT_EQ(a.binaryFile, b.binaryFile);
    EXPECT_EQ(a.binaryPath, b.binaryPath);
    EXPECT_EQ(a.logGroupName, b.logGroupName);
    EXPECT_EQ(a.startType, b.startType);
    ASSERT_EQ(a.subscriptions.size(), b.subscriptions.size());
    ASSERT_EQ(a.regexSubscriptions.size(), b.regexSubscriptions.size());
    for (size_t i = 0; i < a.subscriptions.size(); ++i) {
        EXPECT_EQ(a.subscriptions[i].name, b.subscriptions[i].name);
        EXPECT_EQ(a.subscriptions[i].triggerLoad, b.subscriptions[i].triggerLoad);
        EXPECT_EQ(a.subscriptions[i].sessionFilter, b.subscriptions[i].sessionFilter);
    }
    for (size_t i = 0; i < a.regexSubscriptions.size(); ++i) {
        EXPECT_EQ(a.regexSubscriptions[i].name, b.regexSubscriptions[i].name);
        EXPECT_EQ(a.regexSubscriptions[i].triggerLoad, b.regexSubscriptions[i].triggerLoad);
        EXPECT_EQ(a.regexSubscriptions[i].sessionFilter, b.regexSubscriptions[i].sessionFilter);
    }
}

TEST_F(BindingTest, InitializePacksTheConfigurationAndParameters) {
    auto config = std::make_shared<AppConfig>();
    config->appcode = u"APP";
    config->searchPaths.push_back(u"/extra");
    config->modules = {Module(u"One", true), Module(u"Two", false)};
    auto manager = client();
    // createFlag is already seen as 0 at creation, before initialize runs.
    EXPECT_EQ(table.seen.createFlag, 0);
    ASSERT_EQ(manager->initialize(config, {{u"b", u"2"}, {u"a", u""}}), 0u);

    EXPECT_EQ(table.seen.applicationVersion, 1u);
    EXPECT_EQ(table.seen.appcode, u"APP");
    EXPECT_EQ(table.seen.searchPaths, config->searchPaths);
    ASSERT_EQ(table.seen.modules.size(), 2u);
    ExpectSame(table.seen.modules[0], config->modules[0]);
    ExpectSame(table.seen.modules[1], config->modules[1]);
    // One version per record: applicationVersion for the configuration and moduleVersions for each
    // module.
    EXPECT_EQ(table.seen.moduleVersions, (std::vector<uint32_t>{1, 1}));
    // One has both subscription lists, so its pointers are non-null. Two has neither, so both are
    // null.
    EXPECT_EQ(table.seen.nullSubscriptionPointers,
              (std::vector<std::pair<bool, bool>>{{false, false}, {true, true}}));
    // Parameters reach the table sorted by key: {b,2},{a,""} arrives as {a,""},{b,2}.
    EXPECT_EQ(table.seen.parameters,
              (std::vector<std::pair<std::u16string, std::u16string>>{{u"a", u""}, {u"b", u"2"}}));
}

TEST_F(BindingTest, AConfigurationWithoutModulesHasANullRecordPointer) {
    auto manager = client();
    // An empty configuration passes a null module pointer and the default search paths.
    ASSERT_EQ(manager->initialize(std::make_shared<AppConfig>(), {}), 0u);
    EXPECT_TRUE(table.seen.nullModulePointer);
    EXPECT_EQ(table.seen.searchPaths, AppConfig::defaultSearchPaths());
    EXPECT_TRUE(table.seen.parameters.empty());
    // A missing configuration is refused before the table.
    EXPECT_EQ(manager->initialize(nullptr, {}), MODULE_STATUS_INVALID_PARAMETER);
}

TEST_F(BindingTest, ListsReportOneStatusPerModuleInOrder) {
    const std::vector<ModuleDescription> modules = {Module(u"A", true), Module(u"B", false),
                                                    Module(u"C", false)};
    auto manager = client();
    ModuleStatusList added;
    EXPECT_EQ(manager->addModuleList(modules, added), 0u);
    // The binding hands every status slot over as MODULE_STATUS_UNSUCCESSFUL. With nothing written
    // back, the add reports that value for every module.
    EXPECT_EQ(table.seen.statusesIn, std::vector<uint32_t>(3, MODULE_STATUS_UNSUCCESSFUL));
    EXPECT_EQ(added, (ModuleStatusList{{MODULE_STATUS_UNSUCCESSFUL, u"A"},
                                       {MODULE_STATUS_UNSUCCESSFUL, u"B"},
                                       {MODULE_STATUS_UNSUCCESSFUL, u"C"}}));
    ModuleStatusList loaded;
    table.writeStatuses = {0, MODULE_STATUS_NOT_FOUND};
    table.answers["loadModuleList"] = MODULE_STATUS_PARTIAL_SUCCESS;
    // The call's own status passes through unchanged, and each module name is paired in order with
    // the status read from its slot.
    EXPECT_EQ(manager->loadModuleList(modules, loaded), MODULE_STATUS_PARTIAL_SUCCESS);
    EXPECT_EQ(loaded, (ModuleStatusList{{0, u"A"}, {MODULE_STATUS_NOT_FOUND, u"B"}, {0, u"C"}}));
    // Records accumulate across calls: three from the add and three from the load, so index 3 is
    // the load's first record.
    ASSERT_EQ(table.seen.modules.size(), 6u);
    ExpectSame(table.seen.modules[3], modules[0]);
}

TEST_F(BindingTest, SingleModulesNamesAndFlagsPassUnchanged) {
    auto manager = client();
    const ModuleDescription module = Module(u"Single", true);
    EXPECT_EQ(manager->addModule(module), 0u);
    EXPECT_EQ(manager->loadModule(module), 0u);
    ASSERT_EQ(table.seen.modules.size(), 2u);
    ExpectSame(table.seen.modules[1], module);
    // unloadModule and purgeModule pass the name and flag through as given.
    EXPECT_EQ(manager->unloadModule(u"Single", 3), 0u);
    EXPECT_EQ(table.seen.name, u"Single");
    EXPECT_EQ(table.seen.flag, 3);
    EXPECT_EQ(manager->purgeModule(u"Other", 0), 0u);
    EXPECT_EQ(table.seen.name, u"Other");
    EXPECT_EQ(table.seen.flag, 0);
}

// Each entry returns a failing answer as is, with a warning naming the operation and the status. A
// throw inside the table becomes MODULE_STATUS_UNKNOWN_EXCEPTION with the same line.
TEST_F(BindingTest, OperationsLogAndReturnTheirStatus) {
    struct Case {
        const char* entry;
        std::function<ModuleStatus(ModuleManager&)> call;
        std::u16string failure;
    };
    const ModuleDescription module = Module(u"M", false);
    const Case cases[] = {
        {"start", [](ModuleManager& m) { return m.start(); },
         u"ModuleManager: Failed to start. Returning with Module Status: "
         u"MODULE_STATUS_UNSUCCESSFUL(2147483650)"},
        {"stop", [](ModuleManager& m) { return m.stop(); },
         u"ModuleManager: Failed to stop. Returning with Module Status: "
         u"MODULE_STATUS_UNSUCCESSFUL(2147483650)"},
        {"wait", [](ModuleManager& m) { return m.wait(); },
         u"ModuleManager: Failed to wait. Returning with Module Status: "
         u"MODULE_STATUS_UNSUCCESSFUL(2147483650)"},
        {"addModule", [&](ModuleManager& m) { return m.addModule(module); },
         u"ModuleManager: Failed to add module M. Returning with Module Status: "
         u"MODULE_STATUS_UNSUCCESSFUL(2147483650)"},
        {"purgeModule", [](ModuleManager& m) { return m.purgeModule(u"P", 0); },
         u"ModuleManager: Failed to purge module P. Returning with Module Status: "
         u"MODULE_STATUS_UNSUCCESSFUL(2147483650)"},
    };
    auto manager = client();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        // Cleared so the first call meets the scripted answer rather than the previous case's
        // throw.
        table.throwIn.clear();
        table.answers[c.entry] = MODULE_STATUS_UNSUCCESSFUL;
        LogCapture log;
        EXPECT_EQ(c.call(*manager), MODULE_STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(log.Contains(ETWLogging::LevelWarning, c.failure));

        // A throwing step is the unknown-exception status, with the same failure line.
        table.throwIn = c.entry;
        log.Clear();
        EXPECT_EQ(c.call(*manager), MODULE_STATUS_UNKNOWN_EXCEPTION);
        std::u16string thrown = c.failure;
        // The expected line is the failure line with the status text swapped for the
        // unknown-exception one.
        thrown.replace(thrown.find(u"MODULE_STATUS_UNSUCCESSFUL(2147483650)"),
                       std::u16string(u"MODULE_STATUS_UNSUCCESSFUL(2147483650)").size(),
                       u"MODULE_STATUS_UNKNOWN_EXCEPTION(2147483663)");
        EXPECT_TRUE(log.Contains(ETWLogging::LevelWarning, thrown));
        // The answer is reset to 0, so later cases and the closing stop succeed.
        table.answers[c.entry] = 0;
    }
    table.throwIn.clear();
    LogCapture log;
    EXPECT_EQ(manager->stop(), 0u);
    EXPECT_TRUE(log.Contains(ETWLogging::LevelNormal, u"Entering ModuleManager::stop"));
    EXPECT_TRUE(log.Contains(ETWLogging::LevelNormal,
                             u"ModuleManager::stop succeeded. Returning with Module Status: "
                             u"MODULE_STATUS_SUCCESS(0)"));
}

// Any bus will do as the wrapped one: a bridge without a bus of its own.
std::shared_ptr<MessageBus> SomeBus() {
    // A bridge with no bus of its own refuses every operation. Only its identity matters here.
    return std::make_shared<MessageBusBridge>(u"inner", nullptr, nullptr);
}

TEST_F(BindingTest, MessageBusBridgeWrapsANewBusOrIsNull) {
    const struct {
        const char* name;
        bool givenContainer;
        bool busThrows;  // the bus library cannot be bound
    } cases[] = {
        {"a new container", false, false},
        {"the caller's container", true, false},
        {"no bus library", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::shared_ptr<MessageBus> bus = SomeBus();
        // The bus factory must run exactly once for each createMessageBusBridge call.
        int busesMade = 0;
        ModuleManagerClient manager(std::make_shared<ModuleManagerLib>(0, library()),
                                    [&]() -> std::shared_ptr<MessageBus> {
                                        ++busesMade;
                                        if (c.busThrows) {
                                            throw ModuleException("Failed to load library");
                                        }
                                        return bus;
                                    });
        // With no container given, the bridge must make one.
        auto container = c.givenContainer ? std::make_shared<Ambertide::IOCContainer>() : nullptr;
        LogCapture log;
        const std::shared_ptr<MessageBus> made = manager.createMessageBusBridge(u"Mod", container);
        EXPECT_EQ(busesMade, 1);
        EXPECT_TRUE(log.Contains(ETWLogging::LevelNormal,
                                 u"Entering ModuleManager::createMessageBusBridge with name Mod"));
        // A ModuleException from the factory is caught, logged with the unknown-exception status,
        // and yields nullptr.
        if (c.busThrows) {
            EXPECT_EQ(made, nullptr);
            EXPECT_TRUE(log.Contains(ETWLogging::LevelWarning,
                                     u"ModuleManager: Failed to instantiate Message Bus Bridge. "
                                     u"Returning nullptr. Module Status: "
                                     u"MODULE_STATUS_UNKNOWN_EXCEPTION(2147483663)"));
            continue;
        }
        auto bridge = std::dynamic_pointer_cast<MessageBusBridge>(made);
        ASSERT_TRUE(bridge);
        // The result is a new bridge wrapping the bus, not the bus itself.
        EXPECT_NE(bridge, bus);
        EXPECT_TRUE(log.Contains(
            ETWLogging::LevelNormal,
            u"ModuleManager::createMessageBusBridge succeeded. Returning new Message Bus Bridge"));
        ASSERT_TRUE(bridge->container());
        if (c.givenContainer) {
            EXPECT_EQ(bridge->container(), container);
        }
        // The bus is registered under "Unnamed registration", and that factory returns the same
        // bus object.
        auto factory = bridge->container()->find<MessageBus>(u"Unnamed registration");
        ASSERT_TRUE(factory);
        EXPECT_EQ(std::static_pointer_cast<MessageBus>(factory->create()), bus);
    }
}

TEST_F(BindingTest, DestroyFailureIsLoggedAndTheInstanceGoes) {
    table.answers["destroy"] = MODULE_STATUS_INVALID_HANDLE;
    LogCapture log;
    // Destroying the client triggers destroy. Its failure is only logged, and the calls show
    // nothing past create and destroy.
    client().reset();
    EXPECT_EQ(table.seen.calls, (std::vector<std::string>{"create", "destroy"}));
    EXPECT_TRUE(log.Contains(ETWLogging::LevelWarning,
                             u"Failed to destroy module manager instance. Error code: "
                             u"MODULE_STATUS_INVALID_HANDLE(2147483655)."));
}

TEST_F(BindingTest, InstanceThatCannotBeMadeThrowsFromTheBinding) {
    struct Case {
        bool nullTable;
        std::u16string line;
    };
    const Case cases[] = {
        {true, u"Failed to create object."},
        {false,
         u"Failed to create instance of Module Manager. Error code: "
         u"MODULE_STATUS_UNSUCCESSFUL(2147483650)."},
    };
    for (const Case& c : cases) {
        // With returnNull, CreateObject yields no object. Otherwise creation returns a failure
        // status. Both paths log their own line, then the general one, then throw from the
        // ModuleManagerLib constructor.
        table.returnNull = c.nullTable;
        table.answers["create"] = c.nullTable ? 0 : MODULE_STATUS_UNSUCCESSFUL;
        LogCapture log;
        EXPECT_THROW(ModuleManagerLib lib(0, library()), ModuleException);
        EXPECT_TRUE(log.Contains(ETWLogging::LevelError, c.line));
        EXPECT_TRUE(
            log.Contains(ETWLogging::LevelError, u"Failed to create module manager instance."));
    }
}

TEST(ModuleManagerClientTest, WithoutTheLibraryGetInstanceIsNull) {
    zeltest::MachineRoot machine;
    LogCapture log;
    // Without the library on the machine, getInstance catches the load's ModuleException, logs its
    // what() and returns nullptr.
    EXPECT_EQ(ModuleManagerClient::getInstance(0), nullptr);
    EXPECT_TRUE(log.Contains(ETWLogging::LevelError,
                             u"Failed to create module manager client. Caught ModuleException - "
                             u"what: Failed to load library."));
}

TEST(MessageBusBridgeTest, RegistersTheBusInANewContainer) {
    auto bus = SomeBus();
    MessageBusBridge bridge(u"M", bus, nullptr);
    ASSERT_TRUE(bridge.container());
    auto factory = bridge.container()->find<MessageBus>(u"Unnamed registration");
    ASSERT_TRUE(factory);
    EXPECT_EQ(std::static_pointer_cast<MessageBus>(factory->create()), bus);

    // A given container's earlier registration is replaced.
    auto container = std::make_shared<Ambertide::IOCContainer>();
    // The bridge must replace this earlier registration with its own bus.
    container->registerFactory<MessageBus>(u"Unnamed registration", SomeBus());
    MessageBusBridge second(u"M", bus, container);
    EXPECT_EQ(std::static_pointer_cast<MessageBus>(
                  container->find<MessageBus>(u"Unnamed registration")->create()),
              bus);
}

TEST(MessageBusBridgeTest, WithoutABusEveryOperationIsRefused) {
    MessageBusBridge bridge(u"M", nullptr, nullptr);
    const auto message = Message::create(u"n", u"s", u"p");
    std::shared_ptr<Reply> reply;
    const MessageHandler handler = [](const std::shared_ptr<Message>&) { return 0u; };
    const ReplyHandler replyHandler = [](const std::shared_ptr<Reply>&) {};
    // Sixteen operations, covering each overload. Each must refuse with
    // MODULE_STATUS_INVALID_STATE and exactly one log record.
    const std::vector<std::function<ModuleStatus()>> calls = {
        [&] { return bridge.publish(message); },
        [&] { return bridge.publishAsActiveSession(message); },
        [&] { return bridge.request(message, replyHandler, 1); },
        [&] { return bridge.request(message, reply, 1); },
        [&] { return bridge.requestAsActiveSession(message, replyHandler, 1); },
        [&] { return bridge.requestAsActiveSession(message, reply, 1); },
        [&] { return bridge.subscribe(u"n", u"a", handler); },
        [&] { return bridge.subscribe(u"n", handler); },
        [&] { return bridge.subscribeSession(u"n", u"a", handler); },
        [&] { return bridge.subscribeSession(u"n", handler); },
        [&] { return bridge.subscribeFilter(u"n", u"a", handler); },
        [&] { return bridge.subscribeFilter(u"n", handler); },
        [&] { return bridge.subscribeFilterSession(u"n", u"a", handler); },
        [&] { return bridge.subscribeFilterSession(u"n", handler); },
        [&] { return bridge.subscribeFromUser(u"n", u"a", 7, handler); },
        [&] { return bridge.unsubscribe(u"a"); },
    };
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        LogCapture log;
        EXPECT_EQ(calls[i](), MODULE_STATUS_INVALID_STATE);
        ASSERT_EQ(log.Records().size(), 1u);
        EXPECT_EQ(log.Records()[0].text, u"Invalid message bus object.");
    }
}

// A subscription from one user reaches the wrapped bus as that subscription, never as one by
// name filtered on this side (which would give up what the wrapped bus does for it).
TEST(MessageBusBridgeTest, ASubscriptionFromAUserIsForwardedAsItIs) {
    // The wrapped bus is itself a bridge without a bus, so the forwarded call is refused there.
    // The single record comes from subscribeFromUser, so the outer bridge forwarded without
    // logging anything itself.
    MessageBusBridge bridge(u"M", SomeBus(), nullptr);
    LogCapture log;
    EXPECT_EQ(
        bridge.subscribeFromUser(u"n", u"a", 7, [](const std::shared_ptr<Message>&) { return 0u; }),
        MODULE_STATUS_INVALID_STATE);
    ASSERT_EQ(log.Records().size(), 1u);
    EXPECT_EQ(log.Records()[0].function, u"Ostrand::MessageBusBridge::subscribeFromUser");
}

TEST(SecureDllSearchTest, MissingModuleOrExportChangesNothing) {
    // These are static because the lambda must have no captures to convert to a plain SetFn
    // pointer.
    static int calls = 0;
    static DWORD flags = 0;
    using SetFn = BOOL(WINAPI*)(DWORD);
    const SetFn set = [](DWORD f) -> BOOL {
        ++calls;
        flags = f;
        return TRUE;
    };
    FakeDllAPI none;
    // No kernel32.dll in the process, so nothing can be set.
    EXPECT_FALSE(enableSecureDllSearch(none));
    FakeDllAPI noExport;
    noExport.addLoaded(u"kernel32.dll", {});
    // The module is loaded but lacks SetDefaultDllDirectories, so false is returned and the setter
    // is never called.
    EXPECT_FALSE(enableSecureDllSearch(noExport));
    EXPECT_EQ(calls, 0);
    FakeDllAPI present;
    present.addLoaded(u"kernel32.dll", {{"SetDefaultDllDirectories",
                                         reinterpret_cast<FARPROC>(reinterpret_cast<void*>(set))}});
    // The export is called once, with LOAD_LIBRARY_SEARCH_SYSTEM32 as its flags.
    EXPECT_TRUE(enableSecureDllSearch(present));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(flags, static_cast<DWORD>(LOAD_LIBRARY_SEARCH_SYSTEM32));
}

}  // namespace
