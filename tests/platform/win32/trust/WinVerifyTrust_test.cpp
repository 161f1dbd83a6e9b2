// Contract tests of WinVerifyTrust over the build's signatures and certificates made here.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include <windows.h>
#include <softpub.h>
#include <wintrust.h>

#include "TrustTestSupport.h"
#include "support/MachineRootFixture.h"
#include "testing/TestPki.h"

namespace {

using namespace trusttest;
namespace pki = zeltrust::testing;

// Each file a test writes goes under root(), the folder the fixture provides; the "a folder" case
// below also passes root() itself as a path that names a directory.
class WinVerifyTrustTest : public zeltest::MachineTest {
protected:
    // Joins with forward slashes; PathsMayUseBackslashes turns such a path into the backslash
    // form.
    std::string Path(const std::string& name) const { return root() + "/" + name; }
};

// A return of 0 means the file verified: both the library as the build left it and a fresh copy
// made by BuildSignedCopy must pass.
TEST_F(WinVerifyTrustTest, AcceptsWhatTheBuildSigned) {
    EXPECT_EQ(VerifyFile(ZEL_PATH_zel_trust_test_library), 0);
    EXPECT_EQ(VerifyFile(BuildSignedCopy(ZEL_PATH_zel_trust_test_library, Path("copy.so"))), 0);
}

// Each case pairs one way a file can fail with the exact code WinVerifyTrust must give for it, so
// a change that returns the wrong kind of failure is caught and not just any failure.
TEST_F(WinVerifyTrustTest, RefusesWhatIsNotSignedByATrustedCodeSigner) {
    // This root is never made trusted here, so a chain that ends at it gives CERT_E_UNTRUSTEDROOT.
    const auto otherRoot = pki::MakeRoot("Elsewhere Ltd");
    const auto otherRootSigner = pki::Issue(otherRoot, {});
    const auto intermediate = pki::BuildIntermediate();
    pki::CertificateOptions expired;
    // Valid from 10 days ago for one day, so validity ended 9 days ago, before a signature made
    // now.
    expired.validFromSeconds = -10 * 86400;
    expired.validForSeconds = 86400;
    pki::CertificateOptions notYetValid;
    // Validity starts one day from now; this reports the same CERT_E_EXPIRED as a certificate past
    // its end.
    notYetValid.validFromSeconds = 86400;
    pki::CertificateOptions serverCertificate;
    // A certificate without the code-signing usage must give CERT_E_WRONG_USAGE even though its
    // chain is good.
    serverCertificate.codeSigning = false;

    const std::string changed =
        BuildSignedCopy(ZEL_PATH_zel_trust_test_library, Path("changed.so"));
    std::string bytes = ReadFile(changed);
    // Flipping the lowest bit of the middle byte after signing leaves the signature in place, so
    // only the digest no longer matches.
    bytes[bytes.size() / 2] ^= 0x01;
    WriteFile(changed, bytes);
    // An unsigned copy is given the detached ".sig" of the other test library: a real signature
    // over other content, which must be a bad digest and not a missing signature.
    const std::string otherSignature =
        UnsignedCopy(ZEL_PATH_zel_trust_test_library, Path("swapped.so"));
    std::filesystem::copy_file(std::string(ZEL_PATH_zel_trust_test_other) + ".sig",
                               otherSignature + ".sig");
    const std::string garbage = UnsignedCopy(ZEL_PATH_zel_trust_test_library, Path("garbage.so"));
    // A ".sig" that cannot be parsed counts as no signature at all.
    WriteFile(garbage + ".sig", "not a signature");

    // In "no issuer in the signature" the credential's last field is left empty, so the signature
    // carries only the signer's certificate and the chain cannot be built (CERT_E_CHAINING).
    const struct {
        const char* what;
        std::string path;
        LONG expected;
    } cases[] = {
        {"one byte changed", changed, TRUST_E_BAD_DIGEST},
        {"signature of another file", otherSignature, TRUST_E_BAD_DIGEST},
        {"unsigned copy", UnsignedCopy(ZEL_PATH_zel_trust_test_library, Path("unsigned.so")),
         TRUST_E_NOSIGNATURE},
        {"signature file that is no signature", garbage, TRUST_E_NOSIGNATURE},
        {"unknown root",
         SignedCopy(ZEL_PATH_zel_trust_test_library, Path("other-root.so"), otherRootSigner),
         CERT_E_UNTRUSTEDROOT},
        {"no issuer in the signature",
         SignedCopy(ZEL_PATH_zel_trust_test_library, Path("no-chain.so"),
                    zeltrust::SigningCredential{otherRootSigner.certificatePem,
                                                otherRootSigner.keyPem, ""}),
         CERT_E_CHAINING},
        {"expired before signing",
         SignedCopy(ZEL_PATH_zel_trust_test_library, Path("expired.so"),
                    pki::Issue(intermediate, expired)),
         CERT_E_EXPIRED},
        {"not yet valid",
         SignedCopy(ZEL_PATH_zel_trust_test_library, Path("early.so"),
                    pki::Issue(intermediate, notYetValid)),
         CERT_E_EXPIRED},
        {"no code-signing usage",
         SignedCopy(ZEL_PATH_zel_trust_test_library, Path("server.so"),
                    pki::Issue(intermediate, serverCertificate)),
         CERT_E_WRONG_USAGE},
        {"missing file", Path("missing.so"), CRYPT_E_FILE_ERROR},
        {"a folder", root(), CRYPT_E_FILE_ERROR},
    };
    // The case name is streamed with each failure so the failing row can be told apart.
    for (const auto& c : cases) {
        EXPECT_EQ(VerifyFile(c.path), c.expected) << c.what;
    }
}

// The content is read in large pieces: a change past the first piece, or in the last partial one,
// still counts, and so does one byte more or less.
TEST_F(WinVerifyTrustTest, EveryByteOfALargeFileCounts) {
    // Doubling until there are at least 300 KB and then cutting to 300 KB + 7 makes the file span
    // several 64 KB pieces and end in a partial one. For example, a 100 KB library grows 100 → 200
    // → 400 KB and is then cut to 307207 bytes.
    std::string content = ReadFile(ZEL_PATH_zel_trust_test_library);
    while (content.size() < 300 * 1024) {
        content += content;
    }
    content.resize(300 * 1024 + 7);
    WriteFile(Path("large.bin"), content);
    const std::string signedFile = SignedCopy(Path("large.bin"), Path("large-signed.bin"),
                                              pki::Issue(pki::BuildIntermediate(), {}));
    // Every change below only means something if the untouched file verifies first.
    ASSERT_EQ(VerifyFile(signedFile), 0);

    const struct {
        const char* what;
        std::string bytes;
    } changes[] = {
        {"a byte past the first 64 KB",
         [&] {
             std::string b = content;
             // Byte 71680 lies in the second 64 KB piece.
             b[70 * 1024] ^= 0x01;
             return b;
         }()},
        {"the last byte",
         [&] {
             std::string b = content;
             // The last byte lies in the partial piece at the end.
             b.back() ^= 0x01;
             return b;
         }()},
        {"one byte more", content + "x"},
        {"one byte less", content.substr(0, content.size() - 1)},
    };
    // Each change writes a whole fresh copy made from content, so the changes never add up. The
    // signature made at the start stays as it was and must no longer match.
    for (const auto& change : changes) {
        WriteFile(signedFile, change.bytes);
        EXPECT_EQ(VerifyFile(signedFile), TRUST_E_BAD_DIGEST) << change.what;
    }
}

// The signer was valid from 30 to 20 days ago. A signing time of 25 days ago falls inside that
// window and gives 0; signing now falls after it and gives CERT_E_EXPIRED.
TEST_F(WinVerifyTrustTest, CertificateNeedsToBeValidOnlyAtTheSigningTime) {
    pki::CertificateOptions lapsed;
    lapsed.validFromSeconds = -30 * 86400;
    lapsed.validForSeconds = 10 * 86400;  // ended 20 days ago
    // A root older than the signer (the build's root is only as old as the build).
    const auto older = pki::MakeRoot("Elsewhere Ltd");
    // The root is trusted first, so the only thing that can fail here is the signer's validity and
    // not the root.
    pki::TrustRoot(root(), "elsewhere", older);
    const auto signer = pki::Issue(older, lapsed);
    zeltrust::SignOptions then;
    then.signingTime = ::time(nullptr) - 25 * 86400;
    EXPECT_EQ(
        VerifyFile(SignedCopy(ZEL_PATH_zel_trust_test_library, Path("then.so"), signer, then)), 0);
    zeltrust::SignOptions now;
    EXPECT_EQ(VerifyFile(SignedCopy(ZEL_PATH_zel_trust_test_library, Path("now.so"), signer, now)),
              CERT_E_EXPIRED);
}

// The same signed file is checked before and after its root is trusted, without signing it again.
// The second call must see the new root, so trust is looked up on each call.
TEST_F(WinVerifyTrustTest, RootsTheMachineTrustsAreAccepted) {
    const auto otherRoot = pki::MakeRoot("Elsewhere Ltd");
    const std::string file = SignedCopy(ZEL_PATH_zel_trust_test_library, Path("elsewhere.so"),
                                        pki::Issue(otherRoot, {}));
    EXPECT_EQ(VerifyFile(file), CERT_E_UNTRUSTEDROOT);
    pki::TrustRoot(root(), "elsewhere", otherRoot);
    EXPECT_EQ(VerifyFile(file), 0);
}

// An embedded signature is appended to the script as "// SIG //" comment lines. The text
// "[VER]\n8\n" is 8 bytes, so substr(8) keeps exactly the block for the "edited entry" case. Blank
// lines after the block are allowed, but any other text after it, or a block cut before its end
// line, counts as no signature.
TEST_F(WinVerifyTrustTest, ScriptSignatureBlockCoversTheTextBeforeIt) {
    const std::string script = Path("list.js");
    WriteFile(script, "[VER]\n8\n");
    zeltrust::SignOptions embedded;
    embedded.embedded = true;
    zeltrust::SignFile(script, pki::BuildListSigner(), embedded);
    const std::string signedText = ReadFile(script);
    ASSERT_NE(signedText.find("// SIG // Begin signature block"), std::string::npos);
    EXPECT_EQ(VerifyFile(script), 0);

    // Signing again replaces the block instead of signing the old one.
    zeltrust::SignFile(script, pki::BuildListSigner(), embedded);
    EXPECT_EQ(VerifyFile(script), 0);

    const struct {
        const char* what;
        std::string text;
        LONG expected;
    } cases[] = {
        {"edited entry", "[VER]\n9\n" + signedText.substr(8), TRUST_E_BAD_DIGEST},
        {"text after the block", signedText + "[VER]\n9\n", TRUST_E_NOSIGNATURE},
        {"blank lines after the block", signedText + "\r\n\n", 0},
        {"block without end line",
         signedText.substr(0, signedText.find("// SIG // End signature block")),
         TRUST_E_NOSIGNATURE},
        {"no block", "[VER]\n8\n", TRUST_E_NOSIGNATURE},
    };
    for (const auto& c : cases) {
        WriteFile(script, c.text);
        EXPECT_EQ(VerifyFile(script), c.expected) << c.what;
    }
}

// The "\\?\" prefix together with backslashes must still lead to the same file.
TEST_F(WinVerifyTrustTest, PathsMayUseBackslashes) {
    const std::string copy = BuildSignedCopy(ZEL_PATH_zel_trust_test_library, Path("copy.so"));
    std::string windowsStyle = copy;
    std::replace(windowsStyle.begin(), windowsStyle.end(), '/', '\\');
    EXPECT_EQ(VerifyFile("\\\\?\\" + windowsStyle), 0);
}

// Flipping one bit of Data1 gives an action GUID that no provider answers, which must fail the
// same way as a null action.
TEST_F(WinVerifyTrustTest, RejectsWhatItDoesNotSupport) {
    FileTrustRequest request(ZEL_PATH_zel_trust_test_library);
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    GUID otherAction = action;
    otherAction.Data1 ^= 1;

    EXPECT_EQ(WinVerifyTrust(nullptr, &otherAction, &request.data), TRUST_E_PROVIDER_UNKNOWN);
    EXPECT_EQ(WinVerifyTrust(nullptr, nullptr, &request.data), TRUST_E_PROVIDER_UNKNOWN);
    EXPECT_EQ(WinVerifyTrust(nullptr, &action, nullptr), E_INVALIDARG);
    // A union choice other than the file one is refused before any file is read.
    request.data.dwUnionChoice = 2;
    EXPECT_EQ(request.Verify(), TRUST_E_SUBJECT_FORM_UNKNOWN);
    // The file choice is set back so that the non-null hFile is the only change; a request that
    // verifies through a handle is answered with ERROR_NOT_SUPPORTED.
    request.data.dwUnionChoice = WTD_CHOICE_FILE;
    request.file.hFile = reinterpret_cast<HANDLE>(0x10);
    EXPECT_EQ(request.Verify(), HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED));
}

// With WTD_STATEACTION_VERIFY the call keeps its state in hWVTStateData. A second call on the same
// data with WTD_STATEACTION_CLOSE must release that state and set the field back to null, so CLOSE
// only works after VERIFY.
TEST_F(WinVerifyTrustTest, VerifyStateIsReleasedByTheCloseCall) {
    FileTrustRequest request(ZEL_PATH_zel_trust_test_library);
    request.data.dwStateAction = WTD_STATEACTION_VERIFY;
    EXPECT_EQ(request.Verify(), 0);
    EXPECT_NE(request.data.hWVTStateData, nullptr);
    request.data.dwStateAction = WTD_STATEACTION_CLOSE;
    EXPECT_EQ(request.Verify(), 0);
    EXPECT_EQ(request.data.hWVTStateData, nullptr);  // the sanitizer sees whether the state leaked
}

}  // namespace
