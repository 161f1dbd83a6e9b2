// COM activation loads a server library only when its signature is trusted.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

#include <windows.h>
#include <objbase.h>

#include "TrustTestSupport.h"
#include "com/Activation.h"
#include "com/ComGuard.h"
#include "support/MachineRootFixture.h"
#include "testing/TestPki.h"

namespace {

using namespace trusttest;

// This is the class id asked for in every activation. The resolver installed by CreateFrom ignores
// the id and answers with the file under test.
DEFINE_GUID(CLSID_TrustTestCounter, 0x6A1D0C52, 0x3E4B, 0x4F1E, 0x9C, 0x2A, 0x5B, 0x7E, 0x8D, 0x9F,
            0x0A, 0x11);

class ComServerTrustTest : public zeltest::MachineTest {
protected:
    std::string Path(const std::string& name) const { return root() + "/" + name; }

    // Installs a resolver that names the given file as the in-process server, activates the class
    // on a new thread in a multithreaded apartment, and then puts the previous resolver back. The
    // HRESULT of CoCreateInstance is returned. Any object created is released before
    // CoUninitialize, so no COM reference outlives the thread.
    HRESULT CreateFrom(const std::string& server) {
        auto previous = win32::SetInprocServerResolverForTests(
            [server](REFCLSID) { return win32::Result<std::string>::Ok(server); });
        HRESULT hr = E_FAIL;
        std::thread([&]() WIN32_NO_SANITIZE_VPTR {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            IUnknown* object = nullptr;
            hr = CoCreateInstance(CLSID_TrustTestCounter, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IUnknown, reinterpret_cast<void**>(&object));
            if (object != nullptr) {
                object->Release();
            }
            CoUninitialize();
        }).join();
        // The previous resolver is restored whether or not activation succeeded, so later
        // activations do not resolve to this test's file.
        win32::SetInprocServerResolverForTests(std::move(previous));
        return hr;
    }
};

// With RTLD_NOLOAD, dlopen only finds a library that is already loaded, so a non-null handle means
// the server was loaded. The reference this call took is dropped at once.
bool LoadedByTheSystem(const std::string& path) {
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (library != nullptr) {
        ::dlclose(library);
    }
    return library != nullptr;
}

TEST_F(ComServerTrustTest, UntrustedServerLibraryIsNotLoaded) {
    const std::string changed = BuildSignedCopy(ZEL_PATH_zel_com_test_server, Path("changed.so"));
    std::string bytes = ReadFile(changed);
    // Flipping one bit a third of the way into the signed copy changes content that the signature
    // covers, so its digest no longer matches.
    bytes[bytes.size() / 3] ^= 0x20;
    WriteFile(changed, bytes);
    const struct {
        const char* what;
        std::string server;
        HRESULT expected;
    } cases[] = {
        {"unsigned", UnsignedCopy(ZEL_PATH_zel_com_test_server, Path("unsigned.so")),
         TRUST_E_NOSIGNATURE},
        {"altered", changed, TRUST_E_BAD_DIGEST},
        {"unknown root",
         SignedCopy(ZEL_PATH_zel_com_test_server, Path("elsewhere.so"),
                    zeltrust::testing::Issue(zeltrust::testing::MakeRoot("Elsewhere Ltd"), {})),
         CERT_E_UNTRUSTEDROOT},
    };
    // Each rejected server must fail with its own trust error and must never reach the system
    // loader.
    for (const auto& c : cases) {
        EXPECT_EQ(CreateFrom(c.server), c.expected) << c.what;
        EXPECT_FALSE(LoadedByTheSystem(c.server)) << c.what;
    }
}

TEST_F(ComServerTrustTest, SignedServerLibraryLoads) {
    const std::string server = BuildSignedCopy(ZEL_PATH_zel_com_test_server, Path("signed.so"));
    EXPECT_EQ(CreateFrom(server), S_OK);
    EXPECT_TRUE(LoadedByTheSystem(server));
}

}  // namespace
