// InitializeModule's own bus client: by default it binds the bus library itself, and a binding
// that fails (library missing or untrusted, bus not running) ends in the entry's guard before
// the module's initialize runs.
#include <gtest/gtest.h>

#include <filesystem>

#include <zelmachine.h>

#include "TestModules.h"
#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/LogCapture.h"
#include "foundation/HelperFunctions.h"
#include "foundation/registry/CRegKey.h"
#include "framework/module/ModuleEntries.h"
#include "support/MachineRootFixture.h"
#include "support/SignedCopy.h"

namespace moduletest {
namespace {

namespace fs = std::filesystem;
namespace entries = Ostrand::entries;

// Chooses what the case puts in the install folder: nothing, an unsigned copy of the bus library,
// or a signed copy.
enum class Install { Nothing, UnsignedCopy, SignedCopy };

class DefaultBusClientTest : public zeltest::MachineTest {
protected:
    void SetUp() override {
        ASSERT_EQ(ZelSetUpMachine(), 0u);
        ManagerCallbackRecorder::Reset();
        folder_ = fs::path(root()) / "Keelbase";
        fs::create_directories(folder_);
        Ambertide::CRegKey key;
        // The install folder is stored under this key with a trailing '/', and InstallBusLibrary
        // copies the bus library straight into that folder.
        ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\QUILLON\\KEELBASE"), ERROR_SUCCESS);
        ASSERT_EQ(
            key.SetStringValue(u"Install Dir", helper::ToWString(folder_.string() + "/").c_str()),
            ERROR_SUCCESS);
    }
    // Only a handle left behind by a failed assertion reaches this point, because the loop
    // destroys and clears its own handle on each round.
    void TearDown() override {
        if (handle_ != nullptr) {
            EXPECT_EQ(entries::destroyModule(handle_), 0u);
        }
    }

    void InstallBusLibrary(Install install) const {
        if (install != Install::Nothing) {
            // The copy kind decides how far binding gets: an unsigned copy fails at load, while a
            // signed copy passes load and then fails on the bus handle.
            zeltest::CopyBinary(ZEL_PATH_Tidewire, (folder_ / "Tidewire.so").string(),
                                install == Install::SignedCopy ? zeltest::CopyKind::Signed
                                                               : zeltest::CopyKind::Unsigned);
        }
    }

    ETWLogging::testing::LogCapture log_;
    fs::path folder_;
    ModuleHandle handle_ = nullptr;
    int context_ = 0;
};

TEST_F(DefaultBusClientTest, AFailedBindingEndsInTheGuardBeforeTheModulesInitialize) {
    const struct {
        const char* what;
        Install install;
        const char16_t* logged;
        const char16_t* notLogged;
    } cases[] = {
        {"no bus library", Install::Nothing, u"Failed to find valid path for library: Tidewire.so.",
         nullptr},
        {"unsigned bus library", Install::UnsignedCopy,
         u"Failed to load library: Tidewire.so. Throwing ModuleException.",
         u"Failed to find valid path for library"},
        // A trusted library, but no bus runs on this machine.
        {"no bus", Install::SignedCopy, u"Failed to get message bus handle.",
         u"Failed to load library"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log_.Clear();
        InstallBusLibrary(c.install);
        ASSERT_EQ(
            entries::newModule(&Ostrand::createModuleInstance<ScriptedModule>, &handle_, nullptr),
            0u);
        // The cast must succeed so the checks below can read ScriptedModule's counters and bus.
        auto* module = dynamic_cast<ScriptedModule*>(handle_->module);
        ASSERT_NE(module, nullptr);
        // Every case ends in the same 0x8000000F from the guard, whichever step of the binding
        // failed.
        EXPECT_EQ(entries::initializeModule(handle_, u"Mod", u"", 0, nullptr, nullptr, &context_,
                                            &ManagerCallbackRecorder::Callback),
                  0x8000000Fu);
        EXPECT_TRUE(log_.Contains(ETWLogging::LevelError, c.logged));
        // The earlier step's message being absent shows that binding got past that step before it
        // failed.
        if (c.notLogged != nullptr) {
            EXPECT_FALSE(log_.Contains(ETWLogging::LevelError, c.notLogged));
        }
        // initialize never ran and the module holds no bus, so the guard caught the failure before
        // any of the module's own code.
        EXPECT_EQ(module->initializeCalls, 0);
        EXPECT_EQ(module->getMessageBus(), nullptr);
        EXPECT_EQ(entries::destroyModule(handle_), 0u);
        handle_ = nullptr;
        // All cases share one folder, so each round removes the library and its signature file;
        // otherwise the next case would find the previous copy.
        fs::remove(folder_ / "Tidewire.so");
        fs::remove(folder_ / "Tidewire.so.sig");
    }
}

}  // namespace
}  // namespace moduletest
