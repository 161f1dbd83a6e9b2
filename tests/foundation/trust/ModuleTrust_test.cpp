// The four trust checks the system calls: files, library loads, code addresses and COM objects.
#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>

#include <string>
#include <thread>

#include "TrustTestSupport.h"
#include "foundation/trust/ModuleTrust.h"
#include "foundation/trust/TrustedListStore.h"
#include "support/MachineRootFixture.h"

namespace {

using namespace trusttest;

class ModuleTrustTest : public zeltest::MachineTest {
protected:
    // The process-wide store is reloaded so a list written by an earlier test does not carry over.
    void SetUp() override { Ambertide::trust::TrustedListStore::processStore().reload(); }
    std::string Path(const std::string& name) const { return root() + "/" + name; }
};

TEST_F(ModuleTrustTest, LibrarySignedByTheBuildLoads) {
    const std::string path = Copy(ZEL_PATH_zel_trust_test_library, Path("trusted.so"), true);
    // IsFileTrusted answers 0 for the signed copy. IsModuleAtAddressTrusted also answers 0 for an
    // exported function's address inside the loaded library.
    EXPECT_EQ(IsFileTrusted(Wide(path).c_str()), 0u);
    HMODULE module = TrustedLoadLibraryExW(Wide(path).c_str(), 0);
    ASSERT_NE(module, nullptr) << GetLastError();
    const auto answer = GetProcAddress(module, "ZelTrustTestAnswer");
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(IsModuleAtAddressTrusted(reinterpret_cast<const void*>(answer)), 0u);
    FreeLibrary(module);
}

TEST_F(ModuleTrustTest, UntrustedLibrariesAreRefusedWithAccessDenied) {
    const auto intermediate = pki::BuildIntermediate();
    pki::CertificateOptions refused;
    refused.serialHex = "5EED0F7A1C";
    const auto refusedSigner = pki::Issue(intermediate, refused);
    pki::CertificateOptions otherOrganisation;
    otherOrganisation.organisation = "Elsewhere Ltd";
    // The list that refuses one serial (newer than the built-in lists).
    SignedList(DefaultListPath(), "[VER]\n8\n[ORG]\nQuillon Build Signing\n[SER]\n" +
                                      pki::SerialHex(refusedSigner.certificatePem) + "\n[SHA]\n" +
                                      pki::HexOf(pki::Thumbprint(ReadFile(
                                          std::string(ZEL_SIGNING_DIR_FOR_TESTS) + "/root.pem"))) +
                                      "\n");

    const std::string changed = Copy(ZEL_PATH_zel_trust_test_library, Path("changed.so"), true);
    std::string bytes = ReadFile(changed);
    // Flipping the low bit of the middle byte changes the content after signing.
    bytes[bytes.size() / 2] ^= 0x01;
    WriteFile(changed, bytes);
    const auto otherRoot = pki::MakeRoot("Quillon Build Signing");
    pki::TrustRoot(root(), "other", otherRoot);  // trusted by the machine, not by the lists
    const struct {
        const char* what;
        std::string path;
    } cases[] = {
        {"one byte changed", changed},
        {"unsigned copy", Copy(ZEL_PATH_zel_trust_test_library, Path("unsigned.so"), false)},
        {"unknown root",
         SignedCopy(ZEL_PATH_zel_trust_test_library, Path("root.so"), pki::Issue(otherRoot, {}))},
        {"refused serial",
         SignedCopy(ZEL_PATH_zel_trust_test_library, Path("serial.so"), refusedSigner)},
        {"other organisation", SignedCopy(ZEL_PATH_zel_trust_test_library, Path("org.so"),
                                          pki::Issue(intermediate, otherOrganisation))},
    };
    for (const auto& c : cases) {
        // Every case must be refused with ERROR_ACCESS_DENIED by both the file check and the
        // trusted load. SetLastError(0) first keeps a stale error from passing the last-error
        // check.
        EXPECT_EQ(IsFileTrusted(Wide(c.path).c_str()), static_cast<DWORD>(ERROR_ACCESS_DENIED))
            << c.what;
        SetLastError(0);
        EXPECT_EQ(TrustedLoadLibraryExW(Wide(c.path).c_str(), 0), nullptr) << c.what;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << c.what;
    }
    // The same certificate with another serial passes.
    EXPECT_EQ(IsFileTrusted(Wide(SignedCopy(ZEL_PATH_zel_trust_test_library, Path("fine.so"),
                                            pki::Issue(intermediate, {})))
                                .c_str()),
              0u);
}

// A signed list without organisations or root digests (left out or empty) adds no signer: a
// signer that only chains to some root the machine trusts is still refused, and the build's
// own signer still passes.
TEST_F(ModuleTrustTest, AListWithoutSignerEntriesAcceptsOnlyTheBuiltInSigners) {
    const auto otherRoot = pki::MakeRoot("Elsewhere Root");
    pki::TrustRoot(root(), "other", otherRoot);
    pki::CertificateOptions otherOrganisation;
    otherOrganisation.organisation = "Elsewhere Ltd";
    const std::string stranger = SignedCopy(ZEL_PATH_zel_trust_test_library, Path("stranger.so"),
                                            pki::Issue(otherRoot, otherOrganisation));
    const std::string own = Copy(ZEL_PATH_zel_trust_test_library, Path("own.so"), true);
    // The first list has only a version; the second has empty sections. The reload after each
    // write is needed because the store keeps what it read in SetUp.
    for (const char* list : {"[VER]\n8\n", "[VER]\n8\n[ORG]\n[SHA]\n[SER]\n"}) {
        SignedList(DefaultListPath(), list);
        Ambertide::trust::TrustedListStore::processStore().reload();
        EXPECT_EQ(IsFileTrusted(Wide(stranger).c_str()), static_cast<DWORD>(ERROR_ACCESS_DENIED))
            << list;
        EXPECT_EQ(IsFileTrusted(Wide(own).c_str()), 0u) << list;
    }
}

TEST_F(ModuleTrustTest, NullOrEmptyPathIsAnInvalidParameter) {
    // A null and an empty path both give ERROR_INVALID_PARAMETER, and the load reports it through
    // GetLastError.
    EXPECT_EQ(IsFileTrusted(nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(IsFileTrusted(u""), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    SetLastError(0);
    EXPECT_EQ(TrustedLoadLibraryExW(u"", 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(ModuleTrustTest, AddressOutsideEveryModuleIsAnInvalidParameter) {
    int onTheStack = 0;
    // A stack address and null lie in no module, so they are invalid parameters rather than
    // refusals.
    EXPECT_EQ(IsModuleAtAddressTrusted(&onTheStack), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(IsModuleAtAddressTrusted(nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Code of this (signed) test program.
    EXPECT_EQ(IsModuleAtAddressTrusted(reinterpret_cast<const void*>(&IsFileTrusted)), 0u);
}

TEST_F(ModuleTrustTest, AddressInsideAnUntrustedLibraryIsNotTrusted) {
    const std::string path = Copy(ZEL_PATH_zel_trust_test_library, Path("plain.so"), false);
    // Plain LoadLibraryW loads the unsigned copy without a trust check. The address check
    // afterwards gives access denied, unlike an address outside every module.
    HMODULE module = LoadLibraryW(Wide(path).c_str());
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(IsModuleAtAddressTrusted(
                  reinterpret_cast<const void*>(GetProcAddress(module, "ZelTrustTestAnswer"))),
              static_cast<DWORD>(ERROR_ACCESS_DENIED));
    FreeLibrary(module);
}

// {0F2D7A61-5B3C-4E1A-9D2F-6C7B8A9E0F11}
constexpr GUID CLSID_TrustTestFactory = {
    0x0F2D7A61, 0x5B3C, 0x4E1A, {0x9D, 0x2F, 0x6C, 0x7B, 0x8A, 0x9E, 0x0F, 0x11}};

using FactoryFn = IUnknown* (*)();

// Creates through a class object whose code lives in `library`, registered for the test.
HRESULT CreateThrough(const std::string& library, DWORD trustFlag, bool* created) {
    // The class object is registered and used on a separate thread with its own multithreaded COM
    // apartment. The factory's creation counter is read before and after to tell whether an object
    // was made. The library is freed only after that thread has revoked the class object and
    // uninitialised COM, since the class object's code lives in it.
    HMODULE module = LoadLibraryW(Wide(library).c_str());
    if (module == nullptr) {
        return E_FAIL;
    }
    auto factory = reinterpret_cast<FactoryFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "ZelTestQnFactory")));
    auto count = reinterpret_cast<LONG (*)()>(
        reinterpret_cast<void*>(GetProcAddress(module, "ZelTestQnFactoryCreated")));
    HRESULT hr = E_FAIL;
    std::thread([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        DWORD cookie = 0;
        CoRegisterClassObject(CLSID_TrustTestFactory, factory(), CLSCTX_INPROC_SERVER,
                              REGCLS_MULTIPLEUSE, &cookie);
        const LONG before = count();
        IUnknown* object = nullptr;
        hr = TrustedCoCreateInstance(CLSID_TrustTestFactory, nullptr, CLSCTX_INPROC_SERVER,
                                     IID_IUnknown, reinterpret_cast<void**>(&object), trustFlag);
        *created = count() > before;
        if (object != nullptr) {
            object->Release();
        }
        CoRevokeClassObject(cookie);
        CoUninitialize();
    }).join();
    FreeLibrary(module);
    return hr;
}

// With trust flag 1, the signed factory gives S_OK and creates an object. The unsigned one gives
// E_ACCESSDENIED and creates nothing, so the refusal comes before the factory is asked.
TEST_F(ModuleTrustTest, SecureFactoryMustComeFromATrustedModule) {
    bool created = false;
    EXPECT_EQ(
        CreateThrough(Copy(ZEL_PATH_zel_trust_test_factory, Path("signed.so"), true), 1, &created),
        S_OK);
    EXPECT_TRUE(created);
    created = false;
    EXPECT_EQ(CreateThrough(Copy(ZEL_PATH_zel_trust_test_factory, Path("unsigned.so"), false), 1,
                            &created),
              E_ACCESSDENIED);
    EXPECT_FALSE(created);
}

TEST_F(ModuleTrustTest, WithoutTheTrustFlagItIsCoCreateInstance) {
    bool created = false;
    // The class object answers IClassFactory nowhere: CoCreateInstance's own answer comes back.
    const HRESULT plain =
        CreateThrough(Copy(ZEL_PATH_zel_trust_test_factory, Path("plain.so"), false), 0, &created);
    EXPECT_EQ(plain, E_NOINTERFACE);
    void* object = reinterpret_cast<void*>(1);
    // A null output pointer is answered with E_POINTER, even with the trust flag set.
    EXPECT_EQ(TrustedCoCreateInstance(CLSID_TrustTestFactory, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IUnknown, nullptr, 1),
              E_POINTER);
    (void)object;
}

}  // namespace
