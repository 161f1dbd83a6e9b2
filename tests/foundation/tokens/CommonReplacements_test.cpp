/*
 * Tests CommonReplacements, which scans text for "$(...)" tokens and replaces, in place, each one
 * it can resolve. Image tokens come from the running process's path, known-folder tokens from a
 * ShlObjAPI lookup, and OS.Platform from an OSInfo probe; entries in a caller's CallerTokenTable
 * take precedence over all of these. The fixture injects FakeShell and FakeOS so lookups and the
 * platform are scripted, and reads GetCounts after each Replace for tokens found and replaced.
 * ScopedModulePath installs parsed path parts through SetModulePathPartsForTests so Windows-style
 * and overlong paths can be tried, and SplitModulePath is also tested directly.
 */
#include "foundation/tokens/CommonReplacements.h"

#include <unistd.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <knownfolders.h>
#include <objbase.h>

#include "foundation/HelperFunctions.h"
#include "foundation/tokens/ModulePath.h"

namespace {

using Ambertide::CallerTokenTable;
using Ambertide::CommonReplacements;
using Ambertide::internal::ModulePathParts;

std::string Narrow(const std::u16string& text) {
    return helper::ToUTF8(text);
}

// This process's image path, read the way the system reads it.
std::u16string ImagePath() {
    char buffer[4096];
    // readlink does not add a terminator, so the string is built from the returned length. A
    // failure (-1) or a zero length gives an empty path, which the tests assert against.
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    return length > 0 ? helper::ToWString(std::string(buffer, static_cast<size_t>(length)))
                      : std::u16string();
}

// Answers known folders from a table; records every folder asked for. A folder mapped to
// failure answers E_FAIL and still hands back a buffer (which the caller must free).
class FakeShell : public Ambertide::ShlObjAPI {
public:
    struct Answer {
        HRESULT hr;
        const char16_t* path;  // nullptr: no buffer
    };
    // Logs the id and flags, then the last matching entry in answers wins, else fallback. A given
    // path is copied with its terminator into CoTaskMemAlloc memory for the caller to free. The
    // byte count is (length + 1) * 2 because each char16_t takes two bytes, so "/pd" needs 8
    // bytes.
    HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID id, DWORD flags, HANDLE, PWSTR* path) override {
        asked.push_back(id);
        flags_.push_back(flags);
        Answer answer = fallback;
        for (const auto& [folder, a] : answers) {
            if (IsEqualGUID(*folder, id)) {
                answer = a;
            }
        }
        *path = nullptr;
        if (answer.path != nullptr) {
            const size_t bytes = (std::char_traits<char16_t>::length(answer.path) + 1) * 2;
            *path = static_cast<PWSTR>(CoTaskMemAlloc(bytes));
            std::memcpy(*path, answer.path, bytes);
        }
        return answer.hr;
    }
    // Entries hold a pointer to the folder id but are matched by value with IsEqualGUID.
    std::vector<std::pair<const KNOWNFOLDERID*, Answer>> answers;
    // By default any folder not listed fails without a buffer.
    Answer fallback{E_FAIL, nullptr};
    std::vector<KNOWNFOLDERID> asked;
    std::vector<DWORD> flags_;
};

class FakeOS : public CommonReplacements::OSInfo {
public:
    explicit FakeOS(DWORD platform) : platform_(platform) {}
    DWORD GetPlatform() override { return platform_; }

private:
    DWORD platform_;
};

class CommonReplacementsTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
    // The probe always answers 1, which the platform test below shows maps to x64.
    CommonReplacements replacer{shell, std::make_shared<FakeOS>(1)};

    // Replaces and answers the text with the counts.
    std::u16string Run(std::u16string text, const CallerTokenTable& tokens = {}) {
        // The text is taken by value, so the caller's literal stays as it is and the replaced copy
        // is returned.
        EXPECT_TRUE(replacer.Replace(text, tokens));
        return text;
    }
    void ExpectCounts(uint64_t found, uint64_t replaced) {
        EXPECT_EQ(replacer.GetCounts(), std::make_pair(found, replaced));
    }
};

TEST_F(CommonReplacementsTest, AppPathAloneIsTheProcessImage) {
    const std::u16string image = ImagePath();
    ASSERT_FALSE(image.empty());
    // Compared as UTF-8 so a failure prints readable paths.
    EXPECT_EQ(Narrow(Run(u"$(App.Path)")), Narrow(image));
    ExpectCounts(1, 1);
}

TEST_F(CommonReplacementsTest, ImageTokensGiveTheirParts) {
    const std::u16string image = ImagePath();
    // The expected parts come from the same path. The folder keeps its trailing slash, the binary
    // is the rest, and the name drops the text from the last dot. With no dot, rfind gives npos
    // and substr keeps the whole name.
    const size_t slash = image.rfind(u'/');
    const std::u16string folder = image.substr(0, slash + 1);
    const std::u16string binary = image.substr(slash + 1);
    const size_t dot = binary.rfind(u'.');
    EXPECT_EQ(Narrow(Run(u"$(App.Folder)|$(App.Binary)|$(App.Name)")),
              Narrow(folder + u"|" + binary + u"|" + binary.substr(0, dot)));
    ExpectCounts(3, 3);
}

TEST_F(CommonReplacementsTest, UnknownTokensStayAndAreCountedAsFound) {
    // An unrecognised token counts as found, not replaced, and stays verbatim.
    EXPECT_EQ(Run(u"a $(No.Such) b $(Other) c"), u"a $(No.Such) b $(Other) c");
    ExpectCounts(2, 0);
}

TEST_F(CommonReplacementsTest, TextWithoutTokensIsUnchanged) {
    // None of these holds a complete token: empty parentheses, a lone "$(" and the unclosed
    // "$(open" all give zero found.
    for (const char16_t* text : {u"", u"plain", u"$ ( ) $( $()", u"$(open"}) {
        EXPECT_EQ(Run(text), text);
        ExpectCounts(0, 0);
    }
}

TEST_F(CommonReplacementsTest, OnlyTheInnerTokenOfANestedOneIsReplaced) {
    const CallerTokenTable tokens = {{u"$(App.Name)", [] { return std::u16string(u"prog"); }}};
    // The innermost "$(App.Name)" is the token, and the caller's entry gives "prog". The outer
    // "$(" and ")" remain as plain text, and one token is found.
    EXPECT_EQ(Run(u"$($(App.Name))", tokens), u"$(prog)");
    ExpectCounts(1, 1);
}

TEST_F(CommonReplacementsTest, CallerTokensOverrideAndExtendTheBuiltInOnes) {
    const CallerTokenTable tokens = {
        {u"$(App.Name)", [] { return std::u16string(u"fixed"); }},
        {u"$(Keelbase.InstallDir)", [] { return std::u16string(u"/opt/keelbase"); }},
    };
    // The first entry overrides the built-in image name; the second names a token the built-ins do
    // not know, and it is replaced as well.
    EXPECT_EQ(Run(u"$(App.Name) in $(Keelbase.InstallDir)", tokens), u"fixed in /opt/keelbase");
    ExpectCounts(2, 2);
}

TEST_F(CommonReplacementsTest, ValuesAreNotScannedAgain) {
    const CallerTokenTable tokens = {{u"$(A)", [] { return std::u16string(u"$(B)"); }},
                                     {u"$(B)", [] { return std::u16string(u"b"); }}};
    // Scanning resumes after the inserted "$(B)", so it stays literal; only the original $(B)
    // becomes "b".
    EXPECT_EQ(Run(u"$(A)$(B)", tokens), u"$(B)b");
    ExpectCounts(2, 2);
}

TEST_F(CommonReplacementsTest, CallerValueThatIsEmptyOrTheTokenIsFoundButNotReplaced) {
    const CallerTokenTable tokens = {
        {u"$(Empty)", [] { return std::u16string(); }},
        {u"$(Self)", [] { return std::u16string(u"$(Self)"); }},
        // Even an empty caller value hides the built-in one.
        {u"$(App.Path)", [] { return std::u16string(); }},
    };
    // A caller value that is empty or equals its own token is found but not replaced. The empty
    // App.Path entry still hides the built-in path.
    EXPECT_EQ(Run(u"$(Empty)$(Self)$(App.Path)", tokens), u"$(Empty)$(Self)$(App.Path)");
    ExpectCounts(3, 0);
}

TEST_F(CommonReplacementsTest, CallerEntryWithoutFunctionThrowsAndLeavesTextAndCounts) {
    std::u16string text = u"$(App.Name)";
    ASSERT_TRUE(replacer.Replace(text));
    ExpectCounts(1, 1);

    const CallerTokenTable tokens = {{u"$(Known)", [] { return std::u16string(u"k"); }},
                                     {u"$(Broken)", nullptr}};
    text = u"x $(Known) y $(Broken) z";
    // The entry with a null std::function throws std::bad_function_call when its token is reached.
    // The string still shows $(Known) unreplaced, and the counts still hold the 1 and 1 of the
    // earlier call.
    EXPECT_THROW(replacer.Replace(text, tokens), std::bad_function_call);
    EXPECT_EQ(text, u"x $(Known) y $(Broken) z");
    ExpectCounts(1, 1);
}

TEST_F(CommonReplacementsTest, CountsAreThoseOfTheLastReplace) {
    // App.Path and App.Name are replaced and Nope is not, giving 3 and 2. The next Replace resets
    // the counts to 0 and 0 instead of adding to them.
    Run(u"$(App.Path) $(App.Name) $(Nope)");
    ExpectCounts(3, 2);
    Run(u"nothing");
    ExpectCounts(0, 0);
}

TEST_F(CommonReplacementsTest, TokensAreCaseSensitive) {
    EXPECT_EQ(Run(u"$(app.path)"), u"$(app.path)");
    ExpectCounts(1, 0);
}

TEST_F(CommonReplacementsTest, KnownFolderTokensAskForTheirFolder) {
    struct Case {
        const char16_t* token;
        const KNOWNFOLDERID* folder;
    };
    const Case cases[] = {
        {u"$(FOLDERID_Profile)", &FOLDERID_Profile},
        {u"$(FOLDERID_Desktop)", &FOLDERID_Desktop},
        {u"$(FOLDERID_Documents)", &FOLDERID_Documents},
        {u"$(FOLDERID_LocalAppDataLow)", &FOLDERID_LocalAppDataLow},
        {u"$(FOLDERID_LocalAppData)", &FOLDERID_LocalAppData},
        {u"$(FOLDERID_RoamingAppData)", &FOLDERID_RoamingAppData},
        {u"$(FOLDERID_ProgramData)", &FOLDERID_ProgramData},
        {u"$(FOLDERID_ProgramFiles)", &FOLDERID_ProgramFiles},
        {u"$(FOLDERID_ProgramFilesX64)", &FOLDERID_ProgramFilesX64},
        {u"$(FOLDERID_ProgramFilesX86)", &FOLDERID_ProgramFilesX86},
        {u"$(FOLDERID_ProgramFilesCommon)", &FOLDERID_ProgramFilesCommon},
        {u"$(FOLDERID_ProgramFilesCommonX64)", &FOLDERID_ProgramFilesCommonX64},
        {u"$(FOLDERID_ProgramFilesCommonX86)", &FOLDERID_ProgramFilesCommonX86},
    };
    // Every folder answers the same path, so the loop checks which folder id each token asks for,
    // once per token. The "\\x" after the token must survive.
    shell->fallback = {S_OK, u"/machine/folder"};
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.token));
        shell->asked.clear();
        EXPECT_EQ(Run(std::u16string(c.token) + u"\\x"), u"/machine/folder\\x");
        ExpectCounts(1, 1);
        ASSERT_EQ(shell->asked.size(), 1u);
        EXPECT_TRUE(IsEqualGUID(shell->asked[0], *c.folder));
    }
    // Each lookup passed flags of 0.
    for (DWORD flags : shell->flags_) {
        EXPECT_EQ(flags, 0u);
    }
}

TEST_F(CommonReplacementsTest, KnownFolderThatCannotBeFoundKeepsItsToken) {
    // A token stays when the lookup fails (its buffer is still freed), succeeds without a buffer,
    // or gives an empty path. Only ProgramData resolves, to "/pd", so 4 are found and 1 is
    // replaced.
    shell->answers = {
        {&FOLDERID_Profile, {E_FAIL, u"/left/behind"}},  // freed although the call failed
        {&FOLDERID_Desktop, {S_OK, nullptr}},
        {&FOLDERID_Documents, {S_OK, u""}},
        {&FOLDERID_ProgramData, {S_OK, u"/pd"}},
    };
    EXPECT_EQ(Run(u"$(FOLDERID_Profile) $(FOLDERID_Desktop) $(FOLDERID_Documents) "
                  u"$(FOLDERID_ProgramData)"),
              u"$(FOLDERID_Profile) $(FOLDERID_Desktop) $(FOLDERID_Documents) /pd");
    ExpectCounts(4, 1);
}

TEST(CommonReplacementsPlatformTest, PlatformNameFollowsTheProbe) {
    struct Case {
        DWORD platform;
        const char16_t* expected;
    };
    const Case cases[] = {
        {0, u"win32"}, {1, u"x64"}, {2, u"PlatformUnknown"}, {3, u"$(OS.Platform)"}};
    for (const Case& c : cases) {
        // A null shell is passed; no folder token is used here.
        CommonReplacements replacer(nullptr, std::make_shared<FakeOS>(c.platform));
        std::u16string text = u"$(OS.Platform)";
        replacer.Replace(text);
        EXPECT_EQ(text, c.expected) << c.platform;
    }
}

TEST(CommonReplacementsDefaultsTest, EmptyCollaboratorsAreReplacedByDefaultOnes) {
    // Both collaborators are left out, and the defaults still resolve App.Path to the real image
    // path.
    CommonReplacements replacer;
    std::u16string text = u"$(App.Path)";
    replacer.Replace(text);
    EXPECT_EQ(Narrow(text), Narrow(ImagePath()));
}

TEST(CommonReplacementsOverrideTest, ReplaceWithoutTableGoesThroughTheVirtualOverload) {
    class Counting : public CommonReplacements {
    public:
        using CommonReplacements::Replace;
        bool Replace(std::u16string& text, const CallerTokenTable& tokens) override {
            ++calls;
            EXPECT_TRUE(tokens.empty());
            text = u"overridden";
            return true;
        }
        int calls = 0;
    };
    Counting replacer;
    std::u16string text = u"$(App.Path)";
    CommonReplacements& base = replacer;
    // Calling the one-argument Replace through the base reference reaches this two-argument
    // override with an empty table.
    EXPECT_TRUE(base.Replace(text));
    EXPECT_EQ(replacer.calls, 1);
    EXPECT_EQ(text, u"overridden");
}

// Puts image path parts in place of the process's for one test.
class ScopedModulePath {
public:
    // A pointer to parts_ is installed, and the destructor removes it before parts_ is destroyed.
    // Every Replace that relies on it must therefore run within this object's scope.
    explicit ScopedModulePath(std::u16string_view path) {
        Ambertide::internal::SplitModulePath(path, parts_);
        Ambertide::internal::SetModulePathPartsForTests(&parts_);
    }
    ~ScopedModulePath() { Ambertide::internal::SetModulePathPartsForTests(nullptr); }

private:
    ModulePathParts parts_;
};

TEST_F(CommonReplacementsTest, WindowsImagePathGivesDriveAndBackslashes) {
    ScopedModulePath path(u"C:\\A\\b.exe");
    // The drive joins the folder, giving "C:\\A\\", and App.Path is rebuilt from drive, folder,
    // name and extension.
    EXPECT_EQ(Run(u"$(App.Path)|$(App.Folder)|$(App.Binary)|$(App.Name)"),
              u"C:\\A\\b.exe|C:\\A\\|b.exe|b");
    ExpectCounts(4, 4);
}

TEST_F(CommonReplacementsTest, OverLongImagePathPartLeavesEveryImageTokenInTheText) {
    const std::u16string longPart(257, u'n');
    for (const std::u16string& path :
         {u"/" + longPart + u"/x.bin", u"/bin/" + longPart + u".x", u"/bin/x." + longPart}) {
        ScopedModulePath scoped(path);
        const std::u16string text = u"$(App.Path) $(App.Folder) $(App.Binary) $(App.Name)";
        EXPECT_EQ(Run(text), text);
        ExpectCounts(4, 0);
    }
}

TEST(SplitModulePathTest, SplitsAsThePathSplitterDoes) {
    struct Case {
        const char16_t* path;
        ModulePathParts expected;
    };
    // The drive is the leading letter and colon, and the folder runs up to and including the last
    // separator. The extension starts at the last dot of the final component: dots in the folder
    // do not count, and ".hidden" is all extension.
    const Case cases[] = {
        {u"C:\\A\\b.exe", {u"C:", u"\\A\\", u"b", u".exe"}},
        {u"/usr/bin/prog", {u"", u"/usr/bin/", u"prog", u""}},
        {u"/opt/dir.d/file", {u"", u"/opt/dir.d/", u"file", u""}},
        {u"/x/a.b.c", {u"", u"/x/", u"a.b", u".c"}},
        {u"/x/.hidden", {u"", u"/x/", u"", u".hidden"}},
        {u"name.so", {u"", u"", u"name", u".so"}},
        {u"d:rel", {u"d:", u"", u"rel", u""}},
        {u"/folder/", {u"", u"/folder/", u"", u""}},
        {u"", {u"", u"", u"", u""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.path));
        ModulePathParts parts;
        EXPECT_TRUE(Ambertide::internal::SplitModulePath(c.path, parts));
        EXPECT_EQ(parts.drive, c.expected.drive);
        EXPECT_EQ(parts.folder, c.expected.folder);
        EXPECT_EQ(parts.name, c.expected.name);
        EXPECT_EQ(parts.extension, c.expected.extension);
    }
}

TEST(SplitModulePathTest, PartsOfUpTo256CharactersFitAndLongerOnesEmptyAll) {
    ModulePathParts parts;
    // The folder is 1 + 254 + 1 = 256 characters, the name 256, and the extension 1 + 255 = 256,
    // so each part is exactly at the limit.
    EXPECT_TRUE(Ambertide::internal::SplitModulePath(u"/" + std::u16string(254, u'f') + u"/" +
                                                         std::u16string(256, u'n') + u"." +
                                                         std::u16string(255, u'e'),
                                                     parts));
    EXPECT_EQ(parts.folder.size(), 256u);
    EXPECT_EQ(parts.name.size(), 256u);
    EXPECT_EQ(parts.extension.size(), 256u);

    parts = {u"C:", u"/keep/", u"keep", u".keep"};
    // A 257-character name returns false and clears every part, even the ones filled in
    // beforehand.
    EXPECT_FALSE(Ambertide::internal::SplitModulePath(u"/x/" + std::u16string(257, u'n'), parts));
    EXPECT_TRUE(parts.drive.empty() && parts.folder.empty() && parts.name.empty() &&
                parts.extension.empty());
}

}  // namespace
