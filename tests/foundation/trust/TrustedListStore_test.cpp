// The trusted list store: loading, replacing and updating from files and cabinets, and a
// second process that sees a replaced list.
#include <gtest/gtest.h>

#include <string>

#include "TrustTestSupport.h"
#include "foundation/trust/ModuleTrust.h"
#include "foundation/trust/TrustedListStore.h"
#include "support/ChildProgram.h"
#include "support/MachineRootFixture.h"

namespace {

using namespace trusttest;
using Ambertide::trust::TrustedListStore;
using Ambertide::trust::updateTrustedListFromCabinet;
using Ambertide::trust::updateTrustedListFromFile;

// The process store is reloaded before and after each test, so lists installed here do not stay
// loaded for other tests in the process.
class TrustedListStoreTest : public zeltest::MachineTest {
protected:
    void SetUp() override { TrustedListStore::processStore().reload(); }
    void TearDown() override { TrustedListStore::processStore().reload(); }
    std::string Path(const std::string& name) const { return root() + "/" + name; }

    // Writes a list signed by the list signer: a comment line, one VER entry, then any extra
    // sections. Version 8 with no extra gives "// trusted list\n[VER]\n8\n".
    std::string List(const std::string& name, DWORD version, const std::string& extra = "") {
        return SignedList(Path(name),
                          "// trusted list\n[VER]\n" + std::to_string(version) + "\n" + extra);
    }
};

TEST_F(TrustedListStoreTest, LoadsASignedListAndRefusesOthers) {
    // A store on its own path, apart from the process store; load reads and checks that file.
    TrustedListStore onlyVersion(Wide(List("v8.js", 8)).c_str());
    EXPECT_TRUE(onlyVersion.load());
    EXPECT_EQ(onlyVersion.version(), 8u);
    onlyVersion.withLists([](const Ambertide::trust::SignerLists& lists) {
        EXPECT_FALSE(lists.organisations);
        EXPECT_TRUE(lists.rootDigests.empty());
    });

    const std::string unsignedList = Path("unsigned.js");
    WriteFile(unsignedList, "[VER]\n9\n");
    const struct {
        const char* what;
        std::string path;
    } cases[] = {
        {"missing", Path("missing.js")},
        {"unsigned", unsignedList},
        {"signed by the code signer",
         SignedList(Path("code.js"), "[VER]\n9\n", pki::BuildSigner())},
        {"two VER entries", List("twice.js", 9, "[VER]\n10\n")},
        {"header without name", List("noname.js", 9, "[]\n")},
        {"empty path", ""},
    };
    // Every case fails the same way: load returns false, nothing counts as loaded and the version
    // reads 0. The code signer case shows a valid signature is not enough; only the list signer's
    // signature is accepted.
    for (const auto& c : cases) {
        TrustedListStore store(Wide(c.path).c_str());
        EXPECT_FALSE(store.load()) << c.what;
        EXPECT_FALSE(store.isLoaded()) << c.what;
        EXPECT_EQ(store.version(), 0u) << c.what;
    }
}

TEST_F(TrustedListStoreTest, NewerListReplacesTheFileAndOlderOnesDoNot) {
    const std::string stored = DefaultListPath();
    TrustedListStore& store = TrustedListStore::processStore();
    // No list is at the default path yet, so the process store starts unloaded.
    EXPECT_FALSE(store.load());

    EXPECT_FALSE(updateTrustedListFromFile(Wide(List("v7.js", 7)).c_str()));  // not newer than 7
    EXPECT_TRUE(updateTrustedListFromFile(Wide(List("v9.js", 9)).c_str()));   // no file yet
    EXPECT_EQ(store.version(), 9u);
    // The installed file is a byte copy of the accepted list, and the temporary file beside it is
    // gone once the update returns.
    EXPECT_EQ(ReadFile(stored), ReadFile(Path("v9.js")));
    EXPECT_FALSE(
        std::filesystem::exists(std::filesystem::path(stored).parent_path() / "trusted.tmp"));
    // An accepted update leaves the global atom that marks the list as changed.
    EXPECT_NE(GlobalFindAtomW(Ambertide::trust::kTrustedListChangedAtom), 0);

    // An update must be newer than the stored 9 and signed by the list signer. So the same 9, an
    // older 8 and a 12 signed by the code signer all leave 9 in place.
    EXPECT_FALSE(updateTrustedListFromFile(Wide(List("again9.js", 9)).c_str()));
    EXPECT_FALSE(updateTrustedListFromFile(Wide(List("v8.js", 8)).c_str()));
    EXPECT_FALSE(updateTrustedListFromFile(
        Wide(SignedList(Path("other.js"), "[VER]\n12\n", pki::BuildSigner())).c_str()));
    EXPECT_EQ(store.version(), 9u);
    EXPECT_TRUE(updateTrustedListFromFile(Wide(List("v12.js", 12)).c_str()));
    EXPECT_EQ(store.version(), 12u);
    EXPECT_EQ(ReadFile(stored), ReadFile(Path("v12.js")));
}

// No extraction folder stays in the machine's temporary folder.
bool TemporaryFolderIsClean(const std::string& root) {
    WCHAR temp[MAX_PATH];
    const DWORD n = GetTempPathW(MAX_PATH, temp);
    const std::string folder(temp, temp + n);
    if (!std::filesystem::exists(folder)) {
        return true;
    }
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string().rfind("cabinet-", 0) == 0) {
            return false;
        }
    }
    (void)root;
    return true;
}

TEST_F(TrustedListStoreTest, CabinetCarriesANewerList) {
    const std::string folder = Path("cab");
    std::filesystem::create_directories(folder);
    // The cabinet holds another member besides trusted.js, so the update must pick out the list by
    // its name.
    SignedList(folder + "/trusted.js", "[VER]\n10\n");
    WriteFile(folder + "/readme.txt", "other member");
    const std::string cabinet =
        MakeCabinet(Path("update.cab"), {folder + "/readme.txt", folder + "/trusted.js"});
    ASSERT_FALSE(cabinet.empty());
    EXPECT_TRUE(updateTrustedListFromCabinet(Wide(cabinet).c_str()));
    EXPECT_EQ(TrustedListStore::processStore().version(), 10u);
    EXPECT_TRUE(TemporaryFolderIsClean(root()));

    const std::string without = MakeCabinet(Path("without.cab"), {folder + "/readme.txt"});
    // A cabinet without trusted.js, a file that is not a cabinet and a missing path are each
    // refused, and none leaves an extraction folder behind.
    EXPECT_FALSE(updateTrustedListFromCabinet(Wide(without).c_str()));
    WriteFile(Path("broken.cab"), "MSCF but not really");
    EXPECT_FALSE(updateTrustedListFromCabinet(Wide(Path("broken.cab")).c_str()));
    EXPECT_FALSE(updateTrustedListFromCabinet(Wide(Path("missing.cab")).c_str()));
    EXPECT_TRUE(TemporaryFolderIsClean(root()));
}

TEST_F(TrustedListStoreTest, CabinetThatFailsItsCheckInstallsItsListAndIsCheckedAgain) {
    // Signed under the build's root by another organisation: only the newer list accepts it.
    pki::CertificateOptions partner;
    partner.organisation = "Partner Ltd";
    const auto partnerSigner = pki::Issue(pki::BuildIntermediate(), partner);
    const std::string folder = Path("cab");
    SignedList(folder + "/trusted.js", "[VER]\n11\n[ORG]\nPartner Ltd\nQuillon Build Signing\n");
    const std::string cabinet = MakeCabinet(Path("Update.CAB"), {folder + "/trusted.js"});
    ASSERT_FALSE(cabinet.empty());
    // The partner's signature is accepted, and the store reaches 11. Together these show the list
    // inside was installed and the cabinet was checked again under it.
    zeltrust::SignFile(cabinet, partnerSigner);
    EXPECT_EQ(IsFileTrusted(Wide(cabinet).c_str()), 0u);
    EXPECT_EQ(TrustedListStore::processStore().version(), 11u);

    // Without a newer list inside, it stays untrusted.
    const std::string plain = MakeCabinet(Path("plain.cab"), {folder + "/trusted.js"});
    zeltrust::SignFile(plain, pki::Issue(pki::BuildIntermediate(), [] {
                           pki::CertificateOptions o;
                           o.organisation = "Stranger Ltd";
                           return o;
                       }()));
    // The store already holds 11, so the same list inside is not newer and nothing is installed.
    EXPECT_EQ(IsFileTrusted(Wide(plain).c_str()), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// The probe program, answering "<verdict> <list version>" per path.
class Probe : public zeltest::ChildProgram {
public:
    Probe() : ChildProgram(ZEL_PATH_trust_list_probe) {}
    // Sends one path and reads the answer line; a failed send gives <not sent>, which matches no
    // expected answer.
    std::string Check(const std::string& path) { return Send(path) ? ReadLine() : "<not sent>"; }
};

TEST_F(TrustedListStoreTest, SecondProcessSeesTheReplacedList) {
    pki::CertificateOptions partner;
    partner.organisation = "Partner Ltd";
    const std::string file = SignedCopy(ZEL_PATH_zel_trust_test_library, Path("partner.so"),
                                        pki::Issue(pki::BuildIntermediate(), partner));
    ASSERT_TRUE(updateTrustedListFromFile(
        Wide(List("v8.js", 8, "[ORG]\nQuillon Build Signing\n")).c_str()));
    Probe probe;
    // The first number is the verdict and the second the list version the probe holds. Version 8
    // names only the build signer's organisation, so the partner-signed file is refused.
    EXPECT_EQ(probe.Check(file), "5 8");
    ASSERT_TRUE(updateTrustedListFromFile(Wide(List("v9.js", 9, "[ORG]\nPartner Ltd\n")).c_str()));
    // Its loaded list refuses the file; the change signal makes it reload and accept it.
    EXPECT_EQ(probe.Check(file), "0 9");
}

}  // namespace
