// The test module library as every module library is built: its four exports, its one table,
// the module manager driving it without a bus (on a machine without the bus library its
// initialisation fails and the manager undoes the load), and the signature check of the
// manager's loader.
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>

#include "TestModuleSupport.h"
#include "support/MachineRootFixture.h"
#include "support/SignedCopy.h"

namespace brantocktest {
namespace {

TEST(ModuleLibraryExportsTest, ExportsOnlyTheFourEntries) {
    EXPECT_EQ(
        ExportedSymbols(ZEL_PATH_BrantockTestModule),
        (std::set<std::string>{"CreateObject", "ReleaseObject", "GetVersionNum", "GetVersionStr"}));
    void* library = dlopen(ZEL_PATH_BrantockTestModule, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto create = reinterpret_cast<const void* (*)(uint32_t)>(dlsym(library, "CreateObject"));
    auto release = reinterpret_cast<void (*)(const void*)>(dlsym(library, "ReleaseObject"));
    auto versionNum = reinterpret_cast<uint32_t (*)()>(dlsym(library, "GetVersionNum"));
    auto versionStr = reinterpret_cast<const char* (*)()>(dlsym(library, "GetVersionStr"));
    ASSERT_TRUE(create && release && versionNum && versionStr);
    const void* table = create(2001000);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(create(0), table);
    EXPECT_EQ(create(12345), table);
    const void* const* entries = static_cast<const void* const*>(table);
    for (int i = 0; i < 8; ++i) {
        EXPECT_NE(entries[i], nullptr) << i;
    }
    release(table);
    release(nullptr);
    EXPECT_EQ(versionNum(), 2001000u);
    EXPECT_STREQ(versionStr(), "2.1.0");
    dlclose(library);
}

class TestModuleWithoutBusTest : public zeltest::MachineTest {};

TEST_F(TestModuleWithoutBusTest, AFailedInitializeDestroysTheModule) {
    const std::string trace = root() + "/trace.txt";
    auto loader = std::make_shared<CountingLoader>();
    std::mutex mutex;
    std::vector<brantock::EntryCall> calls;
    const auto observe = [&](const brantock::EntryCall& call) {
        std::lock_guard lock(mutex);
        calls.push_back(call);
    };
    brantock::ModuleManager manager(brantock::ManagerOptions{std::nullopt, loader, observe});
    ASSERT_EQ(manager.Initialize({u"APP", {}, {TestModuleDescription()}},
                                 {{u"trace", std::u16string(trace.begin(), trace.end())}}),
              0u);
    // Without a bus binding the module binds the bus library itself; this machine has none, so
    // the binding throws inside InitializeModule's guard, before the module got its settings
    // (so it traces nothing) or ran its initialize.
    EXPECT_EQ(manager.Start(), 0x8000000Fu);
    EXPECT_FALSE(manager.IsLoaded(u"TestModule"));
    EXPECT_TRUE(ReadTrace(trace).empty());
    std::vector<std::pair<brantock::Entry, uint32_t>> entries;
    for (const auto& call : calls) {
        entries.emplace_back(call.entry, call.status);
    }
    EXPECT_EQ(entries, (std::vector<std::pair<brantock::Entry, uint32_t>>{
                           {brantock::Entry::NewModule, 0u},
                           {brantock::Entry::InitializeModule, 0x8000000Fu},
                           {brantock::Entry::DestroyModule, 0u}}));
    EXPECT_EQ(loader->opened, 1);
    EXPECT_EQ(loader->closed, 1);
}

using zeltest::CopyKind;

class SignedModuleLibraryTest : public zeltest::MachineTest {
protected:
    // A copy of the test module library in the machine's folder, as an installer leaves it.
    std::string Install(const std::string& name, CopyKind kind) const {
        return zeltest::CopyBinary(ZEL_PATH_BrantockTestModule, root() + "/Modules/" + name, kind);
    }

    static brantock::ModuleDescription DescriptionOf(const std::string& path) {
        brantock::ModuleDescription module;
        module.name = u"Copied";
        module.binaryPath = Wide(path.substr(0, path.rfind('/')));
        module.binaryFile = Wide(path.substr(path.rfind('/') + 1));
        return module;
    }

    static std::u16string Wide(const std::string& text) {
        return std::u16string(text.begin(), text.end());
    }
};

// The built library, signed by the build. (A signed copy would be a second image whose logger
// state stays behind when it is closed, so the pinned library itself is loaded.)
TEST_F(SignedModuleLibraryTest, ASignedLibraryLoadsThroughTheDefaultLoader) {
    auto library = brantock::ModuleLibrary::Open(brantock::MakeDefaultLibraryLoader(),
                                                 ZEL_PATH_BrantockTestModule);
    ASSERT_NE(library, nullptr);
    auto create =
        reinterpret_cast<const void* (*)(uint32_t)>(dlsym(kPinnedTestModule, "CreateObject"));
    ASSERT_NE(create, nullptr);
    EXPECT_EQ(&library->Table(), create(2001000));
}

TEST_F(SignedModuleLibraryTest, AnUntrustedLibraryIsRefusedAndNothingInItIsCalled) {
    for (const auto& c : zeltest::kUntrustedCopies) {
        SCOPED_TRACE(c.what);
        const std::string path = Install(std::string(c.what) + ".so", c.kind);
        std::mutex mutex;
        std::vector<brantock::EntryCall> calls;
        brantock::ManagerOptions options;
        options.entryObserver = [&](const brantock::EntryCall& call) {
            std::lock_guard lock(mutex);
            calls.push_back(call);
        };
        brantock::ModuleManager manager(std::move(options));

        ::testing::internal::CaptureStderr();
        const uint32_t status = manager.LoadModule(DescriptionOf(path));
        const std::string log = ::testing::internal::GetCapturedStderr();

        EXPECT_EQ(status, BRANTOCK_STATUS_UNSUCCESSFUL);
        EXPECT_NE(log.find("brantock: error: cannot load module library " + path +
                           ": its signature is not trusted"),
                  std::string::npos)
            << log;
        EXPECT_FALSE(manager.IsLoaded(u"Copied"));
        EXPECT_TRUE(calls.empty());
        EXPECT_FALSE(zeltest::IsMappedInProcess(path));
    }
}

}  // namespace
}  // namespace brantocktest
