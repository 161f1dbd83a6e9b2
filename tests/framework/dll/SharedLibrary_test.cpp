/*
 * Tests for SharedLibrary. It expands the folder tokens of a LibraryInfo and looks for the file in
 * each folder in order. It checks a version block list keyed by the lower-cased file name against
 * the file's FileVersion, loads through DllLoader, and binds CreateObject, ReleaseObject,
 * GetVersionStr and GetVersionNum. Failures log, free anything loaded and throw ModuleException.
 * The fixture writes the platform's install folder into a fake registry, so $(Keelbase.InstallDir)
 * expands to /opt/kb/. Block-list keys are written into the machine registry that MachineRoot sets
 * up.
 */
#include "framework/dll/SharedLibrary.h"

#include <gtest/gtest.h>

#include <optional>

#include <zelmachine.h>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/LogCapture.h"
#include "foundation/HelperFunctions.h"
#include "foundation/registry/CObfuscatedRegKey.h"
#include "framework/ModuleException.h"
#include "framework/testing/FakeDllAPI.h"
#include "framework/testing/FakePathSeams.h"
#include "support/MachineRootFixture.h"

namespace {

using namespace Ostrand;
using namespace Ostrand::testing;

// Four distinct functions, so each bound entry can be matched to its export by address.
LONG_PTR CreateObjectEntry() {
    return 1;
}
LONG_PTR ReleaseObjectEntry() {
    return 2;
}
LONG_PTR GetVersionStrEntry() {
    return 3;
}
LONG_PTR GetVersionNumEntry() {
    return 4;
}

const std::map<std::string, FARPROC> kAllEntries = {{"CreateObject", &CreateObjectEntry},
                                                    {"ReleaseObject", &ReleaseObjectEntry},
                                                    {"GetVersionStr", &GetVersionStrEntry},
                                                    {"GetVersionNum", &GetVersionNumEntry}};

// A version record that the test scripts: none, or one with an optional "FileVersion".
class FakeVersionInfo : public Ambertide::FileVersionInfo {
public:
    // hasRecord false makes Load fail, which reads as a file with no version record at all.
    FakeVersionInfo(bool hasRecord, std::u16string fileVersion)
        : hasRecord_(hasRecord), fileVersion_(std::move(fileVersion)) {}
    // Each path asked for is recorded, so a test can tell whether the block check ran and on which
    // path.
    bool Load(const std::u16string& path) override {
        loaded.push_back(path);
        return hasRecord_;
    }
    // Only FileVersion answers; every other name reads as empty.
    std::u16string QueryValue(const std::u16string& name) override {
        return name == u"FileVersion" ? fileVersion_ : std::u16string();
    }
    std::vector<std::u16string> loaded;

private:
    bool hasRecord_;
    std::u16string fileVersion_;
};

// A machine where the platform's install folder is /opt/kb/ and the program's folder holds
// nothing; files named in `files` exist.
class SharedLibraryTest : public zeltest::MachineTest {
protected:
    SharedLibraryTest() {
        // The trailing slash is kept in the expansion, so joined paths look like
        // "/opt/kb/\\Tidewire.so".
        registry->set(u"SOFTWARE\\QUILLON\\KEELBASE", u"Install Dir", u"/opt/kb/");
    }
    // /opt/app is searched before the install folder. Without a given version info, the file has
    // no version record and is never blocked.
    std::unique_ptr<SharedLibrary> load(const std::u16string& name,
                                        std::shared_ptr<FakeVersionInfo> version = nullptr) {
        auto replacer = std::make_shared<PathHelpers>(
            std::make_shared<FakeShlObjAPI>(),
            std::make_shared<FakeOSInfo>(Ambertide::internal::kPlatformX64), registry);
        auto search = std::make_shared<PathSearch>(files);
        LibraryInfo info{name, {u"/opt/app", u"$(Keelbase.InstallDir)"}};
        return std::make_unique<SharedLibrary>(
            info, std::make_shared<DllLoader>(dll), replacer, search,
            version ? version : std::make_shared<FakeVersionInfo>(false, u""));
    }
    // Creates the key SOFTWARE\\Quillon\\Keelbase\\List\\<loweredName> and writes each name and
    // data pair as a string value. The ASSERTs stop the helper on the first registry failure.
    void blockVersions(const std::u16string& loweredName,
                       const std::vector<std::pair<std::u16string, std::u16string>>& values) {
        Ambertide::CObfuscatedRegKey key;
        ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE,
                             (u"SOFTWARE\\Quillon\\Keelbase\\List\\" + loweredName).c_str()),
                  ERROR_SUCCESS);
        for (const auto& [name, data] : values) {
            ASSERT_EQ(key.SetStringValue(name.c_str(), data.c_str()), ERROR_SUCCESS);
        }
    }

    std::shared_ptr<FakeRegistryAPI> registry = std::make_shared<FakeRegistryAPI>();
    std::shared_ptr<FakeDllAPI> dll = std::make_shared<FakeDllAPI>();
    // These are the joined paths the search finds. The upper-case TIDEWIRE.SO lets the exempt case
    // be found.
    std::shared_ptr<FakePathAPI> files = std::make_shared<FakePathAPI>(std::set<std::u16string>{
        u"/opt/kb/\\Tidewire.so", u"/opt/kb/\\NoVersionStr.so", u"/opt/kb/\\Untrusted.so",
        u"/opt/kb/\\Partner.so", u"/opt/kb/\\TIDEWIRE.SO"});
    ETWLogging::testing::LogCapture log;
};

TEST_F(SharedLibraryTest, FindsTheLibraryAlongTokenFoldersAndBindsItsFourEntries) {
    // The loader is registered at "/opt/kb\\Tidewire.so", without the folder's trailing slash. The
    // found path "/opt/kb/\\Tidewire.so" must therefore be trimmed before loading, as the logged
    // folder "/opt/kb" also shows.
    dll->addLibrary(u"/opt/kb\\Tidewire.so", kAllEntries);
    auto library = load(u"Tidewire.so");
    const SharedLibrary::Functions* functions = library->getFunctions();
    EXPECT_EQ(functions->createObject, &CreateObjectEntry);
    EXPECT_EQ(functions->releaseObject, &ReleaseObjectEntry);
    EXPECT_EQ(functions->getVersionStr, &GetVersionStrEntry);
    EXPECT_EQ(functions->getVersionNum, &GetVersionNumEntry);
    EXPECT_EQ(library->searchPaths(), (std::vector<std::u16string>{u"/opt/app", u"/opt/kb/"}));
    // /opt/app is tried first and misses, then the install folder hits.
    EXPECT_EQ(files->checked,
              (std::vector<std::u16string>{u"/opt/app\\Tidewire.so", u"/opt/kb/\\Tidewire.so"}));
    EXPECT_TRUE(log.Contains(ETWLogging::LevelNormal, u"Loading Tidewire.so from /opt/kb."));
    // The library holds one reference while it lives, and destroying it frees that reference.
    EXPECT_EQ(dll->references[u"/opt/kb\\Tidewire.so"], 1);
    library.reset();
    EXPECT_EQ(dll->references[u"/opt/kb\\Tidewire.so"], 0);
}

// Missing.so is in no folder. Untrusted.so exists on disk but FakeDllAPI refuses to load it.
// NoVersionStr.so loads but lacks GetVersionStr, so it has to be freed before the throw.
TEST_F(SharedLibraryTest, FailuresThrowAndLeaveNothingLoaded) {
    dll->addLibrary(u"/opt/kb\\NoVersionStr.so", {{"CreateObject", &CreateObjectEntry},
                                                  {"ReleaseObject", &ReleaseObjectEntry},
                                                  {"GetVersionNum", &GetVersionNumEntry}});
    const struct {
        std::u16string name;
        const char* what;
        std::u16string logged;
    } cases[] = {
        {u"Missing.so", "Failed to load library",
         u"Failed to find valid path for library: Missing.so."},
        {u"Untrusted.so", "Failed to load library", u"Failed to load library: Untrusted.so."},
        {u"NoVersionStr.so", "Failed to import functions from library",
         u"Failed to load GetVersionStr function from library: NoVersionStr.so."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(helper::ToUTF8(c.name));
        // The caller catches the loader's exception, as the bus binding's callers do.
        std::string caught;
        try {
            load(c.name);
        } catch (const ModuleException& e) {
            caught = e.what();
        }
        EXPECT_EQ(caught, c.what);
        EXPECT_TRUE(log.Contains(ETWLogging::LevelError, c.logged));
        EXPECT_TRUE(log.Contains(ETWLogging::LevelError, u"Throwing ModuleException."));
    }
    EXPECT_EQ(dll->references[u"/opt/kb\\NoVersionStr.so"], 0);  // freed before the throw
    // Only NoVersionStr.so got as far as loading, so exactly one free is expected.
    EXPECT_EQ(dll->frees.size(), 1u);
}

// A library is blocked when one of the key's values has data equal to the FileVersion, compared
// with case. So "1.0a" against "1.0A" is not blocked. A file without a version record is never
// blocked. An empty FileVersion is blocked when the key has no default value. Tidewire.so is
// exempt in any letter case and its version is never read.
TEST_F(SharedLibraryTest, TheBlockListRefusesListedVersionsOnly) {
    const struct {
        const char* label;
        std::u16string name;
        std::optional<std::u16string> fileVersion;  // none: the file has no version record
        std::u16string key;                         // lower-cased file name; empty: no key
        std::vector<std::pair<std::u16string, std::u16string>> values;
        bool blocked;
    } cases[] = {
        {"listed version",
         u"Partner.so",
         u"1.2.3.4",
         u"partner.so",
         {{u"1.2.3.4", u"1.2.3.4"}},
         true},
        {"other version listed",
         u"Partner.so",
         u"1.2.3.4",
         u"partner.so",
         {{u"1.2.3.5", u"1.2.3.5"}},
         false},
        {"data differs only in case",
         u"Partner.so",
         u"1.0a",
         u"partner.so",
         {{u"1.0a", u"1.0A"}},
         false},
        {"no version record never blocks",
         u"Partner.so",
         std::nullopt,
         u"partner.so",
         {{u"", u""}},
         false},
        {"no FileVersion and a key without default value",
         u"Partner.so",
         u"",
         u"partner.so",
         {{u"other", u"other"}},
         true},
        {"no key", u"Partner.so", u"1.2.3.4", u"", {}, false},
        {"exempt in any case",
         u"TIDEWIRE.SO",
         u"1.2.3.4",
         u"tidewire.so",
         {{u"1.2.3.4", u"1.2.3.4"}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh machine per case, so keys written by earlier cases do not carry over.
        zeltest::MachineRoot machine;  // a fresh registry per case
        ASSERT_EQ(ZelSetUpMachine(), 0u);
        if (!c.key.empty()) {
            blockVersions(c.key, c.values);
        }
        // A fresh FakeDllAPI per case, so trustedLoads counts only this case's loads.
        auto dllApi = std::make_shared<FakeDllAPI>();
        dll = dllApi;
        dll->addLibrary(u"/opt/kb\\" + c.name, kAllEntries);
        auto version = std::make_shared<FakeVersionInfo>(c.fileVersion.has_value(),
                                                         c.fileVersion.value_or(u""));
        log.Clear();
        if (c.blocked) {
            EXPECT_THROW(load(c.name, version), ModuleException);
            // The block check comes before the trusted load, so a blocked file is never loaded.
            EXPECT_TRUE(dll->trustedLoads.empty());
            EXPECT_TRUE(log.Contains(ETWLogging::LevelInformation,
                                     u"Blocked library: /opt/kb\\" + c.name + u"."));
        } else {
            EXPECT_NO_THROW(load(c.name, version));
            EXPECT_EQ(dll->trustedLoads.size(), 1u);
        }
        // Every name except the exempt one has its version record read from the found path.
        if (c.label != std::string("exempt in any case")) {
            EXPECT_EQ(version->loaded, std::vector<std::u16string>{u"/opt/kb\\" + c.name});
        } else {
            EXPECT_TRUE(version->loaded.empty());
        }
    }
}

}  // namespace
