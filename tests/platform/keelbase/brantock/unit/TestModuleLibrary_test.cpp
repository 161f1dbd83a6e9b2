// The test module library as every module library is built: its four exports, its one table,
// and the module manager driving it without a bus (the module binds none itself yet, so its
// initialisation fails and the manager undoes the load).
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TestModuleSupport.h"
#include "support/MachineRootFixture.h"

namespace brantocktest {
namespace {

TEST(ModuleLibraryExportsTest, ExportsOnlyTheFourEntries) {
    EXPECT_EQ(
        ExportedSymbols(BRANTOCK_TEST_MODULE_PATH),
        (std::set<std::string>{"CreateObject", "ReleaseObject", "GetVersionNum", "GetVersionStr"}));
    void* library = dlopen(BRANTOCK_TEST_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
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
    brantock::ModuleManager manager;
    ASSERT_EQ(manager.Initialize({u"APP", {}, {TestModuleDescription()}},
                                 {{u"trace", std::u16string(trace.begin(), trace.end())}}),
              0u);
    // Without a bus binding base initialisation refuses the missing bus.
    EXPECT_EQ(manager.Start(), 0x80000008u);
    EXPECT_FALSE(manager.IsLoaded(u"TestModule"));
    EXPECT_EQ(Steps(ReadTrace(trace)), (std::vector<std::string>{"destroy"}));
}

}  // namespace
}  // namespace brantocktest
