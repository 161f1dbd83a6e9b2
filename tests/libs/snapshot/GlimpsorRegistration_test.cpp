// Registration of the server with the machine's regsvr tool, machine-wide and per user.
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include <windows.h>
#include <winreg.h>

#include "foundation/HelperFunctions.h"
#include "support/MachineRootFixture.h"
#include "support/OtherUser.h"
#include "support/ProgramRunner.h"
#include "support/RegistryService.h"

namespace {

// The class, type library and interface ids whose trees Registered reads; Expected spells the same
// ids out again inside its strings.
constexpr char16_t kClsid[] = u"{0A56C6F4-527A-4E21-96DB-B87B60CF46E3}";
constexpr char16_t kLibid[] = u"{B04B4641-D25A-4439-BCF0-25759C7449B6}";
constexpr char16_t kIid[] = u"{EA6D9568-F428-4A2A-9A99-69890E25DAEC}";

// Every key under `path` (itself included) as "key" and every text value as "key|name=text",
// the key relative to the classes root.
void Collect(HKEY root, const std::u16string& path, std::set<std::string>& out) {
    // A key that cannot be opened adds nothing, so an absent tree gives an empty set.
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return;
    }
    const std::string name = helper::ToUTF8(path);
    out.insert(name);
    // Values are enumerated by index until the call fails; the name length and data size are reset
    // on each pass because RegEnumValueW writes back the lengths it used.
    for (DWORD i = 0;; ++i) {
        char16_t valueName[256];
        DWORD nameLength = 256;
        BYTE data[2048];
        DWORD size = sizeof data;
        DWORD type = 0;
        if (RegEnumValueW(key, i, valueName, &nameLength, nullptr, &type, data, &size) !=
            ERROR_SUCCESS) {
            break;
        }
        // Data is read as UTF-16 with its terminating null dropped: "1.0" stored as 8 bytes gives
        // 4 units, less 1, so 3 characters. The default value has an empty name and shows as
        // "key|=text".
        const std::u16string text(reinterpret_cast<const char16_t*>(data),
                                  size / sizeof(char16_t) - (size >= 2 ? 1 : 0));
        out.insert(name + "|" + helper::ToUTF8(valueName) + "=" + helper::ToUTF8(text));
    }
    for (DWORD i = 0;; ++i) {
        char16_t subKey[256];
        DWORD length = 256;
        if (RegEnumKeyExW(key, i, subKey, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            break;
        }
        // Recurses into each subkey with a backslash-joined path, so the set holds the whole tree.
        Collect(root, path + u"\\" + subKey, out);
    }
    RegCloseKey(key);
}

// What the server writes, under a classes root with the given prefix.
std::set<std::string> Registered(HKEY root, const std::u16string& prefix) {
    // Collects the five top-level trees the server writes and strips the prefix from each entry,
    // so keys read under HKEY_LOCAL_MACHINE's Software\Classes compare directly with those under
    // HKEY_CLASSES_ROOT.
    std::set<std::string> keys;
    for (const std::u16string& top :
         {std::u16string(u"QnGlimpsor.ActiveUIProcesses.1"),
          std::u16string(u"QnGlimpsor.ActiveUIProcesses"), u"CLSID\\" + std::u16string(kClsid),
          u"TypeLib\\" + std::u16string(kLibid), u"Interface\\" + std::u16string(kIid)}) {
        std::set<std::string> below;
        Collect(root, prefix + top, below);
        for (const std::string& key : below) {
            // Collect's entries begin with the prefix in UTF-8, so cutting its UTF-8 length leaves
            // the key relative to the classes root.
            keys.insert(key.substr(helper::ToUTF8(prefix).size()));
        }
    }
    return keys;
}

std::set<std::string> Expected() {
    const std::string clsid = "CLSID\\{0A56C6F4-527A-4E21-96DB-B87B60CF46E3}";
    const std::string libid = "{B04B4641-D25A-4439-BCF0-25759C7449B6}";
    const std::string lib = "TypeLib\\" + libid;
    const std::string iface = "Interface\\{EA6D9568-F428-4A2A-9A99-69890E25DAEC}";
    const std::string path = ZEL_PATH_Glimpsor;
    // Keys without a value, such as Programmable, appear only as the bare key; the InprocServer32
    // and win64 type library entries hold the library's own path.
    return {
        "QnGlimpsor.ActiveUIProcesses.1",
        "QnGlimpsor.ActiveUIProcesses.1|=CActiveUIProcesses Class",
        "QnGlimpsor.ActiveUIProcesses.1\\CLSID",
        "QnGlimpsor.ActiveUIProcesses.1\\CLSID|={0A56C6F4-527A-4E21-96DB-B87B60CF46E3}",
        "QnGlimpsor.ActiveUIProcesses",
        "QnGlimpsor.ActiveUIProcesses|=CActiveUIProcesses Class",
        "QnGlimpsor.ActiveUIProcesses\\CurVer",
        "QnGlimpsor.ActiveUIProcesses\\CurVer|=QnGlimpsor.ActiveUIProcesses.1",
        clsid,
        clsid + "|=CActiveUIProcesses Class",
        clsid + "\\ProgID",
        clsid + "\\ProgID|=QnGlimpsor.ActiveUIProcesses.1",
        clsid + "\\VersionIndependentProgID",
        clsid + "\\VersionIndependentProgID|=QnGlimpsor.ActiveUIProcesses",
        clsid + "\\Programmable",
        clsid + "\\InprocServer32",
        clsid + "\\InprocServer32|=" + path,
        clsid + "\\InprocServer32|ThreadingModel=Apartment",
        clsid + "\\TypeLib",
        clsid + "\\TypeLib|=" + libid,
        clsid + "\\Version",
        clsid + "\\Version|=1.0",
        lib,
        lib + "\\1.0",
        lib + "\\1.0|=Glimpsor 1.0 Type Library",
        lib + "\\1.0\\0",
        lib + "\\1.0\\0\\win64",
        lib + "\\1.0\\0\\win64|=" + path,
        iface,
        iface + "|=ICActiveUIProcesses",
        iface + "\\ProxyStubClsid32",
        iface + "\\ProxyStubClsid32|={00020424-0000-0000-C000-000000000046}",
        iface + "\\TypeLib",
        iface + "\\TypeLib|=" + libid,
        iface + "\\TypeLib|Version=1.0",
    };
}

// True when the key opens for reading; the handle is closed at once.
bool KeyExists(HKEY root, const std::u16string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(key);
    return true;
}

// The library path is always appended last, after the given switches.
int Regsvr(std::vector<std::string> args) {
    args.push_back(ZEL_PATH_Glimpsor);
    return zeltest::RunProgram(ZEL_PATH_regsvr, args);
}

class GlimpsorRegistrationTest : public zeltest::MachineTest {};

TEST_F(GlimpsorRegistrationTest, RegistersTheClassAndTypeLibraryKeysAndRemovesExactlyThem) {
    ASSERT_EQ(0, Regsvr({"/s"}));
    // A plain registration goes machine-wide: the merged classes view and HKEY_LOCAL_MACHINE hold
    // the full set, and the current user's classes hold none of it.
    EXPECT_EQ(Expected(), Registered(HKEY_CLASSES_ROOT, u""));
    EXPECT_EQ(Expected(), Registered(HKEY_LOCAL_MACHINE, u"Software\\Classes\\"));
    EXPECT_TRUE(Registered(HKEY_CURRENT_USER, u"Software\\Classes\\").empty());
    // The tool sees the same.
    std::string shown;
    EXPECT_EQ(0,
              zeltest::RunProgram(
                  ZEL_PATH_reg,
                  {"query", "HKCR\\CLSID\\{0A56C6F4-527A-4E21-96DB-B87B60CF46E3}\\InprocServer32"},
                  &shown));
    EXPECT_NE(std::string::npos, shown.find("Apartment")) << shown;

    // Registering again replaces the class key whole.
    HKEY stray = nullptr;
    // The stray subkey created under the class key is gone after the second registration.
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExW(HKEY_CLASSES_ROOT,
                              (u"CLSID\\" + std::u16string(kClsid) + u"\\Stray").c_str(), 0,
                              nullptr, 0, KEY_WRITE, nullptr, &stray, nullptr));
    RegCloseKey(stray);
    ASSERT_EQ(0, Regsvr({"/s"}));
    EXPECT_EQ(Expected(), Registered(HKEY_CLASSES_ROOT, u""));

    // Unregistering removes all five trees but leaves the shared CLSID and TypeLib parent keys in
    // place.
    ASSERT_EQ(0, Regsvr({"/u", "/s"}));
    EXPECT_TRUE(Registered(HKEY_CLASSES_ROOT, u"").empty());
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u"CLSID"));
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u"TypeLib"));
    // Removing what is not there is no error.
    EXPECT_EQ(0, Regsvr({"/u", "/s"}));
}

TEST_F(GlimpsorRegistrationTest, InstallWithTheWordUserRegistersForTheCurrentUserOnly) {
    struct Case {
        const char* install;
        bool perUser;
    } cases[] = {{"/i:USER", true}, {"/i:user", true}, {"/i:userx", false}, {"/i", false}};
    for (const Case& c : cases) {
        // /n: only the install entry, which alone chooses where the keys go.
        ASSERT_EQ(0, Regsvr({"/n", c.install, "/s"})) << c.install;
        const auto perUser = Registered(HKEY_CURRENT_USER, u"Software\\Classes\\");
        const auto machine = Registered(HKEY_LOCAL_MACHINE, u"Software\\Classes\\");
        EXPECT_EQ(c.perUser ? Expected() : std::set<std::string>(), perUser) << c.install;
        EXPECT_EQ(c.perUser ? std::set<std::string>() : Expected(), machine) << c.install;
        // Unregistering with the same switches clears both places before the next case.
        ASSERT_EQ(0, Regsvr({"/u", "/n", c.install, "/s"})) << c.install;
        EXPECT_TRUE(Registered(HKEY_CURRENT_USER, u"Software\\Classes\\").empty()) << c.install;
        EXPECT_TRUE(Registered(HKEY_LOCAL_MACHINE, u"Software\\Classes\\").empty()) << c.install;
    }
}

TEST_F(GlimpsorRegistrationTest, AnotherUserCannotRegisterMachineWideAndLeavesNoKey) {
    // Running a child as another user needs root, so the test is skipped otherwise.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a child as another user";
    }
    // The registry service must be running before the child starts.
    zeltest::RegistryService service(root());
    ASSERT_TRUE(service.started());
    // The child replaces itself with regsvr; 98 is returned only if execl fails to start it.
    const int status = zeltest::RunAsNobody(root(), [] {
        const char* path = ZEL_PATH_Glimpsor;
        ::execl(ZEL_PATH_regsvr, ZEL_PATH_regsvr, "/s", "/i", path, static_cast<char*>(nullptr));
        return 98;
    });
    // regsvr exits with 1, and no keys appear machine-wide.
    EXPECT_EQ(1, status);
    EXPECT_TRUE(Registered(HKEY_CLASSES_ROOT, u"").empty());
    // Nor do any keys land in that user's own classes under HKEY_USERS.
    EXPECT_TRUE(Registered(HKEY_USERS, u"S-1-22-1-65534\\Software\\Classes\\").empty());
}

}  // namespace
