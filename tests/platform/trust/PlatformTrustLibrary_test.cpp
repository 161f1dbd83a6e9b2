// The platform trust library (qntrust) and the signing tool.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <filesystem>
#include <string>
#include <vector>

#include <windows.h>

#include "platform/win32/trust/TrustTestSupport.h"
#include "support/MachineRootFixture.h"
#include "testing/TestPki.h"

// The library's interface as its callers see it: the sixth operation validates. It must not
// have internal linkage, or the compiler, seeing no implementation, calls the pure-virtual trap.
struct ValidationResult {
    // Validate fills both fields. The cases below expect status 2 on every path, and trust 9 only
    // for the signed library.
    DWORD status;
    DWORD trust;
};

// Only the slot order matters here: five placeholder entries put Validate sixth in the table,
// where the library's implementation sits. Op1 to Op5 are never called.
struct IValidation {
    virtual void Op1() = 0;
    virtual void Op2() = 0;
    virtual void Op3() = 0;
    virtual void Op4() = 0;
    virtual void Op5() = 0;
    virtual HRESULT Validate(LPCWSTR path, DWORD flags, ValidationResult* result) = 0;

protected:
    // The destructor is protected and not virtual, so a caller cannot delete the library's object
    // through this pointer.
    ~IValidation() = default;
};

namespace {

using GetInterfaceFn = DWORD (*)(const char*, void**);

// The library is not this program: calls into it skip the sanitizer's C++ type check.
__attribute__((no_sanitize("vptr"))) HRESULT Validate(void* validation, LPCWSTR path, DWORD flags,
                                                      ValidationResult* result) {
    // Turns the raw pointer handed out by NotComDllGetInterface back into the interface and makes
    // the sixth-slot call.
    return static_cast<IValidation*>(validation)->Validate(path, flags, result);
}

using trusttest::Wide;

// Path places each file the test creates inside the machine root.
class PlatformTrustLibraryTest : public zeltest::MachineTest {
protected:
    std::string Path(const std::string& name) const { return root() + "/" + name; }
};

TEST_F(PlatformTrustLibraryTest, HandsOutTheValidationInterfaceUnderBothNames) {
    HMODULE library = LoadLibraryW(Wide(ZEL_PATH_qntrust).c_str());
    ASSERT_NE(library, nullptr);
    auto get = reinterpret_cast<GetInterfaceFn>(
        reinterpret_cast<void*>(GetProcAddress(library, "NotComDllGetInterface")));
    ASSERT_NE(get, nullptr);
    // The second name is asked for before the first. Each call must return 0 and a non-null
    // pointer.
    void* second = nullptr;
    void* first = nullptr;
    EXPECT_EQ(get("OrvValidationControl2", &second), 0u);
    EXPECT_EQ(get("OrvValidationControl", &first), 0u);
    EXPECT_NE(second, nullptr);
    EXPECT_NE(first, nullptr);
    // The out pointer is preset to a non-null value, so the test sees the unknown-name failure
    // clear it to null.
    void* other = reinterpret_cast<void*>(1);
    EXPECT_EQ(get("SomethingElse", &other), static_cast<DWORD>(ERROR_NOT_FOUND));
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(get("OrvValidationControl", nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // The interface outlives the loader's handle.
    EXPECT_TRUE(FreeLibrary(library));
    // The pointer from the second name is used after FreeLibrary, so the library must stay loaded
    // for as long as it is used.
    void* validation = second;
    const std::string unsignedCopy = Path("unsigned.so");
    std::filesystem::copy_file(ZEL_PATH_zel_trust_test_library, unsignedCopy);
    // With flags 0x200 and with flags 4, the signed library gives the same result. A missing file
    // gives the same result as an unsigned one.
    const struct {
        const char* what;
        std::string path;
        DWORD flags;
        ValidationResult expected;
    } cases[] = {
        {"signed, new platform", ZEL_PATH_zel_trust_test_library, 0x200, {2, 9}},
        {"signed, old platform", ZEL_PATH_zel_trust_test_library, 4, {2, 9}},
        {"unsigned", unsignedCopy, 0x200, {2, 0}},
        {"missing", Path("missing.so"), 4, {2, 0}},
    };
    for (const auto& c : cases) {
        // The 0xFF prefill shows that Validate writes both fields in every case.
        ValidationResult result{0xFF, 0xFF};
        Validate(validation, Wide(c.path).c_str(), c.flags, &result);
        EXPECT_EQ(result.status, c.expected.status) << c.what;
        EXPECT_EQ(result.trust, c.expected.trust) << c.what;
    }
    // A null path must fail with E_INVALIDARG before anything is written, so status keeps its 0.
    ValidationResult untouched{0, 0};
    EXPECT_EQ(Validate(validation, nullptr, 4, &untouched), E_INVALIDARG);
    EXPECT_EQ(untouched.status, 0u);
    EXPECT_EQ(Validate(validation, Wide(ZEL_PATH_zel_trust_test_library).c_str(), 4, nullptr),
              E_POINTER);
}

using trusttest::VerifyFile;
using zeltrust::testing::RunProgram;

// The binary is signed detached and the script with --embed, each with its own certificate and the
// shared chain. Each file must then verify with 0.
TEST_F(PlatformTrustLibraryTest, SignToolSignsFilesAndScripts) {
    const std::string dir = ZEL_SIGNING_DIR_FOR_TESTS;
    const std::string binary = Path("tool.so");
    std::filesystem::copy_file(ZEL_PATH_zel_trust_test_library, binary);
    EXPECT_EQ(RunProgram({ZEL_PATH_sign, "--cert", dir + "/signer.pem", "--key",
                          dir + "/signer.key", "--chain", dir + "/chain.pem", binary}),
              0);
    EXPECT_EQ(VerifyFile(binary), 0);

    const std::string script = Path("list.js");
    { std::ofstream(script) << "[VER]\n8\n"; }
    EXPECT_EQ(
        RunProgram({ZEL_PATH_sign, "--cert", dir + "/list-signer.pem", "--key",
                    dir + "/list-signer.key", "--chain", dir + "/chain.pem", "--embed", script}),
        0);
    EXPECT_EQ(VerifyFile(script), 0);

    // Exit 2 is for usage errors. A certificate file that does not exist ends the run with 1, and
    // the signature from the first run still verifies.
    EXPECT_EQ(RunProgram({ZEL_PATH_sign, binary}), 2);  // no certificate: usage
    EXPECT_EQ(RunProgram({ZEL_PATH_sign, "--cert", Path("none.pem"), "--key", dir + "/signer.key",
                          binary}),
              1);
    EXPECT_EQ(VerifyFile(binary), 0);  // a failed run leaves the old signature
}

// One of the two named files is missing, so the run fails with 1. The present file must get no
// ".sig" beside it, so signing is all or nothing.
TEST_F(PlatformTrustLibraryTest, SignToolSignsNothingWhenOneFileIsMissing) {
    const std::string dir = ZEL_SIGNING_DIR_FOR_TESTS;
    const std::string binary = Path("present.so");
    std::filesystem::copy_file(ZEL_PATH_zel_trust_test_library, binary);
    EXPECT_EQ(
        RunProgram({ZEL_PATH_sign, "--cert", dir + "/signer.pem", "--key", dir + "/signer.key",
                    "--chain", dir + "/chain.pem", binary, Path("missing.so")}),
        1);
    EXPECT_FALSE(std::filesystem::exists(binary + ".sig"));
}

}  // namespace
