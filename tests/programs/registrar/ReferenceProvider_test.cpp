/*
 * Tests JSONReferenceProvider, which keeps a set of codes as a "registry" array of {"appcode":...}
 * objects in a JSON file and reads and writes that file through an IFileIO. A provider must be
 * opened before it reads or writes, and Open and Close each succeed only once. Two IFileIO
 * overrides steer the write path. FullDiskFileIO sends every write to /dev/full. KeepingFileIO
 * turns removals into no-ops. With them the tests show that a failed write leaves the old file in
 * place, and that the temporary file is made anew instead of being written through whatever sits
 * at its name.
 */
#include "programs/registrar/ReferenceProvider.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <zeltext.h>

#include "support/WideText.h"
#include "support/MachineRootFixture.h"
#include "support/SignedCopy.h"

namespace {

using zeltest::Utf16LE;
using zeltest::W;

using Messaging::FileIO;
using Messaging::JSONParser;
using Messaging::JSONReferenceProvider;
using Messaging::ReferenceSet;

// The file's new contents go to a device that is always full: every write fails.
class FullDiskFileIO : public FileIO {
public:
    // Only modes starting with 'w' are redirected, so Open still reads the real registry. Writes
    // to /dev/full fail with "no space". Replace and Remove report success without acting, so the
    // write failure alone decides the result.
    std::shared_ptr<FILE> Open(const std::u16string& path, const std::u16string& mode) override {
        const bool writing = mode[0] == u'w';
        return FileIO::Open(writing ? u"/dev/full" : path, writing ? u"wb" : mode);
    }
    bool Replace(const std::u16string&, const std::u16string&) override { return true; }
    bool Remove(const std::u16string&) override { return true; }
};

// Removes nothing: as if something were put back at the name right after its removal.
class KeepingFileIO : public FileIO {
public:
    // Claiming success without removing anything leaves the leftover at the temporary name in
    // place, so the provider's exclusive creation of the new file meets it.
    bool Remove(const std::u16string&) override { return true; }
};

class ReferenceProviderTest : public zeltest::MachineTest {
protected:
    std::string file() const { return root() + "/appregistry.dat"; }
    // Each call makes a new parser on the file root()/appregistry.dat. Tests pass another IFileIO
    // to change how the write behaves.
    std::shared_ptr<JSONReferenceProvider> Provider(
        std::shared_ptr<Messaging::IFileIO> io = std::make_shared<FileIO>()) {
        return std::make_shared<JSONReferenceProvider>(std::make_shared<JSONParser>(), io,
                                                       W(file()));
    }
};

TEST_F(ReferenceProviderTest, WritesTheCodesSortedByCodeUnitsEachOnce) {
    auto provider = Provider();
    ASSERT_TRUE(provider->Open());
    EXPECT_FALSE(provider->Open());  // already open
    // Duplicates collapse to one entry, and order follows UTF-16 code units: "A" (0x41), then "a"
    // (0x61), then "b".
    ASSERT_TRUE(provider->WriteReferences({u"b", u"A", u"a"}));
    EXPECT_EQ(
        zeltest::ReadWholeFile(file()),
        Utf16LE(u"{\"registry\":[{\"appcode\":\"A\"},{\"appcode\":\"a\"},{\"appcode\":\"b\"}]}"));
    EXPECT_TRUE(provider->Close());
    EXPECT_FALSE(provider->Close());
}

TEST_F(ReferenceProviderTest, RepeatedCodesReadAsOneAndAreWrittenOnce) {
    // The duplicate "A" and the unrelated member "x" both read as the single code A. Rewriting
    // drops the duplicate and "x", and writing an empty set gives "{}" rather than an empty array.
    zeltest::WriteWholeFile(
        file(), Utf16LE(u"{\"registry\":[{\"appcode\":\"A\"},{\"appcode\":\"A\"}],\"x\":1}"));
    auto provider = Provider();
    ASSERT_TRUE(provider->Open());
    ReferenceSet codes;
    ASSERT_TRUE(provider->ReadReferences(codes));
    EXPECT_EQ(codes, ReferenceSet{u"A"});
    ASSERT_TRUE(provider->WriteReferences(codes));
    EXPECT_EQ(zeltest::ReadWholeFile(file()), Utf16LE(u"{\"registry\":[{\"appcode\":\"A\"}]}"));
    ASSERT_TRUE(provider->WriteReferences({}));
    EXPECT_EQ(zeltest::ReadWholeFile(file()), Utf16LE(u"{}"));
}

TEST_F(ReferenceProviderTest, AMissingFileIsAnEmptyRegistryAndADamagedOneFailsToOpen) {
    ReferenceSet codes;
    auto missing = Provider();
    // A registry file that does not exist opens fine and reads as no codes.
    ASSERT_TRUE(missing->Open());
    EXPECT_TRUE(missing->ReadReferences(codes));
    EXPECT_TRUE(codes.empty());

    // UTF-8 text, truncated UTF-16, and an empty file all fail Open, yet a read afterwards still
    // succeeds with no codes.
    for (const std::string& bytes : std::vector<std::string>{
             std::string("{\"registry\":[]}"), Utf16LE(u"{\"registry\":["), std::string()}) {
        zeltest::WriteWholeFile(file(), bytes);
        auto damaged = Provider();
        EXPECT_FALSE(damaged->Open());
        EXPECT_TRUE(damaged->ReadReferences(codes));  // the document stayed null
        EXPECT_TRUE(codes.empty());
    }
    zeltest::WriteWholeFile(file(),
                            Utf16LE(u"{\"registry\":[{\"appcode\":\"A\"},{\"other\":\"B\"}]}"));
    auto wrongShape = Provider();
    ASSERT_TRUE(wrongShape->Open());
    // The set is filled before the read to show that a read stopped by an entry without "appcode"
    // leaves the caller's set as it was.
    codes = {u"Z"};
    EXPECT_FALSE(wrongShape->ReadReferences(codes));
    EXPECT_EQ(codes, ReferenceSet{u"Z"});  // unchanged
}

TEST_F(ReferenceProviderTest, AFailedWriteKeepsTheOldFile) {
    const std::string old = Utf16LE(u"{\"registry\":[{\"appcode\":\"A\"}]}");
    zeltest::WriteWholeFile(file(), old);
    auto provider = Provider(std::make_shared<FullDiskFileIO>());
    ASSERT_TRUE(provider->Open());
    // The new contents cannot be written, so the call fails and the registry keeps its old bytes.
    EXPECT_FALSE(provider->WriteReferences({u"A", u"B"}));
    EXPECT_EQ(zeltest::ReadWholeFile(file()), old);
}

// Whatever is at the temporary file's name is removed before the write, and the new file is
// created exclusively: a link there is never written through.
TEST_F(ReferenceProviderTest, TheTemporaryFileIsMadeAfreshNeverThroughALink) {
    const std::string old = Utf16LE(u"{\"registry\":[{\"appcode\":\"A\"}]}");
    const std::string written =
        Utf16LE(u"{\"registry\":[{\"appcode\":\"A\"},{\"appcode\":\"B\"}]}");
    const std::string victim = root() + "/victim";
    const std::string temporary = file() + ".tmp";
    struct Case {
        const char* what;
        bool link;     // a link to the victim, else a file an interrupted write left
        bool putBack;  // it is there again when the file is created
        bool written;
    };
    const Case cases[] = {
        {"a file an interrupted write left", false, false, true},
        {"a link", true, false, true},
        {"a link put back after its removal", true, true, false},
    };
    for (const Case& c : cases) {
        // Each case first restores the registry and the victim and clears the temporary name, so
        // no case sees another's leftovers.
        zeltest::WriteWholeFile(file(), old);
        zeltest::WriteWholeFile(victim, "another file");
        std::filesystem::remove(temporary);
        if (c.link) {
            ASSERT_EQ(::symlink(victim.c_str(), temporary.c_str()), 0) << c.what;
        } else {
            zeltest::WriteWholeFile(temporary, "half");
        }
        std::shared_ptr<Messaging::IFileIO> io =
            c.putBack ? std::make_shared<KeepingFileIO>() : std::make_shared<FileIO>();
        auto provider = Provider(io);
        ASSERT_TRUE(provider->Open()) << c.what;
        // When removal works, both the leftover file and the link are cleared and the write
        // succeeds. When the link stays, the write fails and the old registry is kept. In every
        // case the victim keeps its contents.
        EXPECT_EQ(provider->WriteReferences({u"A", u"B"}), c.written) << c.what;
        EXPECT_EQ(zeltest::ReadWholeFile(file()), c.written ? written : old) << c.what;
        EXPECT_EQ(zeltest::ReadWholeFile(victim), "another file") << c.what;
    }
}

}  // namespace
