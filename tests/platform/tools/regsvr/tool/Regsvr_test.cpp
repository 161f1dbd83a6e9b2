// The regsvr tool: which entries of a server library run for each command line, that a library
// failing the trust check never runs any code, and that the registered path is the file's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <windows.h>

#include "RegsvrOptions.h"
#include "support/MachineRootFixture.h"
#include "support/ProgramRunner.h"
#include "support/SignedCopy.h"

namespace {

// The class key that DllRegisterServer of the recording server fills in. Its GUID must match that
// library's class constant, and the key's default value holds the registered library path.
constexpr char16_t kClassKey[] = u"CLSID\\{6D1F4A52-3C8B-4E27-9A10-5B2E7C4D8F61}\\InprocServer32";

// Each test gets a machine root and points the server library's log there through the environment,
// which the spawned regsvr process inherits.
class RegsvrTest : public zeltest::MachineTest {
protected:
    void SetUp() override {
        // The log sits under root(), and Entries() reads it back whole, so a test sees exactly the
        // lines its runs appended.
        log_ = root() + "/entries.log";
        ::setenv("ZEL_REGSVR_TEST_LOG", log_.c_str(), 1);
    }
    // Unset so that a later test in the same process does not send a library's lines into this
    // test's file.
    void TearDown() override { ::unsetenv("ZEL_REGSVR_TEST_LOG"); }

    // Runs the built regsvr tool with the given arguments and returns its exit code.
    int Run(const std::vector<std::string>& args) {
        return zeltest::RunProgram(ZEL_PATH_regsvr, args);
    }
    std::string Entries() const { return zeltest::ReadWholeFile(log_); }

    // The registered server path of the test class, or "" when the class is not registered.
    static std::string RegisteredPath() {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CLASSES_ROOT, kClassKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
            return "";
        }
        char16_t text[1024] = {};
        // The size is in bytes and leaves one char16_t of the zeroed buffer unused, so the text
        // stays terminated even if the value fills the rest: 2048 - 2 = 2046 bytes.
        DWORD size = sizeof text - sizeof(char16_t);
        const LSTATUS status =
            RegQueryValueExW(key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size);
        RegCloseKey(key);
        if (status != ERROR_SUCCESS) {
            return "";
        }
        std::string path;
        // Narrows each unit by dropping its high byte, which holds only for the ASCII paths these
        // tests register. It stops at the first zero unit.
        for (const char16_t* c = text; *c != 0; ++c) {
            path += static_cast<char>(*c);
        }
        return path;
    }

private:
    std::string log_;
};

TEST_F(RegsvrTest, EachCommandLineRunsItsEntriesInOrder) {
    struct Case {
        std::vector<std::string> switches;
        int exitCode;
        const char* entries;
        bool registeredAfter;
    };
    // Each case gives the switches placed before the library path, the exit code, the exact log in
    // order, and whether the class key holds a path afterwards. "loaded" comes from the library's
    // constructor, so it is always first. "/n" drops the register step, "/u" turns it into
    // unregister, and with "/u" the uninstall runs before the unregister.
    const Case cases[] = {
        {{}, 0, "loaded\nregister\n", true},
        {{"/s"}, 0, "loaded\nregister\n", true},
        {{"/u"}, 0, "loaded\nunregister\n", false},
        {{"/i:hello world"}, 0, "loaded\nregister\ninstall hello world\n", true},
        {{"-I"}, 0, "loaded\nregister\ninstall \n", true},
        {{"/n", "/i:only"}, 0, "loaded\ninstall only\n", false},
        {{"/U", "/i:x"}, 0, "loaded\nuninstall x\nunregister\n", false},
        {{"/u", "/n", "/i:x"}, 0, "loaded\nuninstall x\n", false},
        // A failed install takes back the registration it followed.
        {{"/i:fail"}, 1, "loaded\nregister\ninstall fail\nunregister\n", false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.switches;
        args.push_back(ZEL_PATH_RegsvrTestServer);
        // The log and the class key are cleared before each case, so output or a registration left
        // by the previous case cannot make this one pass.
        std::filesystem::remove(root() + "/entries.log");
        RegDeleteTreeW(HKEY_CLASSES_ROOT, u"CLSID\\{6D1F4A52-3C8B-4E27-9A10-5B2E7C4D8F61}");
        SCOPED_TRACE(testing::PrintToString(c.switches));
        EXPECT_EQ(c.exitCode, Run(args));
        EXPECT_EQ(c.entries, Entries());
        EXPECT_EQ(c.registeredAfter, !RegisteredPath().empty());
    }
}

// The signed copy lives in a path with a space. Expecting exactly copy back shows the path written
// is the library file as named on the command line.
TEST_F(RegsvrTest, RegistersTheLibraryFileNotTheDescriptorItWasLoadedBy) {
    const std::string copy = zeltest::CopyBinary(ZEL_PATH_RegsvrTestServer,
                                                 root() + "/Program Files/Test/RegsvrTestServer.so",
                                                 zeltest::CopyKind::Signed);
    ASSERT_EQ(0, Run({"/s", copy}));
    EXPECT_EQ(copy, RegisteredPath());
}

TEST_F(RegsvrTest, AnUntrustedLibraryRunsNoCodeAtAll) {
    // For every kind of untrusted copy the tool must exit 1, and the log must stay empty, so even
    // the library's constructor never ran.
    for (const auto& untrusted : zeltest::kUntrustedCopies) {
        SCOPED_TRACE(untrusted.what);
        const std::string copy = zeltest::CopyBinary(
            ZEL_PATH_RegsvrTestServer, root() + "/copy/RegsvrTestServer.so", untrusted.kind);
        EXPECT_EQ(1, Run({copy}));
        EXPECT_EQ("", Entries());
        EXPECT_EQ("", RegisteredPath());
    }
    // A missing file fails with the same exit code 1 as an untrusted one.
    EXPECT_EQ(1, Run({root() + "/missing.so"}));
}

// Each command line must be refused twice: by the parser, with exactly this reason, and by the
// tool with exit code 2. That code is kept apart from the 1 of a failed run.
TEST(RegsvrOptionsTest, RefusesCommandLinesWindowsRefuses) {
    const struct {
        std::vector<std::string> args;
        std::string reason;
    } bad[] = {
        {{}, "no library named"},
        {{"/n", "a.so"}, "/n needs /i"},
        {{"-x", "a.so"}, "unknown switch -x"},
        {{"/u"}, "no library named"},  // a switch is no library
        {{"a.so", "b.so"}, "one library at a time: b.so is a second one"},
        {{"/i:\xff", "a.so"}, "the text after /i: is not valid UTF-8"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::string reason;
        EXPECT_FALSE(regsvr::ParseOptions(c.args, &reason));
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(2, zeltest::RunProgram(ZEL_PATH_regsvr, c.args));
    }
}

}  // namespace
