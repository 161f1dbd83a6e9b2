// GnuTLS, which libcurl brings in, does not initialise itself when a process of the layer loads
// it, and still initialises when its user asks.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstddef>

namespace {

// gnutls_rnd's answer while the library is not initialised (GNUTLS_E_LIB_IN_ERROR_STATE).
constexpr int kGnutlsNotInitialised = -402;

TEST(GnutlsImplicitInitTest, LoadedWithLibcurlWaitsForAnExplicitInit) {
    // As the layer's HTTP loads libcurl on its first request.
    void* curl = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(curl, nullptr) << ::dlerror();
    void* gnutls = ::dlopen("libgnutls.so.30", RTLD_NOW | RTLD_NOLOAD);
    if (gnutls == nullptr) {
        GTEST_SKIP() << "this machine's libcurl does not bring GnuTLS";
    }
    using Random = int(int, void*, size_t);
    using Init = int();
    using Deinit = void();
    auto* random = reinterpret_cast<Random*>(::dlsym(gnutls, "gnutls_rnd"));
    auto* init = reinterpret_cast<Init*>(::dlsym(gnutls, "gnutls_global_init"));
    auto* deinit = reinterpret_cast<Deinit*>(::dlsym(gnutls, "gnutls_global_deinit"));
    ASSERT_NE(random, nullptr);
    ASSERT_NE(init, nullptr);
    ASSERT_NE(deinit, nullptr);

    unsigned char bytes[16];
    EXPECT_EQ(random(0, bytes, sizeof bytes), kGnutlsNotInitialised);
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(random(0, bytes, sizeof bytes), 0);
    deinit();
    ::dlclose(gnutls);
    ::dlclose(curl);
}

}  // namespace
