#include "machine/MachineRoot.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include "support/MachineRootFixture.h"

namespace {

TEST(MachineRootTest, ResolvesTheFolderNamedByTheEnvironment) {
    zeltest::MachineRoot machine;
    auto root = win32::MachineRoot();
    ASSERT_TRUE(root.ok());
    EXPECT_EQ(root.value, machine.path());
    auto path = win32::MachinePath("registry/registry.db");
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(path.value, machine.path() + "/registry/registry.db");
}

TEST(MachineRootTest, RefusesUnsetRelativeAndMissingRoots) {
    zeltest::MachineRoot machine;  // restores the variable afterwards
    const struct {
        const char* value;
        DWORD error;
    } cases[] = {
        {nullptr, ERROR_BAD_ENVIRONMENT},
        {"", ERROR_BAD_ENVIRONMENT},
        {"relative/root", ERROR_BAD_PATHNAME},
        {"/nonexistent/zel-machine-root", ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases) {
        if (c.value == nullptr) {
            ::unsetenv("ZEL_MACHINE_ROOT");
        } else {
            ::setenv("ZEL_MACHINE_ROOT", c.value, 1);
        }
        EXPECT_EQ(win32::MachineRoot().error, c.error) << (c.value ? c.value : "(unset)");
    }
}

}  // namespace
