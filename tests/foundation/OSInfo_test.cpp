/*
 * Tests the operating system probe and the readers of file version records. The probe reads the
 * emulated machine's Windows version and classifies it into a version code, a platform and a
 * version record. Most tests pose a version through the machine's osversion.ini and build an
 * OSInfoProxy over a version API. Others give the proxy a factory that returns a scripted probe
 * state, or answer VerifyVersionInfoW by hand. The checks cover how often the probe runs, retry
 * after failure, one shared probe under concurrent calls, parsing of product version text, and
 * version resources found by path or through the System folder.
 */
#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "foundation/FileVersionInfo.h"
#include "foundation/HelperFunctions.h"
#include "foundation/OSInfo.h"
#include "support/MachineRootFixture.h"

namespace {

using namespace Ambertide;
using internal::OSInfoProxy;
using internal::OSVersion;

// Poses the emulated machine as another Windows through its settings file.
class OSProbeTest : public zeltest::MachineTest {
protected:
    // The mkdir result is ignored because the folder may already exist from an earlier Pose in the
    // same test. The file is rewritten whole, and each settings text must end its own lines with
    // CRLF.
    void Pose(const std::string& settings) {
        ::mkdir((root() + "/machine").c_str(), 0755);
        std::ofstream(root() + "/machine/osversion.ini") << "[Version]\r\n" << settings;
    }
};

// Forwards to the real VerifyVersionInfoW and counts the service-pack questions.
struct CountingVersionAPI : WinOSVersionAPI {
    // Records the asked service pack only when the mask is exactly VER_SERVICEPACKMAJOR, then
    // answers as the base class does.
    BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW info, DWORD mask, DWORDLONG conditions) override {
        if (mask == VER_SERVICEPACKMAJOR) {
            servicePackQuestions.push_back(info->wServicePackMajor);
        }
        return WinOSVersionAPI::VerifyVersionInfoW(info, mask, conditions);
    }
    std::vector<WORD> servicePackQuestions;
};

TEST_F(OSProbeTest, ClassifiesTheKernelVersion) {
    // Each case poses a settings text and lists the expected code, platform, major, minor, service
    // pack and GetOSVersion result. An empty text falls back to the machine's default. The 7.0
    // case gets code 12, and GetOSVersion answers false while still filling major and minor.
    const struct {
        const char* settings;
        DWORD code, platform, major, minor;
        WORD servicePack;
        bool osVersionAnswer;
    } cases[] = {
        {"", 11, 1, 10, 0, 0, true},  // the machine's default: 10.0.19045
        {"Major=10\r\nMinor=0\r\nBuild=17763\r\nRevision=1\r\n", 11, 1, 10, 0, 0, true},
        {"Major=6\r\nMinor=1\r\nBuild=7601\r\nRevision=17514\r\nServicePackMajor=1\r\n", 8, 1, 6, 1,
         1, true},
        {"Major=6\r\nMinor=3\r\nBuild=9600\r\nRevision=16384\r\n", 10, 1, 6, 3, 0, true},
        {"Major=6\r\nMinor=0\r\nBuild=6002\r\nServicePackMajor=2\r\n", 7, 1, 6, 0, 2, true},
        {"Major=5\r\nMinor=0\r\nBuild=2195\r\nServicePackMajor=4\r\n", 4, 0, 5, 0, 4, true},
        {"Major=4\r\nMinor=0\r\n", 3, 0, 4, 0, 0, true},
        {"Major=7\r\nMinor=0\r\nBuild=1\r\nRevision=1\r\n", 12, 1, 7, 0, 0, false},
    };
    // Builds a new proxy after each pose, since a proxy keeps the result of its first successful
    // probe.
    for (const auto& c : cases) {
        Pose(c.settings);
        OSInfoProxy<WinOSVersionAPI> proxy;
        EXPECT_EQ(proxy.GetVersionCode(), c.code) << c.settings;
        EXPECT_EQ(proxy.GetPlatform(), c.platform) << c.settings;
        OSVersion os;
        EXPECT_EQ(proxy.GetOSVersion(&os), c.osVersionAnswer) << c.settings;
        EXPECT_EQ(os.major, c.major) << c.settings;
        EXPECT_EQ(os.minor, c.minor) << c.settings;
        EXPECT_EQ(os.servicePackMajor, c.servicePack) << c.settings;
        // Expected for every case, including the ones whose platform is 0.
        EXPECT_TRUE(proxy.IsNTPlatform());
        EXPECT_FALSE(proxy.IsWow64());
    }
}

TEST_F(OSProbeTest, ReportsTheKernelProductVersion) {
    Pose("Major=10\r\nMinor=0\r\nBuild=17763\r\nRevision=1\r\n");
    OSInfoProxy<WinOSVersionAPI> proxy;
    DWORD kernel[4] = {};
    // The four kernel parts follow the posed Major, Minor, Build and Revision, in that order.
    ASSERT_TRUE(proxy.GetSystemFileVersion(kernel));
    EXPECT_EQ(std::vector<DWORD>(kernel, kernel + 4), (std::vector<DWORD>{10, 0, 17763, 1}));
    DWORD code = 0, platform = 0;
    EXPECT_TRUE(proxy.GetVersionCodeAndPlatform(&code, &platform));
    EXPECT_EQ(code, 11u);
    EXPECT_EQ(platform, 1u);
}

// For the 6.1 pose, the probe asks about service pack 1 exactly once. The second query uses the
// stored result, so the list keeps one entry.
TEST_F(OSProbeTest, Windows7AsksForServicePackOneOnceOnly) {
    Pose("Major=6\r\nMinor=1\r\nBuild=7601\r\nRevision=17514\r\nServicePackMajor=1\r\n");
    OSInfoProxy<CountingVersionAPI> proxy;
    EXPECT_EQ(proxy.GetVersionCode(), 8u);
    EXPECT_EQ(proxy.GetPlatform(), 1u);  // the probe does not run again
    EXPECT_EQ(proxy.api().servicePackQuestions, (std::vector<WORD>{1}));
}

// Parts are read from the left into at most four slots. Missing parts become 0 and parts after the
// fourth are ignored. An empty, non-decimal or signed part makes the parse fail. parts starts as
// 7s so any slot a successful parse leaves unwritten would show.
TEST(ProductVersionTest, EveryPartMustBeDecimal) {
    const struct {
        const char16_t* text;
        bool ok;
        DWORD parts[4];
    } cases[] = {
        {u"10.0.17763.1", true, {10, 0, 17763, 1}},
        {u"6.1", true, {6, 1, 0, 0}},
        {u"1.2.3.4.5", true, {1, 2, 3, 4}},
        {u"10.x.1", false, {}},
        {u"10..1", false, {}},
        {u"", false, {}},
        {u"-1.0", false, {}},
    };
    for (const auto& c : cases) {
        DWORD parts[4] = {7, 7, 7, 7};
        EXPECT_EQ(internal::ParseProductVersion(c.text, parts), c.ok) << helper::ToUTF8(c.text);
        if (c.ok) {
            EXPECT_EQ(std::vector<DWORD>(parts, parts + 4),
                      std::vector<DWORD>(c.parts, c.parts + 4));
        }
    }
}

// A probe state whose system version comes from a script: first failures, then a version.
template <typename API>
class ScriptedImpl : public OSInfoProxy<API>::_Impl {
public:
    // failures_ is how many reads fail before the script starts returning 10.0.19045.0.
    ScriptedImpl(API* api, int failures) : OSInfoProxy<API>::_Impl(api), failures_(failures) {}
    bool ReadSystemVersion(DWORD kernel[4]) override {
        ++reads;
        // The post-decrement compares the old value, so failures_ of 1 gives exactly one failing
        // read.
        if (failures_-- > 0) {
            return false;  // as for a kernel32 version such as "10.x.1"
        }
        const DWORD v[4] = {10, 0, 19045, 0};
        std::copy(v, v + 4, kernel);
        return true;
    }
    // Atomic because several threads in ConcurrentQueriesProbeOnce may reach ReadSystemVersion at
    // once.
    std::atomic<int> reads{0};

private:
    int failures_;
};

TEST_F(OSProbeTest, AFailedProbeAnswersUnknownAndIsTriedAgain) {
    std::shared_ptr<ScriptedImpl<WinOSVersionAPI>> impl;
    // The proxy calls the factory with its own API. The test keeps the shared pointer it returns
    // so it can count reads afterwards.
    OSInfoProxy<WinOSVersionAPI> proxy([&](WinOSVersionAPI* api) {
        impl = std::make_shared<ScriptedImpl<WinOSVersionAPI>>(api, 1);
        return impl;
    });
    // The first read fails, so the code is 0. The failure is not stored, so GetPlatform probes
    // again and the second read succeeds. From then on the result is kept and the third query
    // reads nothing.
    EXPECT_EQ(proxy.GetVersionCode(), 0u);
    EXPECT_EQ(proxy.GetPlatform(), 1u);  // tried again, and this time it succeeds
    EXPECT_EQ(impl->reads.load(), 2);
    EXPECT_EQ(proxy.GetVersionCode(), 11u);
    EXPECT_EQ(impl->reads.load(), 2);
}

// With 1000 scripted failures, every query probes and fails. Each getter then gives its unknown
// answer: code 0, platform 2, false from the boolean ones. GetVersionCodeAndPlatform still writes
// 0 and 2 into its outputs.
TEST_F(OSProbeTest, AProbeThatKeepsFailingAnswersCodeZeroAndPlatformTwo) {
    OSInfoProxy<WinOSVersionAPI> proxy([](WinOSVersionAPI* api) {
        return std::make_shared<ScriptedImpl<WinOSVersionAPI>>(api, 1000);
    });
    EXPECT_EQ(proxy.GetVersionCode(), 0u);
    EXPECT_EQ(proxy.GetPlatform(), 2u);
    OSVersion os;
    EXPECT_FALSE(proxy.GetOSVersion(&os));
    DWORD code = 9, platform = 9;
    EXPECT_FALSE(proxy.GetVersionCodeAndPlatform(&code, &platform));
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(platform, 2u);
    DWORD kernel[4];
    EXPECT_FALSE(proxy.GetSystemFileVersion(kernel));
}

// Eight threads query at once, all must see code 11, and the script may be read only once. A
// caller that arrives during the first probe therefore has to wait for its result instead of
// probing itself.
TEST_F(OSProbeTest, ConcurrentQueriesProbeOnce) {
    std::shared_ptr<ScriptedImpl<WinOSVersionAPI>> impl;
    OSInfoProxy<WinOSVersionAPI> proxy([&](WinOSVersionAPI* api) {
        impl = std::make_shared<ScriptedImpl<WinOSVersionAPI>>(api, 0);
        return impl;
    });
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            if (proxy.GetVersionCode() != 11u) {
                ++wrong;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(impl->reads.load(), 1);
}

// A Windows 9x machine, answered by hand: platform 1 with a given minor version.
struct Win9xAPI : WinOSVersionAPI {
    DWORD minor = 0;
    // Takes the 3-bit condition out of conditions, shifted by 9 for a platform question and by 0
    // for a minor version question. It answers true only when asked whether the platform equals
    // VER_PLATFORM_WIN32_WINDOWS, and answers any other mask with FALSE.
    BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW info, DWORD mask, DWORDLONG conditions) override {
        const BYTE condition =
            static_cast<BYTE>(conditions >> (mask == VER_PLATFORMID ? 9 : 0) & 7);
        if (mask == VER_PLATFORMID) {
            return info->dwPlatformId == VER_PLATFORM_WIN32_WINDOWS && condition == VER_EQUAL;
        }
        if (mask == VER_MINORVERSION) {
            // Less-than answers whether the hidden minor is below the asked value, and any other
            // condition is treated as equality. These are the only answers the probe has for
            // finding the minor.
            return condition == VER_LESS ? minor < info->dwMinorVersion
                                         : minor == info->dwMinorVersion;
        }
        return FALSE;
    }
};

// The probe finds the hidden minor from yes/no answers alone. Minor 0 gives code 1, minors 7, 10
// and 89 give 2, and 90 and 103 give 5. Every case must report major 4 and the exact minor.
TEST_F(OSProbeTest, Windows9xMinorVersionIsFoundBySearch) {
    const struct {
        DWORD minor, code;
    } cases[] = {{0, 1}, {10, 2}, {89, 2}, {90, 5}, {7, 2}, {103, 5}};
    for (const auto& c : cases) {
        OSInfoProxy<Win9xAPI> proxy;
        proxy.api().minor = c.minor;
        EXPECT_EQ(proxy.GetVersionCode(), c.code) << c.minor;
        EXPECT_EQ(proxy.GetPlatform(), 0u);
        OSVersion os;
        EXPECT_TRUE(proxy.GetOSVersion(&os));
        EXPECT_EQ(os.major, 4u);
        EXPECT_EQ(os.minor, c.minor);
    }
    OSInfoProxy<Win9xAPI> beyond;
    beyond.api().minor = 104;  // outside the search: the probe fails
    EXPECT_EQ(beyond.GetVersionCode(), 0u);
}

// dladdr on a function of the platform layer gives the path of the file the layer was loaded from,
// whose version record the following tests read.
std::u16string LayerLibraryPath() {
    Dl_info info{};
    ::dladdr(reinterpret_cast<void*>(&GetFileVersionInfoSizeW), &info);
    return helper::ToWString(info.dli_fname);
}

// An unloaded object answers empty text, as does an unknown name. A second Load is refused and the
// first data kept. A file without a version record fails to load.
TEST(FileVersionInfoTest, LoadsOnceAndAnswersStrings) {
    FileVersionInfo info;
    EXPECT_EQ(info.QueryValue(u"ProductName"), u"");  // nothing loaded
    ASSERT_TRUE(info.Load(LayerLibraryPath()));
    EXPECT_EQ(info.QueryValue(u"ProductName"), u"Zel platform layer");
    EXPECT_EQ(info.QueryValue(u"NoSuchName"), u"");
    EXPECT_FALSE(info.Load(u"/proc/self/exe"));  // a second load is refused, the data kept
    EXPECT_EQ(info.QueryValue(u"ProductName"), u"Zel platform layer");
    FileVersionInfo none;
    EXPECT_FALSE(none.Load(u"/proc/self/exe"));  // an ELF file without a record
}

// Answers the System folder from a script and counts the questions.
struct SystemFolderShell : ShlObjAPI {
    // Counts each call. Returns a malloc'ed UTF-16 copy of folder including its terminator, or
    // E_FAIL with a null path when folder is empty.
    HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID, DWORD, HANDLE, PWSTR* path) override {
        ++calls;
        *path = nullptr;
        if (folder.empty()) {
            return E_FAIL;
        }
        auto* out = static_cast<char16_t*>(std::malloc((folder.size() + 1) * 2));
        std::copy(folder.c_str(), folder.c_str() + folder.size() + 1, out);
        *path = out;
        return S_OK;
    }
    std::u16string folder;
    int calls = 0;
};

// The fake shell answers the layer's own folder, so a bare file name resolves to the layer's file.
// The folder is asked for once: the second Load is refused and calls stays 1. With an empty
// folder, each Load asks again.
TEST(SystemFileVersionInfoTest, LoadsRelativeToTheCachedSystemFolder) {
    auto shell = std::make_shared<SystemFolderShell>();
    const std::u16string library = LayerLibraryPath();
    const size_t slash = library.rfind(u'/');
    shell->folder = library.substr(0, slash);
    SystemFileVersionInfo info(shell);
    EXPECT_TRUE(info.Load(library.substr(slash + 1)));
    EXPECT_FALSE(info.Load(library.substr(slash + 1)));
    EXPECT_EQ(shell->calls, 1);
    EXPECT_EQ(info.QueryValue(u"InternalName"), u"zelwin32");

    auto failing = std::make_shared<SystemFolderShell>();
    SystemFileVersionInfo lost(failing);
    EXPECT_FALSE(lost.Load(u"kernel32.dll"));
    EXPECT_FALSE(lost.Load(u"kernel32.dll"));
    EXPECT_EQ(failing->calls, 2);  // a failed lookup is not cached
}

}  // namespace
