// The module entries: pointer checks, the guard, the settings map, both initialisations, the
// lifecycle calls and direct messages.
#include "framework/module/ModuleEntries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "TestModules.h"
#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/LogCapture.h"
#include "foundation/HelperFunctions.h"
#include "framework/bus/MessageBusClient.h"
#include "framework/bus/MessageBusShimImpl.h"
#include "framework/module/LoggerIdentity.h"
#include "framework/testing/FakeMessageBus.h"

namespace moduletest {
namespace {

namespace entries = Ostrand::entries;

// Adapts createModuleInstance<T> to the factory pointer that newModule takes.
template <typename T>
Ostrand::ModuleStatus Make(Ostrand::Module** out) {
    return Ostrand::createModuleInstance<T>(out);
}

// A factory that fails and yields no module; newModule must pass back 0x80000002 and leave its out
// handle alone.
Ostrand::ModuleStatus RefusingFactory(Ostrand::Module** out) {
    *out = nullptr;
    return MODULE_STATUS_UNSUCCESSFUL;
}

class ModuleEntriesTest : public ::testing::Test {
protected:
    void SetUp() override { ManagerCallbackRecorder::Reset(); }
    // Puts back the client factory saved at construction, so a factory set by one test cannot
    // reach the next.
    void TearDown() override {
        if (handle_ != nullptr) {
            EXPECT_EQ(entries::destroyModule(handle_), 0u);
        }
        Ostrand::setMessageBusClientFactory(std::move(previousFactory_));
    }

    // Creates a T through newModule into handle_; dereferencing the cast needs newModule to have
    // stored a T.
    template <typename T>
    T& New() {
        EXPECT_EQ(entries::newModule(&Make<T>, &handle_, nullptr), 0u);
        return *dynamic_cast<T*>(handle_->module);
    }

    // Calls initializeModuleV2 with fixed names and the fake bus's handle and function table, so
    // that tests vary only the settings arrays.
    DWORD InitializeV2(DWORD count = 0, const LPCWSTR* keys = nullptr,
                       const LPCWSTR* values = nullptr) {
        return entries::initializeModuleV2(handle_, u"Mod", u"Second", count, keys, values,
                                           &context_, &ManagerCallbackRecorder::Callback,
                                           bus_.handle(), bus_.functions());
    }

    ETWLogging::testing::LogCapture log_;
    Ostrand::testing::FakeMessageBus bus_;
    ModuleHandle handle_ = nullptr;
    int context_ = 0;
    // Clears the client factory for every test and keeps the previous one for TearDown; with no
    // factory, initializeModule has no bus to hand to base initialisation.
    Ostrand::MessageBusClientFactory previousFactory_ = Ostrand::setMessageBusClientFactory({});
};

TEST_F(ModuleEntriesTest, ANullOutPointerIsRefusedWithoutTouchingTheLoggerIdentity) {
    Ostrand::internal::setLoggerIdentity(u"before");
    // A null out pointer fails with 0x80000008 before the name is applied, so the identity keeps
    // its earlier value.
    EXPECT_EQ(entries::newModule(&Make<PlainModule>, nullptr, u"NewName"), 0x80000008u);
    EXPECT_TRUE(log_.Contains(ETWLogging::LevelError, u"Invalid handle address."));
    EXPECT_EQ(Ostrand::internal::getLoggerIdentityLogName(), u"before");
}

TEST_F(ModuleEntriesTest, NewModuleSetsTheLogNameOnlyWhenOneIsGiven) {
    struct Case {
        LPCWSTR logName;
        std::u16string expected;
    };
    // Null and empty names both leave the identity at "before"; only a non-empty name replaces it.
    for (const Case& c : {Case{nullptr, u"before"}, Case{u"", u"before"}, Case{u"Mine", u"Mine"}}) {
        Ostrand::internal::setLoggerIdentity(u"before");
        ModuleHandle handle = nullptr;
        ASSERT_EQ(entries::newModule(&Make<PlainModule>, &handle, c.logName), 0u);
        ASSERT_NE(handle, nullptr);
        EXPECT_NE(dynamic_cast<PlainModule*>(handle->module), nullptr);
        EXPECT_EQ(Ostrand::internal::getLoggerIdentityLogName(), c.expected);
        EXPECT_EQ(entries::destroyModule(handle), 0u);
    }
}

TEST_F(ModuleEntriesTest, AFactoryFailureIsReturnedAndNoHandleWritten) {
    // A sentinel value shows that a failing factory leaves the caller's handle untouched.
    ModuleHandle untouched = reinterpret_cast<ModuleHandle>(0x1234);
    EXPECT_EQ(entries::newModule(&RefusingFactory, &untouched, nullptr), 0x80000002u);
    EXPECT_EQ(untouched, reinterpret_cast<ModuleHandle>(0x1234));
    // createModuleInstance itself also rejects a null out pointer, with the same 0x80000008 that
    // newModule uses.
    EXPECT_EQ(Ostrand::createModuleInstance<PlainModule>(nullptr), 0x80000008u);
}

TEST_F(ModuleEntriesTest, DestroyRunsTheModulesDestructorAndAcceptsAnEmptyHandle) {
    ScriptedModule::destroyed = 0;
    New<ScriptedModule>();
    EXPECT_EQ(entries::destroyModule(handle_), 0u);
    handle_ = nullptr;
    EXPECT_EQ(ScriptedModule::destroyed, 1);
    // A record with no module destroys without error, while a null handle is refused.
    EXPECT_EQ(entries::destroyModule(new ModuleHandleRecord{nullptr, nullptr}), 0u);
    EXPECT_EQ(entries::destroyModule(nullptr), 0x80000008u);
}

TEST_F(ModuleEntriesTest, EveryEntryRefusesAMissingHandleOrModule) {
    ModuleHandleRecord empty{nullptr, nullptr};
    // Every entry must refuse both a null handle and a record whose module is null.
    for (ModuleHandle handle : {static_cast<ModuleHandle>(nullptr), &empty}) {
        log_.Clear();
        const LPCWSTR noKeys[] = {nullptr};
        EXPECT_EQ(entries::initializeModule(handle, u"M", u"", 0, noKeys, noKeys, nullptr, nullptr),
                  0x80000008u);
        EXPECT_EQ(entries::initializeModuleV2(handle, u"M", u"", 0, noKeys, noKeys, nullptr,
                                              nullptr, bus_.handle(), bus_.functions()),
                  0x80000008u);
        EXPECT_EQ(entries::startModule(handle), 0x80000008u);
        EXPECT_EQ(entries::stopModule(handle), 0x80000008u);
        EXPECT_EQ(entries::uninitializeModule(handle), 0x80000008u);
        EXPECT_EQ(entries::directMessage(handle, nullptr, u"n", u"s", u"p"), 0x80000008u);
        // Each entry must log "Invalid handle." under its own function name; checking each name
        // separately keeps one entry's record from standing in for another's.
        for (LPCWSTR entry : {u"InitializeModule", u"InitializeModuleV2", u"StartModule",
                              u"StopModule", u"UninitializeModule", u"DirectMessage"}) {
            const auto records = log_.Records();
            EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const auto& r) {
                return r.function == entry && r.text == u"Invalid handle.";
            })) << helper::ToUTF8(entry);
        }
    }
}

TEST_F(ModuleEntriesTest, MissingStringsAreRefusedInsteadOfRead) {
    PlainModule& module = New<PlainModule>();
    // A null key inside the given count is refused rather than read.
    const LPCWSTR keys[] = {u"k", nullptr};
    const LPCWSTR values[] = {u"v", u"w"};
    EXPECT_EQ(InitializeV2(2, keys, values), 0x80000008u);
    // Null arrays with a count of 1, and a null module name, are refused the same way; the module
    // still has no bus afterwards, so no refused call reached base initialisation.
    EXPECT_EQ(InitializeV2(1, nullptr, values), 0x80000008u);
    EXPECT_EQ(entries::initializeModuleV2(handle_, nullptr, u"", 0, nullptr, nullptr, nullptr,
                                          nullptr, bus_.handle(), bus_.functions()),
              0x80000008u);
    EXPECT_EQ(module.getMessageBus(), nullptr);
    // A null sender is refused, while an empty sender is accepted further down.
    EXPECT_EQ(entries::directMessage(handle_, nullptr, u"n", nullptr, u"p"), 0x80000008u);
}

TEST_F(ModuleEntriesTest, SettingsKeepTheFirstValueOfAKeyGivenTwice) {
    struct Case {
        std::vector<LPCWSTR> keys;
        std::vector<LPCWSTR> values;
        Ostrand::ModuleSettings expected;
    };
    // Empty input, distinct keys, a repeated key where the first value wins (a keeps "first", not
    // "second"), and keys that differ only in case, which stay separate.
    const Case cases[] = {
        {{}, {}, {}},
        {{u"a", u"b"}, {u"1", u"2"}, {{u"a", u"1"}, {u"b", u"2"}}},
        {{u"a", u"b", u"a"}, {u"first", u"2", u"second"}, {{u"a", u"first"}, {u"b", u"2"}}},
        {{u"A", u"a"}, {u"upper", u"lower"}, {{u"A", u"upper"}, {u"a", u"lower"}}},
    };
    for (const Case& c : cases) {
        ModuleHandle handle = nullptr;
        ASSERT_EQ(entries::newModule(&Make<PlainModule>, &handle, nullptr), 0u);
        EXPECT_EQ(entries::initializeModuleV2(handle, u"Mod", u"Second", DWORD(c.keys.size()),
                                              c.keys.data(), c.values.data(), &context_,
                                              &ManagerCallbackRecorder::Callback, bus_.handle(),
                                              bus_.functions()),
                  0u);
        // Besides the settings, the names passed in must reach the module unchanged.
        const auto& module = *dynamic_cast<PlainModule*>(handle->module);
        EXPECT_EQ(module.getSettings(), c.expected);
        EXPECT_EQ(module.getName(), u"Mod");
        EXPECT_EQ(module.getSecondName(), u"Second");
        EXPECT_EQ(entries::destroyModule(handle), 0u);
    }
}

TEST_F(ModuleEntriesTest, InitializeV2GivesTheModuleAClientOverTheHostsBusAndTheManagerShim) {
    ScriptedModule& module = New<ScriptedModule>();
    ASSERT_EQ(InitializeV2(), 0u);
    EXPECT_EQ(module.initializeCalls, 1);
    // The bus handed over is a MessageBusClient over the host's handle and table, so one subscribe
    // on the module shows up as one Subscribe call on the fake bus.
    EXPECT_NE(dynamic_cast<Ostrand::MessageBusClient*>(module.getMessageBus().get()), nullptr);
    EXPECT_EQ(module.subscribe(u"x", [](const auto&) { return 0u; }), 0u);
    EXPECT_EQ(bus_.callsTo(Ostrand::testing::FakeMessageBus::Subscribe).size(), 1u);
    // unload goes back through the manager callback, which must receive the context and module
    // name given at initialisation.
    EXPECT_EQ(module.unload(), 0u);
    EXPECT_EQ(ManagerCallbackRecorder::context, &context_);
    EXPECT_EQ(ManagerCallbackRecorder::name, u"Mod");
}

TEST_F(ModuleEntriesTest, InitializeV2WithoutABusTableFailsInTheGuard) {
    ScriptedModule& module = New<ScriptedModule>();
    // A null function table makes the guard answer 0x8000000F before initialize runs.
    EXPECT_EQ(
        entries::initializeModuleV2(handle_, u"Mod", u"", 0, nullptr, nullptr, &context_,
                                    &ManagerCallbackRecorder::Callback, bus_.handle(), nullptr),
        0x8000000Fu);
    EXPECT_TRUE(log_.Contains(ETWLogging::LevelError,
                              u"Invalid message bus functions object. Throwing ModuleException."));
    EXPECT_EQ(module.initializeCalls, 0);
}

TEST_F(ModuleEntriesTest, InitializeUsesTheClientFactoryAndStopsOnABaseFailure) {
    // No bus library binding: base initialisation refuses the empty bus.
    ScriptedModule& module = New<ScriptedModule>();
    EXPECT_EQ(entries::initializeModule(handle_, u"Mod", u"", 0, nullptr, nullptr, &context_,
                                        &ManagerCallbackRecorder::Callback),
              0x80000008u);
    // The logged 2147483656 is 0x80000008 in decimal, the same status the entry returns.
    EXPECT_TRUE(log_.Contains(ETWLogging::LevelError,
                              u"Failed to initialize base module. Error code 2147483656."));
    EXPECT_EQ(module.initializeCalls, 0);

    // With a factory that wraps the fake bus, base initialisation succeeds, so the entry returns
    // initialize's own status, here 0x80000004.
    Ostrand::setMessageBusClientFactory([this]() -> std::shared_ptr<Ostrand::MessageBus> {
        return std::make_shared<Ostrand::MessageBusClient>(
            std::make_shared<Ostrand::MessageBusShimImpl>(bus_.handle(), bus_.functions()));
    });
    module.initializeResult = 0x80000004;
    EXPECT_EQ(entries::initializeModule(handle_, u"Mod", u"", 0, nullptr, nullptr, &context_,
                                        &ManagerCallbackRecorder::Callback),
              0x80000004u);
    EXPECT_EQ(module.initializeCalls, 1);
    EXPECT_NE(module.getMessageBus(), nullptr);
}

TEST_F(ModuleEntriesTest, AModuleThatIsNotABaseModuleOnlyInitializesAndDropsDirectMessages) {
    ForeignModule& module = New<ForeignModule>();
    // For a module that is not a BaseModule, only initialize runs and its 0x80000004 is returned;
    // baseInitialize is never called.
    EXPECT_EQ(InitializeV2(), 0x80000004u);
    EXPECT_EQ(module.initializeCalls, 1);
    EXPECT_EQ(module.baseInitializeCalls, 0);
    // directMessage still answers 0 for such a module.
    EXPECT_EQ(entries::directMessage(handle_, nullptr, u"n", u"s", u"p"), 0u);
}

TEST_F(ModuleEntriesTest, LifecycleEntriesReturnTheModulesResultAndGuardExceptions) {
    ScriptedModule& module = New<ScriptedModule>();
    // Each lifecycle entry returns the module's own status; ScriptedModule::start gives
    // 0x80000011.
    EXPECT_EQ(entries::startModule(handle_), 0x80000011u);
    EXPECT_EQ(entries::stopModule(handle_), 0u);
    EXPECT_EQ(entries::uninitializeModule(handle_), 0u);
    module.throwOnStop = true;
    // The guard catches the exception thrown by stop and turns it into 0x8000000F.
    EXPECT_EQ(entries::stopModule(handle_), 0x8000000Fu);

    ModuleHandle plain = nullptr;
    ASSERT_EQ(entries::newModule(&Make<PlainModule>, &plain, nullptr), 0u);
    // PlainModule keeps BaseModule's start, which answers 0.
    EXPECT_EQ(entries::startModule(plain), 0u);
    EXPECT_EQ(entries::destroyModule(plain), 0u);
}

TEST_F(ModuleEntriesTest, DirectMessageBuildsTheMessageWithTheGivenOrDefaultHeader) {
    PlainModule& module = New<PlainModule>();
    ASSERT_EQ(InitializeV2(), 0u);
    std::vector<std::shared_ptr<Ostrand::Message>> received;
    ASSERT_EQ(module.subscribe(u"direct",
                               [&](const auto& m) {
                                   received.push_back(m);
                                   return 0u;
                               }),
              0u);

    // With no header given, the message gets the template header, and an empty sender becomes the
    // default sender.
    EXPECT_EQ(entries::directMessage(handle_, nullptr, u"direct", u"", u"p1"), 0u);
    Ostrand::MessageHeader given = Ostrand::makeMessageHeaderTemplate();
    given.messageId = 4242;
    given.sessionId = 3;
    EXPECT_EQ(entries::directMessage(handle_, &given, u"direct", u"sender", u"p2"), 0u);
    ASSERT_EQ(received.size(), 2u);

    Ostrand::MessageHeader expectedDefault = Ostrand::makeMessageHeaderTemplate();
    // totalSize is filled in per message, so it is copied over before the remaining header bytes
    // are compared with memcmp.
    expectedDefault.totalSize = received[0]->getHeader().totalSize;
    EXPECT_EQ(std::memcmp(&received[0]->getHeader(), &expectedDefault, sizeof(expectedDefault)), 0);
    EXPECT_EQ(received[0]->getSender(), Ostrand::Message::defaultSender());
    // Copies: the header is packed, so its fields cannot bind to references.
    const ULONGLONG messageId = received[1]->getHeader().messageId;
    const DWORD sessionId = received[1]->getHeader().sessionId;
    EXPECT_EQ(messageId, 4242u);
    EXPECT_EQ(sessionId, 3u);
    EXPECT_EQ(received[1]->getPayload(), u"p2");
}

TEST_F(ModuleEntriesTest, LibraryAttachNamesTheLogAfterTheImage) {
    Ostrand::internal::setLoggerIdentity(u"before");
    static const char anchor = 0;
    // The address of a static inside the test binary identifies the image, and the log name
    // becomes that image's name, framework_tests.
    Ostrand::internal::attachModuleLibrary(&anchor);
    EXPECT_EQ(Ostrand::internal::getLoggerIdentityLogName(), u"framework_tests");
}

}  // namespace
}  // namespace moduletest
