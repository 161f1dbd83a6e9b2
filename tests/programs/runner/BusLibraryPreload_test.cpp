#include "programs/runner/BusLibraryPreload.h"

#include <gtest/gtest.h>

#include <string>

#include <windows.h>
#include <zelmachine.h>

#include "diagnostics/testing/LogCapture.h"
#include "support/InstallDir.h"
#include "support/MachineRootFixture.h"
#include "support/SignedCopy.h"

namespace {

using Quillon::ZEL::BusLibraryPreload;

class BusLibraryPreloadTest : public zeltest::MachineTest {
protected:
    void SetUp() override {
        ASSERT_EQ(ZelSetUpMachine(), static_cast<DWORD>(ERROR_SUCCESS));
        ASSERT_EQ(zeltest::SetInstallDir(u"SOFTWARE\\QUILLON\\KEELBASE", Folder() + "/"),
                  ERROR_SUCCESS);
    }
    std::string Folder() const { return root() + "/keelbase"; }
    // The name the bus client loads the library under.
    std::u16string LoadedName() const {
        const std::string path = Folder() + "/Tidewire.so";
        return std::u16string(path.begin(), path.end());
    }
    bool Loaded() const { return GetModuleHandleW(LoadedName().c_str()) != nullptr; }
};

// The bus client then finds the library loaded under its own name; the preload's reference ends
// with it. Nothing is logged either way: a missing or refused library is the client's to report.
TEST_F(BusLibraryPreloadTest, LoadsATrustedLibraryUnderTheClientsNameAndNothingElse) {
    const struct {
        const char* what;
        bool install;
        zeltest::CopyKind kind;
        bool loaded;
    } cases[] = {
        {"signed", true, zeltest::CopyKind::Signed, true},
        {"unsigned", true, zeltest::CopyKind::Unsigned, false},
        {"changed after signing", true, zeltest::CopyKind::ByteChanged, false},
        {"missing", false, zeltest::CopyKind::Signed, false},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(Folder());
        if (c.install) {
            zeltest::CopyBinary(ZEL_PATH_Tidewire, Folder() + "/Tidewire.so", c.kind);
        }
        ETWLogging::testing::LogCapture logs;
        {
            BusLibraryPreload preload;
            preload.Wait();
            EXPECT_EQ(Loaded(), c.loaded) << c.what;
            preload.Wait();  // a second wait returns at once
        }
        EXPECT_FALSE(Loaded()) << c.what;
        EXPECT_TRUE(logs.Records().empty()) << c.what;
    }
}

}  // namespace
