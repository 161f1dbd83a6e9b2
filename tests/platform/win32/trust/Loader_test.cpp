// Contract tests of the library loader: one open descriptor from check to load, module handles,
// names and references.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>
#include <string>

#include <windows.h>
#include <libloaderapi.h>
#include <zelmodule.h>

#include "TrustTestSupport.h"
#include "support/MachineRootFixture.h"

namespace {

using namespace trusttest;

using AnswerFn = int (*)();

class LoaderTest : public zeltest::MachineTest {
protected:
    std::string Path(const std::string& name) const { return root() + "/" + name; }
};

// The result is as long as the character count GetModuleFileNameW reports; the 1024-character
// buffer bounds that count.
std::u16string ModuleName(HMODULE module) {
    WCHAR buffer[1024];
    const DWORD n = GetModuleFileNameW(module, buffer, 1024);
    return std::u16string(buffer, n);
}

// Looks the module up by path without adding a reference, so the check itself never keeps the
// library loaded.
bool IsLoaded(const std::string& path) {
    HMODULE module = nullptr;
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, Wide(path).c_str(),
                              &module) == TRUE;
}

TEST_F(LoaderTest, LoadsFindsNamesAndFreesALibrary) {
    const std::string path = BuildSignedCopy(ZEL_PATH_zel_trust_test_library, Path("answer.so"));
    HMODULE module = LoadLibraryExW(Wide(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(module, nullptr) << GetLastError();
    auto answer = reinterpret_cast<AnswerFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "ZelTrustTestAnswer")));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    // A missing export gives null and sets ERROR_PROC_NOT_FOUND.
    EXPECT_EQ(GetProcAddress(module, "NoSuchFunction"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));

    // The library is named by the path it was opened by, not by its descriptor.
    EXPECT_EQ(ModuleName(module), Wide(path));
    // ModuleFileNameOfAddress maps an address inside the library back to the same path.
    EXPECT_EQ(win32::ModuleFileNameOfAddress(reinterpret_cast<const void*>(answer)), Wide(path));
    HMODULE fromAddress = nullptr;
    ASSERT_TRUE(GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(answer), &fromAddress));
    EXPECT_EQ(fromAddress, module);
    HMODULE byName = nullptr;
    // A lookup by bare file name ignores case, so ANSWER.SO finds answer.so.
    ASSERT_TRUE(
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, u"ANSWER.SO", &byName));
    EXPECT_EQ(byName, module);

    // A second load of the same file is the same module; each load is freed once.
    HMODULE again = LoadLibraryW(Wide(path).c_str());
    EXPECT_EQ(again, module);
    // Two loads took two references. After one free the library is still loaded; after the second
    // it is gone.
    EXPECT_TRUE(FreeLibrary(again));
    EXPECT_TRUE(IsLoaded(path));
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_FALSE(IsLoaded(path));
}

// GetModuleHandleExW with flags 0 adds a reference just as a load does, so the library outlives
// the free of the original handle.
TEST_F(LoaderTest, ReferenceFromGetModuleHandleExKeepsTheLibrary) {
    const std::string path = BuildSignedCopy(ZEL_PATH_zel_trust_test_library, Path("kept.so"));
    HMODULE module = LoadLibraryW(Wide(path).c_str());
    ASSERT_NE(module, nullptr);
    HMODULE extra = nullptr;
    ASSERT_TRUE(GetModuleHandleExW(0, Wide(path).c_str(), &extra));
    EXPECT_EQ(extra, module);
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_TRUE(IsLoaded(path));
    EXPECT_TRUE(FreeLibrary(extra));
    EXPECT_FALSE(IsLoaded(path));
}

TEST_F(LoaderTest, WindowsStylePathsLoad) {
    const std::string path = BuildSignedCopy(ZEL_PATH_zel_trust_test_library, Path("windows.so"));
    std::string windowsStyle = path;
    std::replace(windowsStyle.begin(), windowsStyle.end(), '/', '\\');
    HMODULE module = LoadLibraryW(Wide("\\\\?\\" + windowsStyle).c_str());
    ASSERT_NE(module, nullptr) << GetLastError();
    EXPECT_EQ(ModuleName(module), Wide(path));
    FreeLibrary(module);
}

TEST_F(LoaderTest, FailuresGiveTheirErrors) {
    const std::string text = Path("text.so");
    WriteFile(text, "not a library");
    const struct {
        const char* what;
        std::string path;
        DWORD flags;
        DWORD expected;
    } cases[] = {
        {"missing file", Path("missing.so"), 0, ERROR_MOD_NOT_FOUND},
        {"missing folder", Path("nowhere/missing.so"), 0, ERROR_MOD_NOT_FOUND},
        {"a folder", root(), 0, ERROR_ACCESS_DENIED},
        {"not a library", text, 0, ERROR_BAD_EXE_FORMAT},
        {"as a data file", ZEL_PATH_zel_trust_test_library, LOAD_LIBRARY_AS_DATAFILE,
         ERROR_NOT_SUPPORTED},
        {"unknown flag", ZEL_PATH_zel_trust_test_library, 0x80000000u, ERROR_INVALID_PARAMETER},
        {"empty name", "", 0, ERROR_INVALID_PARAMETER},
    };
    // The last error is cleared before each call, so the expected code is known to come from that
    // call.
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(LoadLibraryExW(Wide(c.path).c_str(), nullptr, c.flags), nullptr) << c.what;
        EXPECT_EQ(GetLastError(), c.expected) << c.what;
    }
    EXPECT_EQ(LoadLibraryExW(nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A pointer that is not a module makes FreeLibrary report ERROR_MOD_NOT_FOUND, but
    // GetProcAddress reports ERROR_INVALID_HANDLE.
    int notAModule = 0;
    EXPECT_FALSE(FreeLibrary(reinterpret_cast<HMODULE>(&notAModule)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(GetProcAddress(reinterpret_cast<HMODULE>(&notAModule), "x"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// The test and RecordingVerifier share this through the context pointer. It records what the
// verifier was shown, supplies the verifier's answer, and, when swapWith is set, names the file
// that is renamed over path.
struct VerifierCall {
    std::u16string opened;
    std::u16string requested;
    DWORD answer = 0;
    std::string swapWith;  // moved over the requested path while the check runs
    std::string path;
};

// This is the verifier callback passed to ZelLoadLibraryVerifiedW. It stores the opened and
// requested names, performs the rename if asked, and returns answer. The tests show that 0 lets
// the load proceed, while ERROR_ACCESS_DENIED stops it and becomes the load's last error.
DWORD RecordingVerifier(LPCWSTR opened, LPCWSTR requested, void* context) {
    auto* call = static_cast<VerifierCall*>(context);
    call->opened = opened;
    call->requested = requested;
    if (!call->swapWith.empty()) {
        std::filesystem::rename(call->swapWith, call->path);
    }
    return call->answer;
}

// The verifier is given a /proc/self/fd path for the descriptor the loader opened, along with the
// path asked for. A refusal leaves nothing loaded, and a null verifier is an invalid parameter.
TEST_F(LoaderTest, VerifierSeesTheOpenedFileAndCanRefuseIt) {
    const std::string path = BuildSignedCopy(ZEL_PATH_zel_trust_test_library, Path("checked.so"));
    VerifierCall call;
    call.answer = ERROR_ACCESS_DENIED;
    EXPECT_EQ(ZelLoadLibraryVerifiedW(Wide(path).c_str(), 0, RecordingVerifier, &call), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(call.requested, Wide(path));
    EXPECT_EQ(call.opened.rfind(u"/proc/self/fd/", 0), 0u);
    EXPECT_FALSE(IsLoaded(path));

    call.answer = 0;
    HMODULE module = ZelLoadLibraryVerifiedW(Wide(path).c_str(), 0, RecordingVerifier, &call);
    ASSERT_NE(module, nullptr);
    FreeLibrary(module);
    EXPECT_EQ(ZelLoadLibraryVerifiedW(Wide(path).c_str(), 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// The rename during the check puts the other library at path. Loading goes through the descriptor
// opened before the check, so the checked file is still what loads.
TEST_F(LoaderTest, FileReplacedDuringTheCheckIsNotWhatLoads) {
    const std::string path = BuildSignedCopy(ZEL_PATH_zel_trust_test_library, Path("swapped.so"));
    const std::string other = BuildSignedCopy(ZEL_PATH_zel_trust_test_other, Path("other.so"));
    VerifierCall call;
    call.swapWith = other;
    call.path = path;
    HMODULE module = ZelLoadLibraryVerifiedW(Wide(path).c_str(), 0, RecordingVerifier, &call);
    ASSERT_NE(module, nullptr);
    // What loaded is the file that was checked, though the path now names the other library.
    EXPECT_NE(GetProcAddress(module, "ZelTrustTestAnswer"), nullptr);
    EXPECT_EQ(GetProcAddress(module, "ZelTrustTestOther"), nullptr);
    FreeLibrary(module);
}

TEST_F(LoaderTest, LibrariesLoadedOneAfterAnotherStayApart) {
    // Descriptor numbers are reused once closed: a later library must not be taken for an
    // earlier one loaded under the same descriptor name.
    for (int round = 0; round < 3; ++round) {
        const std::string first = BuildSignedCopy(ZEL_PATH_zel_trust_test_library,
                                                  Path("first" + std::to_string(round) + ".so"));
        const std::string second = BuildSignedCopy(ZEL_PATH_zel_trust_test_other,
                                                   Path("second" + std::to_string(round) + ".so"));
        HMODULE a = LoadLibraryW(Wide(first).c_str());
        ASSERT_NE(a, nullptr);
        // Freeing a releases its descriptor number, which b's load may then reuse.
        FreeLibrary(a);
        HMODULE b = LoadLibraryW(Wide(second).c_str());
        ASSERT_NE(b, nullptr);
        EXPECT_NE(GetProcAddress(b, "ZelTrustTestOther"), nullptr) << round;
        // A library that stays loaded (the system loader holds it) keeps its name too.
        void* held = ::dlopen(second.c_str(), RTLD_NOW | RTLD_NOLOAD);
        FreeLibrary(b);
        // first is loaded again while the dlopen reference may still hold second. It must resolve
        // to first's own exports, not to second's.
        HMODULE c = LoadLibraryW(Wide(first).c_str());
        ASSERT_NE(c, nullptr);
        EXPECT_NE(GetProcAddress(c, "ZelTrustTestAnswer"), nullptr) << round;
        FreeLibrary(c);
        if (held != nullptr) {
            ::dlclose(held);
        }
    }
}

// A null module names the program. A 4-character buffer receives 3 characters and a null; the call
// returns 4 and sets ERROR_INSUFFICIENT_BUFFER.
TEST_F(LoaderTest, ProgramAndNamesOfModules) {
    EXPECT_EQ(ModuleName(nullptr), Wide(std::filesystem::read_symlink("/proc/self/exe").string()));
    WCHAR small[4];
    EXPECT_EQ(GetModuleFileNameW(nullptr, small, 4), 4u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(small[3], u'\0');

    HMODULE program = nullptr;
    ASSERT_TRUE(GetModuleHandleExW(0, nullptr, &program));
    EXPECT_NE(program, nullptr);
    EXPECT_TRUE(FreeLibrary(program));
    // none is preset to a nonzero value, so the test can see that a failed lookup writes null to
    // the output.
    HMODULE none = reinterpret_cast<HMODULE>(1);
    EXPECT_FALSE(GetModuleHandleExW(0, u"no-such-library.so", &none));
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    // PIN combined with UNCHANGED_REFCOUNT is rejected as an invalid parameter.
    EXPECT_FALSE(GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, nullptr,
        &none));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A stack address lies inside no module, so the lookup from that address fails.
    int onTheStack = 0;
    EXPECT_FALSE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                    reinterpret_cast<LPCWSTR>(&onTheStack), &none));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

}  // namespace
