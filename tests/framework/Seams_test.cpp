/*
 * Runs the real seams against the system inside a machine root. PathAPI reads and writes text
 * files and tells files from folders. RegistryAPI reads values that the test first writes with
 * CRegKey. The process-session query is checked both through an injected process seam and against
 * the system's own answers.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "foundation/HelperFunctions.h"
#include "foundation/registry/CRegKey.h"
#include "framework/PathAPI.h"
#include "framework/RegistryAPI.h"
#include "framework/bus/ProcessSessionQuery.h"
#include "framework/ProcessAPI.h"
#include "support/MachineRootFixture.h"

namespace {

using namespace Ostrand;
namespace fs = std::filesystem;

// file() gives the UTF-16 path of a name under the root. bytesOf() reads the file back as raw
// bytes, so tests can see the exact line ends and byte values on disk.
class PathAPITest : public zeltest::MachineTest {
protected:
    std::u16string file(const char* name) {
        return helper::ToWString((fs::path(root()) / name).string());
    }
    std::string bytesOf(const char* name) {
        std::ifstream in(fs::path(root()) / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(PathAPITest, ReadFileJoinsLineEndsAndReturnsExactlyTheCharactersRead) {
    // 13 bytes go in and 10 characters come out. Each of the three CR LF pairs becomes one LF, the
    // lone CR before "d" stays, and byte 0xE9 becomes U+00E9, one character per byte.
    std::ofstream(fs::path(root()) / "in.txt", std::ios::binary) << "a\r\nb\r\n\r\nc\rd\n\xE9";
    PathAPI api;
    std::u16string text = u"old";
    ASSERT_TRUE(api.readFile(file("in.txt"), text));
    EXPECT_EQ(text, u"a\nb\n\nc\rd\n\u00E9");  // no trailing nulls for the joined pairs

    std::u16string untouched = u"old";
    // A failed read returns false and keeps whatever the output held.
    EXPECT_FALSE(api.readFile(file("missing.txt"), untouched));
    EXPECT_EQ(untouched, u"old");
}

TEST_F(PathAPITest, WriteFileEndsEachLineWithCrLfAndRoundTrips) {
    PathAPI api;
    // Each line, the last one included, is written with CR LF. The trailing "\n" that comes back
    // on reading is that added final line end.
    ASSERT_TRUE(api.writeFile(file("out.txt"), u"<a>\n<b>\u00E9</b>"));
    EXPECT_EQ(bytesOf("out.txt"), "<a>\r\n<b>\xE9</b>\r\n");
    std::u16string back;
    ASSERT_TRUE(api.readFile(file("out.txt"), back));
    EXPECT_EQ(back, u"<a>\n<b>\u00E9</b>\n");
}

TEST_F(PathAPITest, WriteFileRefusesCharactersOneByteCannotHoldAndKeepsTheFile) {
    std::ofstream(fs::path(root()) / "keep.txt", std::ios::binary) << "kept";
    PathAPI api;
    // U+2603 has no one-byte form, so the write is refused before "kept" is overwritten. A path
    // whose folders don't exist is also refused.
    EXPECT_FALSE(api.writeFile(file("keep.txt"), u"snow \u2603"));
    EXPECT_EQ(bytesOf("keep.txt"), "kept");
    EXPECT_FALSE(api.writeFile(file("no/such/folder/x.txt"), u"x"));
}

TEST_F(PathAPITest, IsFileTellsFilesFromFolders) {
    fs::create_directories(fs::path(root()) / "dir");
    std::ofstream(fs::path(root()) / "f") << "x";
    PathAPI api;
    EXPECT_TRUE(api.isFile(file("f").c_str()));
    EXPECT_FALSE(api.isFile(file("dir").c_str()));
    EXPECT_TRUE(api.isDirectory(file("dir").c_str()));
    // An empty path counts as no file.
    EXPECT_FALSE(api.isFile(u""));
}

class RegistryAPITest : public zeltest::MachineTest {
protected:
    // Writes a string value under HKEY_LOCAL_MACHINE\SOFTWARE\Test, creating the key if needed.
    void setString(const char16_t* name, const std::u16string& value) {
        Ambertide::CRegKey key;
        ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Test"), ERROR_SUCCESS);
        ASSERT_EQ(key.SetStringValue(name, value.c_str()), ERROR_SUCCESS);
    }
};

// The bound sits between 259 and 260 characters. Every refused read (too long, missing value,
// missing key) leaves "old" in place, which the last check confirms after all three.
TEST_F(RegistryAPITest, ReadStringTakesUpTo259Characters) {
    const std::u16string fits(259, u'x');
    const std::u16string tooLong(260, u'y');
    setString(u"fits", fits);
    setString(u"long", tooLong);
    RegistryAPI api;
    std::u16string value = u"old";
    EXPECT_EQ(api.readString(u"SOFTWARE\\Test", u"fits", value), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(value, fits);
    value = u"old";
    EXPECT_EQ(api.readString(u"SOFTWARE\\Test", u"long", value), MODULE_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(api.readString(u"SOFTWARE\\Test", u"missing", value), MODULE_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(api.readString(u"SOFTWARE\\Missing", u"fits", value), MODULE_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(value, u"old");
}

// A string value that reads "42" is still refused, because only values stored as DWORD are
// accepted; the output stays 7.
TEST_F(RegistryAPITest, ReadDWORDReadsOnlyDWORDs) {
    {
        Ambertide::CRegKey key;
        ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Test"), ERROR_SUCCESS);
        ASSERT_EQ(key.SetDWORDValue(u"n", 42), ERROR_SUCCESS);
    }
    setString(u"s", u"42");
    RegistryAPI api;
    DWORD value = 7;
    EXPECT_EQ(api.readDWORD(u"SOFTWARE\\Test", u"n", value), MODULE_STATUS_SUCCESS);
    EXPECT_EQ(value, 42u);
    value = 7;
    EXPECT_EQ(api.readDWORD(u"SOFTWARE\\Test", u"s", value), MODULE_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(value, 7u);
}

// The session query the bus client makes by default asks the process seam.
class ScriptedProcessAPI : public ProcessAPI {
public:
    // Fixed answers: process 4321 and session 3. The process id passed in is recorded in asked, so
    // the test can see what the query forwarded.
    DWORD getCurrentProcessId() override { return 4321; }
    BOOL processIdToSessionId(DWORD processId, DWORD* sessionId) override {
        asked = processId;
        *sessionId = 3;
        return TRUE;
    }
    DWORD asked = 0;
};

// The first half proves the query made from an injected seam forwards both calls to it.
TEST(ProcessSessionQueryTest, AnswersThroughTheProcessSeam) {
    auto api = std::make_shared<ScriptedProcessAPI>();
    auto query = makeProcessSessionQuery(api);
    DWORD session = 0;
    EXPECT_EQ(query->getCurrentProcessId(), 4321u);
    EXPECT_TRUE(query->processIdToSessionId(4321, &session));
    EXPECT_EQ(api->asked, 4321u);
    EXPECT_EQ(session, 3u);

    // The default one reaches the real process: its own id and the session the system gives.
    auto real = makeDefaultProcessSessionQuery();
    const DWORD self = real->getCurrentProcessId();
    EXPECT_EQ(self, ::GetCurrentProcessId());
    // The two outputs start at different values, so they compare equal only once both calls have
    // written a session.
    DWORD fromQuery = 99, fromSystem = 98;
    EXPECT_EQ(real->processIdToSessionId(self, &fromQuery) != FALSE,
              ::ProcessIdToSessionId(self, &fromSystem) != FALSE);
    EXPECT_EQ(fromQuery, fromSystem);
}

}  // namespace
