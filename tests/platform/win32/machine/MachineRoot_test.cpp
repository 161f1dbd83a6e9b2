/*
 * Tests how win32::MachineRoot reads the machine root from ZEL_MACHINE_ROOT, which values it
 * refuses and with what error, and how MachinePath joins onto it. For a process running as root it
 * also tests the ownership and mode checks that CheckRootsMachineRoot makes on each folder and
 * link up to "/".
 */
#include "machine/MachineRoot.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/MachineRootFixture.h"
#include "support/OtherUser.h"

namespace {

TEST(MachineRootTest, ResolvesTheFolderNamedByTheEnvironment) {
    zeltest::MachineRoot machine;
    // With the fixture's folder in the variable, MachineRoot gives it back as is, and MachinePath
    // adds the relative part after one slash.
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
    // Each case sets the variable afresh, so no case depends on the one before. An empty value
    // counts as unset.
    for (const auto& c : cases) {
        if (c.value == nullptr) {
            ::unsetenv("ZEL_MACHINE_ROOT");
        } else {
            ::setenv("ZEL_MACHINE_ROOT", c.value, 1);
        }
        EXPECT_EQ(win32::MachineRoot().error, c.error) << (c.value ? c.value : "(unset)");
    }
}

// A process running as root takes only a machine root that root alone may change, up to "/",
// as written and as resolved: the part that fails is named. A sticky folder of root's above it
// (as /tmp) is allowed; the root itself may not be sticky, nor reached through a user's link.
TEST(MachineRootTest, ARootProcessRefusesARootAnotherUserCouldChange) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give folders to another user";
    }
    zeltest::MachineRoot machine;
    const std::string base = machine.path();
    const auto folder = [&](const std::string& name, mode_t mode, uid_t owner = 0) {
        const std::string path = base + "/" + name;
        // Made 0700 and then set with chmod, since mkdir's mode passes through the umask. The
        // group is always root's, so the 0775 folder is refused on its group write bit alone.
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << name;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0) << name;
        ASSERT_EQ(::chown(path.c_str(), owner, 0), 0) << name;
    };
    const auto link = [&](const std::string& to, const std::string& name, uid_t owner = 0) {
        const std::string path = base + "/" + name;
        ASSERT_EQ(::symlink((base + "/" + to).c_str(), path.c_str()), 0) << name;
        // lchown gives the link itself to the owner and leaves its target as it was.
        ASSERT_EQ(::lchown(path.c_str(), owner, 0), 0) << name;
    };
    folder("safe", 0755);
    folder("users", 0755, zeltest::kNobodyId);
    folder("users/inner", 0755);
    folder("open", 0777);
    folder("open/inner", 0755);
    folder("sticky", 01777);
    folder("sticky/inner", 0755);
    folder("group", 0775);
    link("users/inner", "to-users");
    link("safe", "sticky/users-link", zeltest::kNobodyId);
    link("safe", "sticky/roots-link");
    // Worked: users/inner is root's 0755, but its parent belongs to nobody, so the walk up names
    // users. to-users is root's link but resolves into users/inner, so it names users too.
    // sticky/inner is taken under root's 01777 folder, while sticky itself is refused as a root.
    const struct {
        std::string root;
        std::string offender;  // empty: taken
    } cases[] = {
        {"safe", ""},
        {"sticky/inner", ""},
        {"sticky/roots-link", ""},
        {"users", "users"},
        {"users/inner", "users"},
        {"to-users", "users"},
        {"open", "open"},
        {"open/inner", "open"},
        {"sticky", "sticky"},
        {"group", "group"},
        {"sticky/users-link", "sticky/users-link"},
    };
    for (const auto& c : cases) {
        const std::string path = base + "/" + c.root;
        SCOPED_TRACE(c.root);
        ::setenv("ZEL_MACHINE_ROOT", path.c_str(), 1);
        const auto root = win32::MachineRoot();
        std::string offender;
        // Returns 0 or the error and fills offender with the path that fails, so both the reason
        // and the place are compared.
        const DWORD checked = win32::CheckRootsMachineRoot(path, &offender);
        if (c.offender.empty()) {
            EXPECT_TRUE(root.ok());
            EXPECT_EQ(checked, 0u);
            EXPECT_EQ(offender, "");
        } else {
            EXPECT_EQ(root.error, DWORD(ERROR_ACCESS_DENIED));
            EXPECT_EQ(checked, DWORD(ERROR_ACCESS_DENIED));
            EXPECT_EQ(offender, base + "/" + c.offender);
        }
    }
    // Only root is held to it: a user's own folder is that user's machine.
    ::setenv("ZEL_MACHINE_ROOT", (base + "/users").c_str(), 1);
    // The child's exit status is 0 only if MachineRoot accepted the folder that nobody owns.
    EXPECT_EQ(zeltest::RunAsNobody(base, [] { return win32::MachineRoot().ok() ? 0 : 1; }), 0);
}

}  // namespace
