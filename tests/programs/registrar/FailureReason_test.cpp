// The one line a failed registrar run prints, for every way a run fails: the reason the run's
// own decisions gave.
#include <gtest/gtest.h>

#include <zeltext.h>

#include "foundation/time/testing/FakeClock.h"
#include "programs/registrar/RegistrarEntry.h"
#include "programs/registrar/testing/FakeRegistrarAPI.h"
#include "support/WideText.h"
#include "support/MachineRootFixture.h"
#include "support/SignedCopy.h"

namespace {

using zeltest::W;

// Calls Registrar::Execute rather than Run, so each case sees the reason text and not only the
// exit code.
class FailureReasonTest : public zeltest::MachineTest {
protected:
    // Runs the registrar as the program does: the reason of a failure ("" after a success).
    std::string Run(const std::vector<std::u16string>& arguments) {
        const Registrar::Outcome outcome =
            Registrar::Execute(arguments, api_, std::make_shared<Messaging::FileIO>(), *clock_);
        // A zero exit must come with an empty reason and a non-zero exit with a reason; this holds
        // for every row.
        EXPECT_EQ(outcome.exitCode == 0, outcome.reason.empty()) << outcome.reason;
        return outcome.reason;
    }

public:  // what a case changes
    // The registry sits under the fake's common folder. Cases remove it, or overwrite it with
    // bytes that cannot be read.
    std::string file() const { return root() + "/common/Quillon/TLVKIT/appregistry.dat"; }
    void RemoveRegistry() const { std::remove(file().c_str()); }

    // Replaced by a fresh fake for every row, except for its pending list.
    FakeRegistrarAPI api_;
    // Waits for the registry's lock pass at once, moving the clock on.
    std::shared_ptr<Ambertide::testing::FakeClock> clock_ =
        Ambertide::testing::FakeClock::AdvancingOnWait();
};

// The cases run in order on one machine: each finds the registry the ones before it left.
TEST_F(FailureReasonTest, EveryFailedRunNamesItsReason) {
    // Shows how a long code is shortened in a reason: its first 64 characters, an ellipsis, and
    // the full length, for example "ccc…c… (5000 characters)".
    const std::u16string longCode(5000, u'c');
    // Added after each reason for a bad option, repeating the usage.
    const std::string tail = ": -register=<code>, -unregister=<code> or -?";
    const struct {
        const char* label;
        void (*arrange)(FailureReasonTest&);
        std::vector<std::u16string> arguments;
        // Rows run in order, so each one finds the registry the rows before it left. For example,
        // "a long code twice" fails only because "a long code" registered that code just before.
        std::string reason;  // "" for a success
    } cases[] = {
        {"no argument", nullptr, {}, "no argument" + tail},
        {"two arguments",
         nullptr,
         {u"-register=A", u"-register=B"},
         "one argument at a time, not 2" + tail},
        {"case matters",
         nullptr,
         {u"/Register=A"},
         "unknown option /Register (names are case-sensitive)" + tail},
        {"no dash", nullptr, {u"register=A"}, "register=A is not an option" + tail},
        {"no code", nullptr, {u"-register"}, "-register needs a code: -register=<code>"},
        {"no data folder",
         [](FailureReasonTest& t) { t.api_.folderResult = E_FAIL; },
         {u"-register=A"},
         "the kit's data folder (the common program files folder and Quillon/TLVKIT) cannot be "
         "found"},
        {"registered", nullptr, {u"-register=A"}, ""},
        {"a long code", nullptr, {u"-register=" + longCode}, ""},
        {"a long code twice",
         nullptr,
         {u"-register=" + longCode},
         "the code " + std::string(64, 'c') + "… (5000 characters) is registered already"},
        {"registered twice", nullptr, {u"-register=A"}, "the code A is registered already"},
        {"not registered", nullptr, {u"-unregister=B"}, "the code B is not registered"},
        {"unregistered", nullptr, {u"-unregister=" + longCode}, ""},
        {"the last code, no installer folder",
         [](FailureReasonTest& t) { t.api_.installDirResult = ERROR_FILE_NOT_FOUND; },
         {u"-unregister=A"},
         "the code A was the last one, so the kit was to be uninstalled, but the installer's "
         "folder is not in the registry (HKLM\\Software\\Quillon\\QnInst\\InstallSettings, "
         "\"Install Dir\")"},
        {"no registry, untrusted installer",
         [](FailureReasonTest& t) {
             // With the registry removed, unregister goes straight to the hand-off, where the
             // fake's signer check then answers ERROR_ACCESS_DENIED.
             t.RemoveRegistry();
             t.api_.trusted = ERROR_ACCESS_DENIED;
         },
         {u"-unregister=A"},
         "there is no application registry, so the kit was to be uninstalled, but the installer "
         "/opt/installer/QnInst is not signed by a trusted signer"},
        {"no registry, installer ends with 3",
         [](FailureReasonTest& t) {
             // Again there is no registry, so the installer runs and its exit code 3 is quoted in
             // the reason.
             t.RemoveRegistry();
             t.api_.exitCode = 3;
         },
         {u"-unregister=A"},
         "there is no application registry, so the kit was to be uninstalled, but the installer "
         "/opt/installer/QnInst ended with exit code 3"},
        {"no code given",
         nullptr,
         {u"-unregister="},
         "-unregister needs a code: -unregister=<code>"},
        {"registered again", nullptr, {u"-register=A"}, ""},
        {"the last code, installer in a folder others may change",
         [](FailureReasonTest& t) {
             // unsafePart is the folder the reason quotes as one another user may change.
             t.api_.ownerProtected = false;
             t.api_.unsafePart = u"/opt";
         },
         {u"-unregister=A"},
         "the code A was the last one, so the kit was to be uninstalled, but the installer "
         "/opt/installer/QnInst could have been replaced by a user other than root: /opt is a "
         "folder another user may change"},
        {"the retry of a failed hand-off, installer ends with 1603",
         [](FailureReasonTest& t) { t.api_.exitCode = 1603; },
         {u"-unregister=A"},
         "no code is registered since an uninstall of the kit that did not succeed, so the kit was "
         "to be uninstalled, but the installer /opt/installer/QnInst ended with exit code 1603"},
        {"the retry succeeds with 3010",
         [](FailureReasonTest& t) { t.api_.exitCode = 3010; },
         {u"-unregister=A"},
         ""},
        {"after the hand-off",
         nullptr,
         {u"-unregister=A"},
         "the code A is not registered: no code is, and the kit's uninstall was handed off already "
         "(its files go at the next restart)"},
        {"unreadable registry",
         [](FailureReasonTest& t) { zeltest::WriteWholeFile(t.file(), "not UTF-16"); },
         {u"-unregister=A"},
         "cannot be read; it is left as it is"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Carrying pending over lets the "after the hand-off" row find what the 3010 run left
        // pending, as a machine would until it restarts.
        const std::u16string pending = api_.pending;  // the machine's, kept from case to case
        api_ = FakeRegistrarAPI();
        api_.commonFolder = W(root() + "/common");
        api_.pending = pending;
        if (c.arrange != nullptr) {
            c.arrange(*this);
        }
        const std::string reason = Run(c.arguments);
        // The reason for the unreadable registry begins with the file's path, which depends on
        // root(), so the full text is built here instead of in the table.
        if (std::string(c.label) == "unreadable registry") {
            EXPECT_EQ(reason, "the application registry " + file() + " " + c.reason);
        } else {
            EXPECT_EQ(reason, c.reason);
        }
    }
}

}  // namespace
