// The reg tool as scripts use it: each call is its own process, and what one process writes
// the next one (and this one) sees at once.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iomanip>
#include <string>
#include <vector>

#include "foundation/registry/CObfuscatedRegKey.h"
#include "foundation/registry/QnRegAPI.h"
#include "platform/win32/registry/RegistryTestSupport.h"
#include "support/ProgramRunner.h"

namespace {

using regtest::Key;

// The exit code of one tool run, -1 until waited for, and all it wrote to standard output.
struct ToolRun {
    int exitCode = -1;
    std::string out;
};

// Starts the tool with these arguments; its standard output goes to `outFile`.
pid_t Start(const std::vector<std::string>& args, const std::string& outFile) {
    return zeltest::StartProgram(ZEL_PATH_reg, args, outFile);
}

class RegToolTest : public zeltest::MachineTest {
protected:
    // Runs the tool and waits for it; each run overwrites reg.out in the test's root, so out holds
    // only this run's output.
    ToolRun Reg(const std::vector<std::string>& args) {
        std::string outFile = root() + "/reg.out";
        ToolRun r;
        r.exitCode = zeltest::WaitForProgram(Start(args, outFile));
        std::ifstream in(outFile);
        r.out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return r;
    }
};

TEST_F(RegToolTest, AProcessSeesWhatAnotherAdded) {
    ASSERT_EQ(
        Reg({"add", "HKLM\\Software\\Quillon\\ZEL", "/v", "Version", "/d", "2.1.0", "/f"}).exitCode,
        0);
    // Root, key path and value name are all matched without regard to case; the output shows the
    // name as it was asked for.
    ToolRun query = Reg({"query", "HKEY_LOCAL_MACHINE\\SOFTWARE\\QUILLON\\zel", "/v", "version"});
    EXPECT_EQ(query.exitCode, 0);
    EXPECT_NE(query.out.find("version    REG_SZ    2.1.0"), std::string::npos) << query.out;

    Key key;  // and this process too, without reopening anything
    ASSERT_EQ(regtest::Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\QUILLON\\zel", key, KEY_READ), 0);
    EXPECT_EQ(regtest::Query(key.get(), u"Version").data, regtest::SzBytes(u"2.1.0"));

    // The handle opened with KEY_READ refuses a write, while a second one opened with default
    // access accepts it.
    ASSERT_EQ(regtest::SetDword(key.get(), u"Count", 5),
              ERROR_ACCESS_DENIED);  // opened for reading only
    Key writable;
    ASSERT_EQ(regtest::Open(HKEY_LOCAL_MACHINE, u"Software\\Quillon\\ZEL", writable), 0);
    ASSERT_EQ(regtest::SetDword(writable.get(), u"Count", 5), 0);
    query = Reg({"query", "HKLM\\Software\\Quillon\\ZEL"});
    EXPECT_NE(query.out.find("Count    REG_DWORD    0x5"), std::string::npos) << query.out;

    // A missing key makes query exit with 1.
    ToolRun missing = Reg({"query", "HKLM\\Software\\Quillon\\Nothing"});
    EXPECT_EQ(missing.exitCode, 1);
}

// /reg:32 puts the key under WOW6432Node, where a 64-bit view query doesn't find it and a 32-bit
// one does.
TEST_F(RegToolTest, The32BitViewWritesUnderWow6432Node) {
    ASSERT_EQ(Reg({"add", "HKLM\\Software\\Quillon\\Slatewell", "/v", "szInstallDir64", "/d",
                   "/opt/trust", "/f", "/reg:32"})
                  .exitCode,
              0);
    Key key;
    ASSERT_EQ(regtest::Open(HKEY_LOCAL_MACHINE, u"Software\\WOW6432Node\\Quillon\\Slatewell", key,
                            KEY_READ),
              0);
    EXPECT_EQ(regtest::Query(key.get(), u"szInstallDir64").data, regtest::SzBytes(u"/opt/trust"));
    EXPECT_EQ(Reg({"query", "HKLM\\Software\\Quillon\\Slatewell", "/reg:64"}).exitCode, 1);
    EXPECT_EQ(Reg({"query", "HKLM\\Software\\Quillon\\Slatewell", "/reg:32"}).exitCode, 0);
}

TEST_F(RegToolTest, AddParsesTypesAndRefusesBadData) {
    // Each case adds one value and gives its expected type and stored bytes: DWORD and QWORD
    // little-endian, REG_BINARY from hex pairs, REG_MULTI_SZ as UTF-16 strings each ending in a
    // zero char16 plus one more for the list's end, and /ve writing the default value.
    const struct {
        std::vector<std::string> args;
        DWORD type;
        std::vector<BYTE> bytes;
    } cases[] = {
        {{"/v", "d", "/t", "REG_DWORD", "/d", "0x10"}, REG_DWORD, {0x10, 0, 0, 0}},
        {{"/v", "d2", "/t", "reg_dword", "/d", "4294967295"}, REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF}},
        {{"/v", "q", "/t", "REG_QWORD", "/d", "1"}, REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}},
        {{"/v", "b", "/t", "REG_BINARY", "/d", "00ff10"}, REG_BINARY, {0, 0xFF, 0x10}},
        {{"/v", "m", "/t", "REG_MULTI_SZ", "/d", "a|b", "/s", "|"},
         REG_MULTI_SZ,
         {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}},
        {{"/v", "e", "/t", "REG_EXPAND_SZ", "/d", "%T%"}, REG_EXPAND_SZ, regtest::SzBytes(u"%T%")},
        {{"/ve", "/d", "default"}, REG_SZ, regtest::SzBytes(u"default")},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"add", "HKCU\\Software\\Types"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("/f");
        ASSERT_EQ(Reg(args).exitCode, 0) << c.args[1];
    }
    Key key;
    ASSERT_EQ(regtest::Open(HKEY_CURRENT_USER, u"Software\\Types", key, KEY_READ), 0);
    // In the order of cases; the empty name reads the default value /ve wrote.
    const char16_t* names[] = {u"d", u"d2", u"q", u"b", u"m", u"e", u""};
    for (size_t i = 0; i < std::size(cases); ++i) {
        auto read = regtest::Query(key.get(), names[i]);
        EXPECT_EQ(read.type, cases[i].type);
        EXPECT_EQ(read.data, cases[i].bytes);
    }
    // One past the DWORD range, trailing text, and a negative number are each refused.
    for (const char* bad : {"4294967296", "12x", "-1"}) {
        EXPECT_EQ(
            Reg({"add", "HKCU\\Software\\Types", "/v", "bad", "/t", "REG_DWORD", "/d", bad, "/f"})
                .exitCode,
            1);
    }
    // An odd count of hex digits makes no whole byte.
    EXPECT_EQ(
        Reg({"add", "HKCU\\Software\\Types", "/v", "bad", "/t", "REG_BINARY", "/d", "abc", "/f"})
            .exitCode,
        1);
    EXPECT_EQ(Reg({"add", "HKCU\\Software\\Types", "/v", "bad", "/t", "REG_WHAT", "/f"}).exitCode,
              1);
    // None of the refused adds left a value behind.
    EXPECT_EQ(regtest::Query(key.get(), u"bad").error, ERROR_FILE_NOT_FOUND);
    // Without /f an existing value is kept unless the user says yes (standard input is empty).
    EXPECT_EQ(
        Reg({"add", "HKCU\\Software\\Types", "/v", "d", "/t", "REG_DWORD", "/d", "7"}).exitCode, 1);
    // d still holds 0x10 from the cases above.
    EXPECT_EQ(regtest::Query(key.get(), u"d").data, (std::vector<BYTE>{0x10, 0, 0, 0}));
}

TEST_F(RegToolTest, ExportAndImportRestoreASubtreeExactly) {
    Key key;
    ASSERT_EQ(regtest::Create(HKEY_LOCAL_MACHINE, u"Software\\Quillon\\ZEL\\Settings", key), 0);
    // Three UTF-16 units with no terminator, stored as a 6-byte REG_SZ, to see the export keep the
    // exact bytes.
    const char16_t unterminated[] = {u'x', u'"', u'\\'};
    const BYTE blob[] = {0, 1, 0xFE};
    // Quotes and backslashes in both name and data, which the file format must escape.
    ASSERT_EQ(regtest::SetSz(key.get(), u"Quote \"and\" \\", u"va\"lue\\"), 0);
    ASSERT_EQ(RegSetValueExW(key.get(), u"raw", 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(unterminated), sizeof unterminated),
              0);
    ASSERT_EQ(RegSetValueExW(key.get(), u"blob", 0, REG_BINARY, blob, sizeof blob), 0);
    ASSERT_EQ(RegSetValueExW(key.get(), u"empty", 0, REG_BINARY, nullptr, 0), 0);
    ASSERT_EQ(regtest::SetDword(key.get(), u"dword", 0xA0B0C0D0), 0);
    // nullptr names the default value; its data holds a non-ASCII character.
    ASSERT_EQ(regtest::SetSz(key.get(), nullptr, u"d\u00e9faut"), 0);
    // Closes the handle before the subtree is exported and deleted.
    key.reset();

    std::string file = root() + "/zel.reg";
    // Exports the parent key, deletes it whole, then imports, so every subkey and value must come
    // back from the file alone.
    ASSERT_EQ(Reg({"export", "HKLM\\Software\\Quillon", file}).exitCode, 0);
    ASSERT_EQ(Reg({"delete", "HKLM\\Software\\Quillon", "/f"}).exitCode, 0);
    EXPECT_EQ(regtest::Open(HKEY_LOCAL_MACHINE, u"Software\\Quillon", key), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(Reg({"import", file}).exitCode, 0);

    ASSERT_EQ(regtest::Open(HKEY_LOCAL_MACHINE, u"Software\\Quillon\\ZEL\\Settings", key, KEY_READ),
              0);
    EXPECT_EQ(regtest::Query(key.get(), u"Quote \"and\" \\").data, regtest::SzBytes(u"va\"lue\\"));
    EXPECT_EQ(regtest::Query(key.get(), u"raw").data,
              regtest::Bytes(unterminated, sizeof unterminated));
    EXPECT_EQ(regtest::Query(key.get(), u"raw").type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(regtest::Query(key.get(), u"blob").data, regtest::Bytes(blob, sizeof blob));
    EXPECT_TRUE(regtest::Query(key.get(), u"empty").data.empty());
    // The DWORD comes back in little-endian order.
    EXPECT_EQ(regtest::Query(key.get(), u"dword").data,
              (std::vector<BYTE>{0xD0, 0xC0, 0xB0, 0xA0}));
    EXPECT_EQ(regtest::Query(key.get(), nullptr).data, regtest::SzBytes(u"d\u00e9faut"));

    // A file that is not a registry file changes nothing.
    std::string bad = root() + "/bad.reg";
    // A valid key section after a bad first line: the import is refused as a whole, so the key
    // isn't created.
    std::ofstream(bad) << "not a registry file\n[HKEY_LOCAL_MACHINE\\Software\\Bad]\n";
    EXPECT_EQ(Reg({"import", bad}).exitCode, 1);
    EXPECT_EQ(regtest::Open(HKEY_LOCAL_MACHINE, u"Software\\Bad", key), ERROR_FILE_NOT_FOUND);
}

// An existing file is replaced by an export only when the user says so (/y here; standard input
// is empty, so the question is answered no). Root names are matched without regard to case.
TEST_F(RegToolTest, ExportReplacesAnExistingFileOnlyWhenToldTo) {
    // A lower-case root name.
    ASSERT_EQ(Reg({"add", "hklm\\Software\\Kept", "/v", "a", "/d", "x", "/f"}).exitCode, 0);
    const std::string file = root() + "/kept.reg";
    const auto contents = [&] {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    std::ofstream(file) << "mine\n";
    // Refused with exit 1, and the file keeps its bytes.
    EXPECT_EQ(Reg({"export", "HKLM\\Software\\Kept", file}).exitCode, 1);
    EXPECT_EQ(contents(), "mine\n");
    EXPECT_EQ(Reg({"export", "Hkey_Local_Machine\\Software\\Kept", file, "/y"}).exitCode, 0);
    EXPECT_NE(contents().find("[HKEY_LOCAL_MACHINE\\Software\\Kept]"), std::string::npos);
}

// What another user left at the export's temporary name (a link to a file of root's, a pipe)
// is removed, never written through nor waited on; the export still arrives.
TEST_F(RegToolTest, ExportNeverWritesThroughWhatStandsAtItsTemporaryName) {
    ASSERT_EQ(Reg({"add", "HKLM\\Software\\Kept", "/v", "a", "/d", "x", "/f"}).exitCode, 0);
    const auto read = [](const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const std::string target = root() + "/roots-file";
    const std::string file = root() + "/out.reg";
    // Each plant puts one kind of object at the temporary name: a symbolic link to the target, a
    // FIFO, or a plain file with old text.
    const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> plants = {
        {"link", [&](const std::string& at) { ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0); }},
        {"pipe", [](const std::string& at) { ASSERT_EQ(mkfifo(at.c_str(), 0666), 0); }},
        {"file", [](const std::string& at) { std::ofstream(at) << "stale"; }},
    };
    // For each kind: restore the target, remove the output, plant the object at out.reg.tmp, then
    // export. The target must keep its text, the export must arrive, and the .tmp name must be
    // gone (lstat fails, so not even a dangling link is left).
    for (const auto& [kind, plant] : plants) {
        SCOPED_TRACE(kind);
        std::ofstream(target) << "root's own\n";
        std::remove(file.c_str());
        plant(file + ".tmp");
        EXPECT_EQ(Reg({"export", "HKLM\\Software\\Kept", file}).exitCode, 0);
        EXPECT_EQ(read(target), "root's own\n");
        EXPECT_NE(read(file).find("[HKEY_LOCAL_MACHINE\\Software\\Kept]"), std::string::npos);
        struct stat st {};
        EXPECT_NE(lstat((file + ".tmp").c_str(), &st), 0);
    }
}

// An argument that is not UTF-8 must not become other text: an empty value name would name the
// default value, an empty key path the root. Each is refused and nothing changes.
TEST_F(RegToolTest, ArgumentsThatAreNotUtf8AreRefusedAndChangeNothing) {
    ASSERT_EQ(Reg({"add", "HKLM\\Software\\X", "/ve", "/d", "keep", "/f"}).exitCode, 0);
    ASSERT_EQ(Reg({"add", "HKLM\\Software\\X", "/v", "v", "/d", "keep", "/f"}).exitCode, 0);
    // Bytes 0xfe and 0xff never occur in UTF-8. The literals are split after \xff because a hex
    // escape takes every hex digit after it, and \xffdef would be one escape.
    const std::vector<std::vector<std::string>> bad = {
        {"delete", "HKLM\\Software\\X", "/v", "bad\xfe", "/f"},
        {"delete", "HKLM\\Software\\X\xff", "/va", "/f"},
        {"add", "HKLM\\Software\\X", "/ve", "/d",
         "abc\xff"
         "def",
         "/f"},
        {"add", "HKLM\\Software\\X", "/v", "v", "/d",
         "abc\xff"
         "def",
         "/f"},
    };
    for (const auto& args : bad) {
        const ToolRun run = Reg(args);
        EXPECT_EQ(run.exitCode, 1) << args[1];
    }
    Key key;
    ASSERT_EQ(regtest::Open(HKEY_LOCAL_MACHINE, u"Software\\X", key, KEY_READ), 0);
    // The default value and v still hold what the first two adds wrote.
    EXPECT_EQ(regtest::Query(key.get(), nullptr).data, regtest::SzBytes(u"keep"));
    EXPECT_EQ(regtest::Query(key.get(), u"v").data, regtest::SzBytes(u"keep"));
}

// An import is checked whole before anything is applied and applied as one change; it deletes
// no root key or hive top key, as delete does not.
TEST_F(RegToolTest, ImportAppliesAllOrNothingAndDeletesNoHive) {
    ASSERT_EQ(Reg({"add", "HKLM\\Software\\Keep", "/v", "v", "/d", "1", "/f"}).exitCode, 0);
    // The version line every case starts with, in CRLF lines.
    const std::string header = "Windows Registry Editor Version 5.00\r\n\r\n";
    // Each body must be refused: deleting the root or a hive top key, a malformed line after valid
    // sections, a value name of 20000 characters that parses but can't be set, and a key name with
    // a byte that isn't UTF-8. The valid sections before the fault, the delete of Keep among them,
    // must not take effect.
    const struct {
        const char* what;
        std::string body;
    } refused[] = {
        {"root key", "[-HKEY_LOCAL_MACHINE]\r\n"},
        {"hive top key", "[-HKEY_LOCAL_MACHINE\\SOFTWARE]\r\n"},
        {"bad line after good ones",
         "[HKEY_LOCAL_MACHINE\\Software\\New]\r\n\"a\"=\"1\"\r\n"
         "[-HKEY_LOCAL_MACHINE\\Software\\Keep]\r\nnot a value line\r\n"},
        {"value that fails to apply after good ones",
         "[HKEY_LOCAL_MACHINE\\Software\\New]\r\n\"a\"=\"1\"\r\n"
         "[-HKEY_LOCAL_MACHINE\\Software\\Keep]\r\n"
         "[HKEY_LOCAL_MACHINE\\Software\\New]\r\n\"" +
             std::string(20000, 'n') + "\"=\"x\"\r\n"},
        {"text that is not UTF-8", "[HKEY_LOCAL_MACHINE\\Software\\New\xff]\r\n"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        const std::string file = root() + "/refused.reg";
        // Truncated each time, so one case's text doesn't follow another's.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << header << c.body;
        EXPECT_EQ(Reg({"import", file}).exitCode, 1);
        Key key;
        // Keep surviving and New missing show that nothing of the body was applied.
        EXPECT_EQ(regtest::Open(HKEY_LOCAL_MACHINE, u"Software\\Keep", key, KEY_READ), 0);
        EXPECT_EQ(regtest::Open(HKEY_LOCAL_MACHINE, u"Software\\New", key, KEY_READ),
                  ERROR_FILE_NOT_FOUND);
    }
    // delete refuses the same tops when asked directly.
    for (const char* top : {"HKLM", "HKLM\\Software", "HKU\\.DEFAULT"}) {
        EXPECT_EQ(Reg({"delete", top, "/f"}).exitCode, 1) << top;
    }
    Key key;
    EXPECT_EQ(regtest::Open(HKEY_LOCAL_MACHINE, u"Software\\Keep", key, KEY_READ), 0);
}

// Two processes write into the same keys at the same time; every value of both arrives.
TEST_F(RegToolTest, TwoProcessesWritingTheSameKeysLoseNoValue) {
    // Two files, one per process, each with 4 keys of 40 DWORD values; the names p0_… and p1_…
    // never collide, and the value p·1000 + v is written as 8 hex digits, so p1_39 is 0000040f.
    constexpr int kKeys = 4;
    constexpr int kValuesPerKey = 40;
    std::string files[2];
    for (int p = 0; p < 2; ++p) {
        files[p] = root() + "/seed" + std::to_string(p) + ".reg";
        std::ofstream out(files[p]);
        out << "Windows Registry Editor Version 5.00\n";
        for (int k = 0; k < kKeys; ++k) {
            out << "\n[HKEY_LOCAL_MACHINE\\Software\\Shared\\K" << k << "]\n";
            for (int v = 0; v < kValuesPerKey; ++v) {
                out << "\"p" << p << "_" << v << "\"=dword:" << std::hex << std::setw(8)
                    << std::setfill('0') << (p * 1000 + v) << std::dec << "\n";
            }
        }
    }
    // Each process writes key by key; reg import uses one transaction per value.
    pid_t first = Start({"import", files[0]}, root() + "/out0");
    // Started together before either is waited for, so the two imports run at once.
    pid_t second = Start({"import", files[1]}, root() + "/out1");
    EXPECT_EQ(zeltest::WaitForProgram(first), 0);
    EXPECT_EQ(zeltest::WaitForProgram(second), 0);
    for (int k = 0; k < kKeys; ++k) {
        Key key;
        std::u16string name =
            u"Software\\Shared\\K" + std::u16string(1, static_cast<char16_t>(u'0' + k));
        ASSERT_EQ(regtest::Open(HKEY_LOCAL_MACHINE, name.c_str(), key, KEY_READ), 0);
        DWORD values = 0;
        ASSERT_EQ(RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   &values, nullptr, nullptr, nullptr, nullptr),
                  0);
        // All 80 values from both processes must be in each key.
        EXPECT_EQ(values, static_cast<DWORD>(2 * kValuesPerKey));
        auto last = regtest::Query(key.get(), u"p1_39");
        ASSERT_EQ(last.data.size(), 4u);
        // The low two bytes of the little-endian DWORD suffice, since 1039 < 65536.
        EXPECT_EQ(last.data[0] | (last.data[1] << 8), 1039);
    }
}

}  // namespace

namespace {

// The policy state is kept scrambled: what the tool writes with /scrambled, the system reads.
TEST_F(RegToolTest, ScrambledValuesAreTheSystemsScrambledForm) {
    const std::string settings = "HKLM\\Software\\Quillon\\ZEL\\Settings";
    ASSERT_EQ(
        0, Reg({"add", settings, "/v", "Enabled", "/t", "REG_DWORD", "/d", "1", "/scrambled", "/f"})
               .exitCode);
    // 0x384 is 900, read back through the scrambled API below.
    ASSERT_EQ(0, Reg({"add", settings, "/v", "Frequency", "/t", "REG_DWORD", "/d", "0x384",
                      "/scrambled", "/f"})
                     .exitCode);

    Ostrand::QnRegAPI registry;
    DWORD type = 0;
    DWORD value = 0;
    ULONG bytes = sizeof value;
    // Reads Frequency through the system's scrambled reader: the value the tool wrote must decode
    // to REG_DWORD 900.
    ASSERT_EQ(
        ERROR_SUCCESS,
        registry.RegReadValue(HKEY_LOCAL_MACHINE, u"Software\\Quillon\\ZEL\\Settings", u"Frequency",
                              &type, &value, &bytes, Ostrand::QnRegAPI::kScrambled));
    EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
    EXPECT_EQ(900u, value);

    // With /scrambled, query prints the decoded DWORD; without it, the stored form shows as
    // REG_BINARY.
    const ToolRun scrambled = Reg({"query", settings, "/v", "Enabled", "/scrambled"});
    EXPECT_EQ(0, scrambled.exitCode);
    EXPECT_NE(std::string::npos, scrambled.out.find("Enabled    REG_DWORD    0x1"))
        << scrambled.out;
    const ToolRun plain = Reg({"query", settings, "/v", "Enabled"});
    EXPECT_NE(std::string::npos, plain.out.find("REG_BINARY")) << plain.out;

    // Only add and a query of one value know the switch.
    EXPECT_EQ(1, Reg({"query", settings, "/scrambled"}).exitCode);
    EXPECT_EQ(1, Reg({"delete", settings, "/v", "Enabled", "/scrambled", "/f"}).exitCode);
    // A missing value fails with /scrambled as it does in a plain query.
    EXPECT_EQ(1, Reg({"query", settings, "/v", "Missing", "/scrambled"}).exitCode);
}

// The retail check's override is scrambled with the machine's automation key, not the
// registry-value key.
TEST_F(RegToolTest, ScrambledAutomationValuesUseTheAutomationKey) {
    const std::string wardhall = "HKLM\\SOFTWARE\\Quillon\\Wardhall";
    ASSERT_EQ(0, Reg({"add", wardhall, "/v", "RetailModeInAutomation", "/t", "REG_DWORD", "/d", "1",
                      "/scrambled:automation", "/f"})
                     .exitCode);
    // Opens the key with a scrambler of the given kind and reads the value; a success with a type
    // other than REG_DWORD or a size other than 4 becomes ERROR_INVALID_DATA.
    const auto read = [](Ambertide::scramble::KeyKind kind, DWORD* value) -> LONG {
        Ambertide::CObfuscatedRegKey key(kind);
        if (LONG e = key.Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quillon\\Wardhall", KEY_READ)) {
            return e;
        }
        DWORD type = 0;
        ULONG bytes = sizeof *value;
        LONG e = key.QueryValue(u"RetailModeInAutomation", &type, value, &bytes);
        return e == ERROR_SUCCESS && (type != REG_DWORD || bytes != 4) ? ERROR_INVALID_DATA : e;
    };
    DWORD value = 0;
    ASSERT_EQ(ERROR_SUCCESS, read(Ambertide::scramble::KeyKind::Automation, &value));
    EXPECT_EQ(1u, value);
    // Preset to 1, so the check below passes only if the read with the other kind stored something
    // different.
    value = 1;
    read(Ambertide::scramble::KeyKind::RegistryValue, &value);
    EXPECT_NE(1u, value);

    const ToolRun automation =
        Reg({"query", wardhall, "/v", "RetailModeInAutomation", "/scrambled:automation"});
    EXPECT_EQ(0, automation.exitCode);
    EXPECT_NE(std::string::npos, automation.out.find("RetailModeInAutomation    REG_DWORD    0x1"))
        << automation.out;
    // Both switches at once are refused.
    EXPECT_EQ(1, Reg({"add", wardhall, "/v", "X", "/t", "REG_DWORD", "/d", "1", "/scrambled",
                      "/scrambled:automation", "/f"})
                     .exitCode);
}

}  // namespace
