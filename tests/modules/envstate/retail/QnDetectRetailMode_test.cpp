// Retail demo mode on a machine of the test's own: the OS version from its settings, the
// automation override written with the reg tool, the Runtime's answer from its retail settings.
#include "modules/envstate/retail/QnDetectRetailMode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/testing/LogCapture.h"
#include "foundation/scramble/Md5.h"
#include "support/MachineRootFixture.h"
#include "support/ProgramRunner.h"

namespace {

using ETWLogging::testing::LogCapture;

// The key path in the reg tool's form; the direct registry calls below open the same key under
// HKEY_LOCAL_MACHINE.
const std::string kWardhall = "HKLM\\SOFTWARE\\Quillon\\Wardhall";

class RetailModeTest : public zeltest::MachineTest {
protected:
    // Each call rewrites the named file under root()/machine, so a later call replaces an earlier
    // setting of the same file.
    void Settings(const std::string& name, const std::string& text) {
        std::filesystem::create_directories(root() + "/machine");
        std::ofstream(root() + "/machine/" + name) << text;
    }
    // /f makes the reg tool overwrite an existing value without asking; any non-zero exit fails
    // the test.
    void Reg(std::vector<std::string> args) {
        args.push_back("/f");
        ASSERT_EQ(zeltest::RunProgram(ZEL_PATH_reg, args), 0);
    }
    void AutomationCheck(const char* value) {
        Reg({"add", kWardhall, "/v", "AutomationModeCheck", "/t", "REG_DWORD", "/d", value});
    }
    // Written with the scrambled option, in the form readWardhallValue decodes when given
    // kWardhallScrambled.
    void RetailInAutomation(const char* value) {
        Reg({"add", kWardhall, "/v", "RetailModeInAutomation", "/t", "REG_DWORD", "/d", value,
             "/scrambled:automation"});
    }
    // A value of the scrambled shape whose digest is right but whose recorded payload length is
    // `recorded` for a payload of `actual` bytes.
    void RawScrambled(const std::u16string& name, DWORD recorded, size_t actual) {
        // Layout: bytes 0-3 the marker, 4-7 left at 0x5A, 8-11 the recorded payload length, 12-15
        // the value type, 16-31 the MD5 digest, then `actual` payload bytes of 0x5A. The digest
        // covers the whole blob with its own field zeroed, so it matches even when the recorded
        // length is wrong.
        std::vector<BYTE> blob(32 + actual, 0x5A);
        std::memcpy(blob.data(), "QNRG", 4);
        std::memcpy(blob.data() + 8, &recorded, 4);
        const DWORD type = REG_DWORD;
        std::memcpy(blob.data() + 12, &type, 4);
        std::memset(blob.data() + 16, 0, 16);
        ASSERT_TRUE(Ambertide::scramble::ComputeMD5(blob.data(), blob.size(), blob.data() + 16,
                                                    Ambertide::scramble::kMD5Size));
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quillon\\Wardhall", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // The registry's own type is REG_BINARY; REG_DWORD appears only inside the header.
        ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, REG_BINARY, blob.data(),
                                 static_cast<DWORD>(blob.size())),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
};

TEST_F(RetailModeTest, BeforeWindows10TheAnswerIsNoWithoutLookingFurther) {
    Settings("osversion.ini", "[Version]\nMajor=6\nMinor=3\nBuild=9600\n");
    Settings("retail.ini", "[RetailInfo]\nIsDemoModeEnabled=1\n");
    AutomationCheck("1");
    RetailInAutomation("1");
    LogCapture logs;
    // 6.3 build 9600 is before Windows 10, so the answer is false even with every retail signal
    // set. The missing automation line shows the registry was never read.
    EXPECT_FALSE(EnvState::checkForRetailDemoMode());
    EXPECT_TRUE(logs.Contains(1, u"Retail mode is not supported before WIN10"));
    EXPECT_FALSE(logs.Contains(1, u"Automation mode check registry present. Value: 0x1."));
}

TEST_F(RetailModeTest, TheAutomationOverrideElseTheRuntime) {
    // With AutomationModeCheck at 1, a stored RetailModeInAutomation of 1 or 0 decides on its own;
    // a missing, damaged or undefined value is logged at level 4 and the Runtime answers instead.
    // With the check at 0, the stored 1 is not used and the Runtime's 0 decides.
    const struct {
        const char* what;
        const char* check;   // null: no value
        const char* retail;  // null: no value; "damaged": a digest mismatch
        const char* runtime;
        bool answer;
        const char16_t* line;  // a line that must be logged, or null
        int level;
    } cases[] = {
        // "Registered=0" proves the Runtime is not asked.
        {"override says retail", "1", "1", "Registered=0", true, nullptr, 0},
        {"override says not retail", "1", "0", "Registered=0\nIsDemoModeEnabled=1", false, nullptr,
         0},
        {"override value missing", "1", nullptr, "IsDemoModeEnabled=1", true,
         u"Failed to read ReailModeInAutomation value", 4},
        {"override value damaged", "1", "damaged", "IsDemoModeEnabled=1", true,
         u"Failed to read ReailModeInAutomation value", 4},
        {"override value out of range", "1", "2", "IsDemoModeEnabled=1", true,
         u"Undefined ReailModeInAutomation value 2", 4},
        {"override off", "0", "1", "IsDemoModeEnabled=0", false,
         u"Automation mode check registry present. Value: 0x0.", 1},
        {"override check 2", "2", "1", "IsDemoModeEnabled=1", true,
         u"Automation mode check registry present. Value: 0x2.", 1},
        {"no override, no Runtime class", nullptr, nullptr, "Registered=0", false,
         u"GetActivationFactory failed (80040154)\n", 4},
        {"no override, Runtime fails", nullptr, nullptr, "IsDemoModeEnabled=maybe", false,
         u"get_IsDemoModeEnabled failed -2147418113\n", 4},
        {"no override, no settings", nullptr, nullptr, "", false, nullptr, 0},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty Wardhall key and a rewritten retail.ini, so nothing
        // carries over from the previous case.
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quillon\\Wardhall");
        Settings("retail.ini", std::string("[RetailInfo]\n") + c.runtime + "\n");
        if (c.check != nullptr) {
            AutomationCheck(c.check);
        }
        if (c.retail != nullptr && std::string(c.retail) == "damaged") {
            RetailInAutomation("1");
            // Overwrites the value just written with a 36-byte blob: the 32-byte header plus a
            // 4-byte payload whose recorded length matches.
            RawScrambled(u"RetailModeInAutomation", 4, 4);  // right shape...
            HKEY key = nullptr;
            ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quillon\\Wardhall", 0,
                                    KEY_ALL_ACCESS, &key),
                      ERROR_SUCCESS);
            // Reads the 36 bytes back and flips the last payload byte, so the stored digest no
            // longer matches the contents.
            std::vector<BYTE> blob(36);
            DWORD type = 0, size = 36;
            RegQueryValueExW(key, u"RetailModeInAutomation", nullptr, &type, blob.data(), &size);
            blob[35] ^= 0xFF;  // ...but not what the digest covers
            RegSetValueExW(key, u"RetailModeInAutomation", 0, REG_BINARY, blob.data(), size);
            RegCloseKey(key);
        } else if (c.retail != nullptr) {
            RetailInAutomation(c.retail);
        }
        LogCapture logs;
        // For example, in "override value out of range" the stored 2 is logged as undefined, and
        // the Runtime's IsDemoModeEnabled=1 gives true.
        EXPECT_EQ(EnvState::checkForRetailDemoMode(), c.answer) << c.what;
        if (c.line != nullptr) {
            EXPECT_TRUE(logs.Contains(c.level, c.line)) << c.what;
        }
    }
}

TEST_F(RetailModeTest, TheReaderOfOneValue) {
    RetailInAutomation("1");
    Reg({"add", kWardhall, "/v", "Name", "/t", "REG_SZ", "/d", "plain text"});
    Reg({"add", kWardhall, "/v", "Secret", "/t", "REG_SZ", "/d", "scrambled text",
         "/scrambled:automation"});
    Reg({"add", kWardhall, "/v", "Narrow", "/t", "REG_DWORD", "/d", "7", "/reg:32"});
    // A recorded length of 5 for 4 payload bytes, with a valid digest, so only the length check
    // can reject it.
    RawScrambled(u"WrongLength", 5, 4);

    DWORD type = 0;
    DWORD value = 0;
    ULONG size = sizeof value;
    // A scrambled DWORD comes back with type REG_DWORD and value 1.
    EXPECT_EQ(EnvState::readWardhallValue(u"RetailModeInAutomation", &type, &value, &size,
                                          EnvState::kWardhallScrambled),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(value, 1u);
    // Scrambled: neither type nor size, a short buffer (with the size needed), a wrong length.
    EXPECT_EQ(EnvState::readWardhallValue(u"RetailModeInAutomation", nullptr, &value, nullptr,
                                          EnvState::kWardhallScrambled),
              ERROR_INVALID_PARAMETER);
    WORD small = 0;
    size = sizeof small;
    // A 2-byte buffer is too small for the 4-byte value, so the call gives ERROR_MORE_DATA and
    // sets size to the 4 bytes needed.
    EXPECT_EQ(EnvState::readWardhallValue(u"RetailModeInAutomation", &type, &small, &size,
                                          EnvState::kWardhallScrambled),
              ERROR_MORE_DATA);
    EXPECT_EQ(size, 4u);
    size = sizeof value;
    EXPECT_EQ(EnvState::readWardhallValue(u"WrongLength", &type, &value, &size,
                                          EnvState::kWardhallScrambled),
              ERROR_INVALID_DATA);
    // Texts come back as UTF-16, plain or scrambled.
    char16_t text[32] = {};
    for (const auto& [name, flags, expected] :
         {std::tuple{u"Name", DWORD{0}, u"plain text"},
          std::tuple{u"Secret", EnvState::kWardhallScrambled, u"scrambled text"}}) {
        size = sizeof text;
        EXPECT_EQ(EnvState::readWardhallValue(name, &type, text, &size, flags), ERROR_SUCCESS);
        EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
        EXPECT_EQ(std::u16string(text), expected);
        // size is in bytes and counts the terminator: "plain text" is 10 characters, so 22.
        EXPECT_EQ(size, (std::char_traits<char16_t>::length(expected) + 1) * 2);
    }
    // The 32-bit view is a key of its own.
    size = sizeof value;
    EXPECT_EQ(
        EnvState::readWardhallValue(u"Narrow", &type, &value, &size, EnvState::kWardhall32BitView),
        ERROR_SUCCESS);
    EXPECT_EQ(value, 7u);
    // "Narrow" was written with /reg:32, so only kWardhall32BitView finds it. The default view
    // answers ERROR_FILE_NOT_FOUND, just as for a name that does not exist.
    EXPECT_EQ(EnvState::readWardhallValue(u"Narrow", &type, &value, &size, 0),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(EnvState::readWardhallValue(u"Missing", &type, &value, &size, 0),
              ERROR_FILE_NOT_FOUND);
}

}  // namespace
