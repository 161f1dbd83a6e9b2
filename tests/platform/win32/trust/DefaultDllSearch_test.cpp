// The process-wide library search (SetDefaultDllDirectories) and the layer's kernel32 handle.
// Restricting the search cannot be undone, so those cases run in a child process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include <windows.h>
#include <libloaderapi.h>

#include "TrustTestSupport.h"
#include "support/MachineRootFixture.h"
#include "support/ForkedProcess.h"

namespace {

using namespace trusttest;
namespace fs = std::filesystem;

using AnswerFn = int (*)();

class DefaultDllSearchTest : public zeltest::MachineTest {};

// Returns the folder of the running test program, read from the /proc/self/exe link.
std::string ProgramFolder() {
    return fs::read_symlink("/proc/self/exe").parent_path().string();
}

// 0 when the library loads and answers, else a code naming the step.
int LoadsAndAnswers(const std::u16string& name) {
    HMODULE module = LoadLibraryW(name.c_str());
    if (module == nullptr) {
        return 1;
    }
    auto answer = reinterpret_cast<AnswerFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "ZelTrustTestAnswer")));
    // 1 means the load failed. 2 means the export is missing or returned something other than 42.
    // The module is freed in both cases.
    const int result = answer != nullptr && answer() == 42 ? 0 : 2;
    FreeLibrary(module);
    return result;
}

// By bare name, the copy in the program folder is found before SetDefaultDllDirectories. After the
// call, only full paths and the system folder under root() are searched.
TEST_F(DefaultDllSearchTest, SystemFolderOnlyAfterTheCall) {
    // The process id in the file name keeps concurrent runs from sharing a copy in the program
    // folder.
    const std::string bare = "zel-search-" + std::to_string(::getpid()) + ".so";
    const std::string inProgramFolder = ProgramFolder() + "/" + bare;
    const std::string current = root() + "/current";
    const std::string system = root() + "/Windows/System32";
    fs::create_directories(current);
    fs::create_directories(system);
    fs::copy_file(ZEL_PATH_zel_trust_test_library, inProgramFolder,
                  fs::copy_options::overwrite_existing);
    fs::copy_file(ZEL_PATH_zel_trust_test_library, current + "/" + bare);

    // Each return code from 10 to 16 names the step that failed in the child.
    zeltest::ForkedProcess child([&](zeltest::ForkedProcess&) -> int {
        if (::chdir(current.c_str()) != 0) {
            return 10;
        }
        if (LoadsAndAnswers(Wide(bare)) != 0) {
            return 11;  // before the call the program's folder is searched
        }
        if (SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) != TRUE) {
            return 12;
        }
        SetLastError(0);
        if (LoadLibraryW(Wide(bare).c_str()) != nullptr ||
            GetLastError() != static_cast<DWORD>(ERROR_MOD_NOT_FOUND)) {
            return 13;  // neither the program's folder nor the current one
        }
        if (LoadLibraryExW(Wide(bare).c_str(), nullptr, 0) != nullptr) {
            return 14;
        }
        if (LoadsAndAnswers(Wide(inProgramFolder)) != 0) {
            return 15;  // a full path loads as given
        }
        std::error_code ec;
        // The system-folder copy is made only after the restriction, so the earlier bare-name
        // loads cannot have found it there.
        fs::copy_file(ZEL_PATH_zel_trust_test_library, system + "/" + bare, ec);
        if (ec || LoadsAndAnswers(Wide(bare)) != 0) {
            return 16;  // the system folder's copy
        }
        return 0;
    });
    const int code = child.Join();
    // The program-folder copy lies outside root(), so it is removed here after the child exits.
    fs::remove(inProgramFolder);
    EXPECT_EQ(code, 0);
}

// Every rejected flag set fails and leaves the search unchanged, which is why these cases can run
// in the test process itself.
TEST_F(DefaultDllSearchTest, FlagsOtherThanSystemFolderChangeNothing) {
    struct Case {
        DWORD flags;
        DWORD error;
    };
    // Zero, LOAD_WITH_ALTERED_SEARCH_PATH and SYSTEM32 plus a non-search bit are invalid. Other
    // search flags, alone or with SYSTEM32, are reported as not supported.
    const Case cases[] = {
        {0, ERROR_INVALID_PARAMETER},
        {LOAD_WITH_ALTERED_SEARCH_PATH, ERROR_INVALID_PARAMETER},
        {LOAD_LIBRARY_SEARCH_SYSTEM32 | 0x1, ERROR_INVALID_PARAMETER},
        {LOAD_LIBRARY_SEARCH_DEFAULT_DIRS, ERROR_NOT_SUPPORTED},
        {LOAD_LIBRARY_SEARCH_APPLICATION_DIR, ERROR_NOT_SUPPORTED},
        {LOAD_LIBRARY_SEARCH_USER_DIRS | LOAD_LIBRARY_SEARCH_SYSTEM32, ERROR_NOT_SUPPORTED},
    };
    const std::string bare = "zel-flags-" + std::to_string(::getpid()) + ".so";
    const std::string inProgramFolder = ProgramFolder() + "/" + bare;
    fs::copy_file(ZEL_PATH_zel_trust_test_library, inProgramFolder,
                  fs::copy_options::overwrite_existing);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        EXPECT_EQ(SetDefaultDllDirectories(c.flags), FALSE);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // The program's folder is still searched.
    EXPECT_EQ(LoadsAndAnswers(Wide(bare)), 0);
    fs::remove(inProgramFolder);
}

// kernel32 is matched regardless of case, and its SetDefaultDllDirectories export is the same
// function the test links to. A shortened name and the .so form find nothing, while null names the
// program.
TEST(Kernel32HandleTest, NamesTheLayerInAnyCase) {
    for (const char16_t* name : {u"kernel32.dll", u"KERNEL32.DLL", u"Kernel32.Dll"}) {
        HMODULE module = GetModuleHandleW(name);
        ASSERT_NE(module, nullptr);
        EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(module, "SetDefaultDllDirectories")),
                  reinterpret_cast<void*>(&SetDefaultDllDirectories));
    }
    EXPECT_EQ(GetModuleHandleW(u"kernel32.dl"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(GetModuleHandleW(u"kernel32.dll.so"), nullptr);
    EXPECT_NE(GetModuleHandleW(nullptr), nullptr);  // the program
}

}  // namespace
