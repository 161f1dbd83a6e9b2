/*
 * Tests the registry calls against a store of keys and values through the parameterized
 * regtest::PathTest fixture, with one instantiation per path listed at the end. Each case builds
 * its own keys through the regtest helpers (Create, Open, Query, SetSz, SetDword), whose Key
 * objects carry the handles. It then checks the answers of the Win32 calls: name case rules, exact
 * value bytes, buffer-size conventions, enumeration order, the 32-bit view, access rights,
 * deletion, handle checks, the merged classes root, UTF-8 narrow calls and concurrent writers. The
 * last cases run the reg tool as a separate process and check that writes and reads stay in step
 * across processes and threads.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/registry/RegistryPaths.h"
#include "platform/win32/registry/RegistryTestSupport.h"
#include "support/ProgramRunner.h"

namespace {

using regtest::Bytes;
using regtest::Create;
using regtest::Key;
using regtest::Open;
using regtest::Query;

// Every case runs on both paths into the registry: the process's own and the machine's service.
class RegistryTest : public regtest::PathTest {};

// Lookups ignore case, but enumeration returns the spelling used when the key or value was first
// made. That is ZEL and Install Dir, not the spellings of the later opens and queries.
TEST_P(RegistryTest, NamesCompareWithoutCaseAndKeepTheirCase) {
    Key zel;
    DWORD disposition = 0;
    ASSERT_EQ(
        Create(HKEY_LOCAL_MACHINE, u"Software\\Quillon\\ZEL", zel, KEY_ALL_ACCESS, &disposition),
        0);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    ASSERT_EQ(regtest::SetSz(zel.get(), u"Install Dir", u"/opt/zel"), 0);

    Key again;
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\QUILLON\\zel", again, KEY_READ), 0);
    auto read = Query(again.get(), u"INSTALL dir");
    EXPECT_EQ(read.error, 0);
    EXPECT_EQ(read.data, regtest::SzBytes(u"/opt/zel"));

    // Create on an existing key under another spelling opens that key rather than making a second
    // one, as the disposition shows.
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"software\\quillon\\zel", again, KEY_READ, &disposition),
              0);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));

    Key quillon;
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"Software\\Quillon", quillon, KEY_READ), 0);
    WCHAR name[64];
    DWORD count = 64;
    // count goes in as the buffer size in characters and comes back as the name length without its
    // terminator, which is why it sizes the u16string.
    ASSERT_EQ(RegEnumKeyExW(quillon.get(), 0, name, &count, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(std::u16string(name, count), u"ZEL");
    WCHAR valueName[64];
    count = 64;
    ASSERT_EQ(RegEnumValueW(zel.get(), 0, valueName, &count, nullptr, nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(std::u16string(valueName, count), u"Install Dir");
}

// Each value is written raw and read back, so the store must neither add nor strip terminators.
// The unterminated REG_SZ stays at 4 bytes (two UTF-16 units), and the empty binary stays at 0
// bytes.
TEST_P(RegistryTest, ValuesKeepTheExactBytesAndTypeWritten) {
    Key key;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Software\\Types", key), 0);
    const uint64_t qword = 0x1122334455667788ULL;
    const DWORD dword = 0xDEADBEEF;
    // sizeof also counts the literal's implicit terminator: six UTF-16 units, 12 bytes.
    const char16_t multi[] = u"a\0bc\0";  // two strings and the final empty one
    const char16_t unterminated[] = {u'x', u'y'};
    const BYTE binary[] = {0, 1, 2, 0xFF};
    const struct {
        const char16_t* name;
        DWORD type;
        std::vector<BYTE> data;
    } cases[] = {
        {u"sz", REG_SZ, regtest::SzBytes(u"text")},
        {u"expand", REG_EXPAND_SZ, regtest::SzBytes(u"%TEMP%\\x")},
        {u"multi", REG_MULTI_SZ, Bytes(multi, sizeof multi)},
        {u"dword", REG_DWORD, Bytes(&dword, 4)},
        {u"qword", REG_QWORD, Bytes(&qword, 8)},
        {u"binary", REG_BINARY, Bytes(binary, sizeof binary)},
        {u"empty", REG_BINARY, {}},
        {u"unterminated", REG_SZ, Bytes(unterminated, sizeof unterminated)},
        {u"", REG_SZ, regtest::SzBytes(u"default value")},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(RegSetValueExW(key.get(), c.name, 0, c.type, c.data.data(),
                                 static_cast<DWORD>(c.data.size())),
                  0);
    }
    for (const auto& c : cases) {
        auto read = Query(key.get(), c.name);
        // The name is narrowed char by char only to label a failure; this works because every case
        // name is ASCII.
        EXPECT_EQ(read.error, 0) << std::string(
            c.name, c.name + std::char_traits<char16_t>::length(c.name));
        EXPECT_EQ(read.type, c.type);
        EXPECT_EQ(read.data, c.data);
    }
    // A null name reaches the same default value that the row with the empty name wrote.
    EXPECT_EQ(Query(key.get(), nullptr).data, regtest::SzBytes(u"default value"));
}

TEST_P(RegistryTest, QueryBufferConventions) {
    Key key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Buffers", key), 0);
    ASSERT_EQ(regtest::SetSz(key.get(), u"v", u"hello"), 0);

    DWORD type = 0;
    DWORD size = 0;
    // A null data pointer asks only for the type and the size.
    EXPECT_EQ(RegQueryValueExW(key.get(), u"v", nullptr, &type, nullptr, &size), 0);
    // 12 bytes is "hello" plus its terminator in UTF-16: 6 units of 2 bytes each.
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));

    BYTE small[4] = {7, 7, 7, 7};
    size = sizeof small;
    // A buffer that is too small gives ERROR_MORE_DATA and still reports the full size needed.
    EXPECT_EQ(RegQueryValueExW(key.get(), u"v", nullptr, nullptr, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 12u);

    // A data buffer without a size pointer is refused outright rather than read into.
    EXPECT_EQ(RegQueryValueExW(key.get(), u"v", nullptr, nullptr, small, nullptr),
              ERROR_INVALID_PARAMETER);
    size = 0;
    EXPECT_EQ(RegQueryValueExW(key.get(), u"missing", nullptr, nullptr, nullptr, &size),
              ERROR_FILE_NOT_FOUND);

    Key missing;
    EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, u"Software\\NoSuchKey", missing), ERROR_FILE_NOT_FOUND);
    // A failed open leaves the Key empty.
    EXPECT_EQ(missing.get(), nullptr);
    EXPECT_EQ(RegDeleteValueW(key.get(), u"missing"), ERROR_FILE_NOT_FOUND);
    // A path that starts with a backslash is rejected as malformed, not reported as missing.
    EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, u"\\Software", missing), ERROR_BAD_PATHNAME);
}

TEST_P(RegistryTest, EnumerationIsInAStableOrderAndEndsWith259) {
    Key key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Enum", key), 0);
    // Subkeys are made in mixed order and case, so the expected listing shows they come back
    // sorted without regard to case: Alpha, ALPHA2, beta, gamma.
    for (const char16_t* name : {u"beta", u"Alpha", u"gamma", u"ALPHA2"}) {
        Key child;
        ASSERT_EQ(Create(key.get(), name, child), 0);
    }
    // Values, unlike subkeys, are listed in the order they were first set.
    for (const char16_t* name : {u"z", u"a", u"m"}) {
        ASSERT_EQ(regtest::SetDword(key.get(), name, 1), 0);
    }
    ASSERT_EQ(regtest::SetDword(key.get(), u"Z", 2), 0);  // replacing keeps the place and the name

    std::vector<std::u16string> keys;
    // The walk goes from index 0 until ERROR_NO_MORE_ITEMS (259); any other error fails the test.
    for (DWORD i = 0;; ++i) {
        WCHAR name[32];
        DWORD count = 32;
        LSTATUS e = RegEnumKeyExW(key.get(), i, name, &count, nullptr, nullptr, nullptr, nullptr);
        if (e == ERROR_NO_MORE_ITEMS) {
            break;
        }
        ASSERT_EQ(e, 0);
        keys.emplace_back(name, count);
    }
    EXPECT_EQ(keys, (std::vector<std::u16string>{u"Alpha", u"ALPHA2", u"beta", u"gamma"}));

    std::vector<std::u16string> values;
    for (DWORD i = 0;; ++i) {
        WCHAR name[32];
        DWORD count = 32;
        DWORD data = 0;
        // The data buffer holds exactly a DWORD, so each value set by SetDword reads without
        // ERROR_MORE_DATA.
        DWORD size = 4;
        LSTATUS e = RegEnumValueW(key.get(), i, name, &count, nullptr, nullptr,
                                  reinterpret_cast<BYTE*>(&data), &size);
        if (e == ERROR_NO_MORE_ITEMS) {
            break;
        }
        ASSERT_EQ(e, 0);
        values.emplace_back(name, count);
    }
    // The listing keeps z in its first place and first spelling, though the last write spelled it
    // Z.
    EXPECT_EQ(values, (std::vector<std::u16string>{u"z", u"a", u"m"}));

    // Three characters can't hold Alpha (five characters plus a terminator), so reading the first
    // subkey name overflows.
    WCHAR tiny[3];
    DWORD count = 3;
    EXPECT_EQ(RegEnumKeyExW(key.get(), 0, tiny, &count, nullptr, nullptr, nullptr, nullptr),
              ERROR_MORE_DATA);
    WCHAR name[8];
    count = 8;
    BYTE data[2];
    DWORD size = sizeof data;
    // Index 0 is z, a 4-byte DWORD; a 2-byte data buffer yields ERROR_MORE_DATA, and size reports
    // the 4 bytes needed.
    EXPECT_EQ(RegEnumValueW(key.get(), 0, name, &count, nullptr, nullptr, data, &size),
              ERROR_MORE_DATA);
    EXPECT_EQ(size, 4u);
}

// With KEY_WOW64_32KEY, a path under HKLM Software lands under Software\WOW6432Node. Neither the
// default view nor the explicit 64-bit view finds it at the plain path, while the node path finds
// it in any case spelling.
TEST_P(RegistryTest, The32BitViewRedirectsSoftwareToWow6432Node) {
    Key key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Quillon\\Slatewell", key,
                     KEY_ALL_ACCESS | KEY_WOW64_32KEY),
              0);
    ASSERT_EQ(regtest::SetSz(key.get(), u"szInstallDir64", u"/opt/trust"), 0);

    Key native;
    EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, u"Software\\Quillon\\Slatewell", native, KEY_READ),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, u"Software\\Quillon\\Slatewell", native,
                   KEY_READ | KEY_WOW64_64KEY),
              ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(
        Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\WOW6432Node\\Quillon\\Slatewell", native, KEY_READ),
        0);
    EXPECT_EQ(Query(native.get(), u"szInstallDir64").data, regtest::SzBytes(u"/opt/trust"));

    // A handle in the 32-bit view leads on within it; paths already in the node stay there.
    Key quillon32;
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"Software\\Quillon", quillon32, KEY_READ | KEY_WOW64_32KEY),
              0);
    Key child;
    EXPECT_EQ(Open(quillon32.get(), u"Slatewell", child, KEY_READ), 0);
    EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, u"Software\\Wow6432Node\\Quillon", child,
                   KEY_READ | KEY_WOW64_32KEY),
              0);

    // Deleting in the 32-bit view removes the redirected key only.
    Key plain;
    // A key at the plain 64-bit path is made here so that the delete below can show it survives.
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Quillon\\Slatewell", plain), 0);
    // Both handles on the node's copy are released before that copy is deleted.
    native.reset();
    child.reset();
    EXPECT_EQ(
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Quillon\\Slatewell", KEY_WOW64_32KEY, 0),
        0);
    EXPECT_EQ(
        Open(HKEY_LOCAL_MACHINE, u"Software\\WOW6432Node\\Quillon\\Slatewell", native, KEY_READ),
        ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, u"Software\\Quillon\\Slatewell", native, KEY_READ), 0);
    EXPECT_EQ(Open(HKEY_CURRENT_USER, u"Software", native, KEY_READ | KEY_WOW64_32KEY),
              ERROR_FILE_NOT_FOUND);
}

// The handle's access mask decides what it may do. A KEY_READ handle refuses every write,
// including a new value and a new subkey, and a KEY_SET_VALUE handle refuses both reads and
// enumeration.
TEST_P(RegistryTest, HandleRightsAreChecked) {
    Key writable;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Rights", writable), 0);
    ASSERT_EQ(regtest::SetDword(writable.get(), u"v", 1), 0);

    Key readOnly;
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"Software\\Rights", readOnly, KEY_READ), 0);
    EXPECT_EQ(regtest::SetDword(readOnly.get(), u"v", 2), ERROR_ACCESS_DENIED);
    EXPECT_EQ(regtest::SetDword(readOnly.get(), u"new", 2), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueW(readOnly.get(), u"v"), ERROR_ACCESS_DENIED);
    Key sub;
    EXPECT_EQ(Create(readOnly.get(), u"Sub", sub), ERROR_ACCESS_DENIED);
    // The refused write left no value behind, and v still holds 1 when read through the writable
    // handle.
    EXPECT_EQ(Query(writable.get(), u"new").error, ERROR_FILE_NOT_FOUND);
    DWORD value = 0;
    DWORD size = 4;
    EXPECT_EQ(RegQueryValueExW(writable.get(), u"v", nullptr, nullptr,
                               reinterpret_cast<BYTE*>(&value), &size),
              0);
    EXPECT_EQ(value, 1u);

    Key writeOnly;
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"Software\\Rights", writeOnly, KEY_SET_VALUE), 0);
    EXPECT_EQ(Query(writeOnly.get(), u"v").error, ERROR_ACCESS_DENIED);
    WCHAR name[8];
    DWORD count = 8;
    EXPECT_EQ(RegEnumKeyExW(writeOnly.get(), 0, name, &count, nullptr, nullptr, nullptr, nullptr),
              ERROR_ACCESS_DENIED);
}

TEST_P(RegistryTest, DeletingKeys) {
    Key tree;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Tree\\A\\B", tree), 0);
    ASSERT_EQ(regtest::SetDword(tree.get(), u"v", 1), 0);

    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\Tree\\A"),
              ERROR_ACCESS_DENIED);  // has a subkey
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\Tree\\Missing"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u""), ERROR_ACCESS_DENIED);  // a hive root stays

    Key top;
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"Software\\Tree", top), 0);
    // With an empty subkey, SHDeleteKeyW removes the key the handle names and everything below it,
    // here Tree, A and B.
    EXPECT_EQ(SHDeleteKeyW(top.get(), u""), 0u);
    // Handles opened before the delete still resolve, but every use answers ERROR_KEY_DELETED,
    // both for the deepest key and for the deleted top.
    EXPECT_EQ(regtest::SetDword(tree.get(), u"v", 2), ERROR_KEY_DELETED);
    EXPECT_EQ(Query(top.get(), u"v").error, ERROR_KEY_DELETED);
    Key gone;
    EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, u"Software\\Tree\\A", gone), ERROR_FILE_NOT_FOUND);

    // RegDeleteTree with no name empties the key and keeps it.
    Key keep;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Keep\\Child", keep), 0);
    // keep is reused: this Open replaces the handle to Child with one to Software\Keep, which then
    // holds one subkey and one value.
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"Software\\Keep", keep), 0);
    ASSERT_EQ(regtest::SetDword(keep.get(), u"v", 1), 0);
    EXPECT_EQ(RegDeleteTreeW(keep.get(), nullptr), 0);
    // The counts start at 9 so that a call leaving them untouched cannot pass as zero.
    DWORD subKeys = 9;
    DWORD values = 9;
    ASSERT_EQ(RegQueryInfoKeyW(keep.get(), nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr,
                               &values, nullptr, nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(subKeys, 0u);
    EXPECT_EQ(values, 0u);
}

TEST_P(RegistryTest, HandlesAreCheckedAndNeverReused) {
    // Closing a predefined root answers success.
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), 0);
    // A handle value that no open in this test returned.
    EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x42))),
              ERROR_INVALID_HANDLE);
    HKEY first = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_READ, &first), 0);
    ASSERT_EQ(RegCloseKey(first), 0);
    EXPECT_EQ(RegCloseKey(first), ERROR_INVALID_HANDLE);
    HKEY second = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_READ, &second), 0);
    // The new open gets a different value, so the closed first handle stays invalid instead of
    // naming the key second holds.
    EXPECT_NE(first, second);
    EXPECT_EQ(Query(first, u"x").error, ERROR_INVALID_HANDLE);
    RegCloseKey(second);
    Key unsupported;
    // REG_OPTION_VOLATILE is refused with ERROR_NOT_SUPPORTED.
    EXPECT_EQ(
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Volatile", 0, nullptr, REG_OPTION_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, unsupported.put(), nullptr),
        ERROR_NOT_SUPPORTED);
}

// HKEY_CLASSES_ROOT reads the user's Software\Classes first and falls back to the machine's. So
// the default value of {1} comes from the user, while OnlyMachine comes from the machine.
TEST_P(RegistryTest, ClassesRootMergesUserClassesOverMachineClasses) {
    Key machine;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Classes\\CLSID\\{1}", machine), 0);
    ASSERT_EQ(regtest::SetSz(machine.get(), nullptr, u"machine"), 0);
    ASSERT_EQ(regtest::SetSz(machine.get(), u"OnlyMachine", u"m"), 0);
    Key user;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Software\\Classes\\CLSID\\{1}", user), 0);
    ASSERT_EQ(regtest::SetSz(user.get(), nullptr, u"user"), 0);
    Key userOnly;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Software\\Classes\\CLSID\\{2}", userOnly), 0);

    Key merged;
    // clsid in lower case still matches the CLSID keys of both hives.
    ASSERT_EQ(Open(HKEY_CLASSES_ROOT, u"clsid\\{1}", merged, KEY_READ), 0);
    EXPECT_EQ(Query(merged.get(), nullptr).data, regtest::SzBytes(u"user"));
    EXPECT_EQ(Query(merged.get(), u"OnlyMachine").data, regtest::SzBytes(u"m"));

    Key clsid;
    ASSERT_EQ(Open(HKEY_CLASSES_ROOT, u"CLSID", clsid, KEY_READ), 0);
    DWORD subKeys = 0;
    ASSERT_EQ(RegQueryInfoKeyW(clsid.get(), nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr),
              0);
    // The count is two, not three, because {1} exists in both hives and is counted once, and {2}
    // exists only under the user.
    EXPECT_EQ(subKeys, 2u);

    // A key that exists nowhere yet is created under the machine's classes.
    Key created;
    ASSERT_EQ(Create(HKEY_CLASSES_ROOT, u"CLSID\\{3}\\InprocServer32", created), 0);
    Key check;
    EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, u"Software\\Classes\\CLSID\\{3}\\InprocServer32", check), 0);
}

// The A functions carry names and REG_SZ text as UTF-8, converted to UTF-16 for the store, while
// REG_BINARY data passes unchanged.
TEST_P(RegistryTest, NarrowFunctionsConvertNamesAndTextsAsUtf8) {
    HKEY raw = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Narrow", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &raw, nullptr),
              0);
    Key key(raw);
    const char text[] = "h\xC3\xA9llo";  // "héllo" with its terminator
    ASSERT_EQ(RegSetValueExA(key.get(), "name", 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                             sizeof text),
              0);
    // Read through the W side, the name matches in any case, and the text is its UTF-16 form.
    EXPECT_EQ(Query(key.get(), u"NAME").data, regtest::SzBytes(u"h\u00e9llo"));

    char buffer[16];
    DWORD size = sizeof buffer;
    DWORD type = 0;
    ASSERT_EQ(
        RegQueryValueExA(key.get(), "name", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size),
        0);
    // The narrow read reports the 7 UTF-8 bytes, terminator included, not the 12 bytes of the
    // stored UTF-16 text.
    EXPECT_EQ(size, sizeof text);
    EXPECT_STREQ(buffer, text);
    const BYTE blob[] = {1, 2, 3};
    ASSERT_EQ(RegSetValueExA(key.get(), "blob", 0, REG_BINARY, blob, sizeof blob), 0);
    // The binary bytes come back exactly as written, with no conversion.
    EXPECT_EQ(Query(key.get(), u"blob").data, Bytes(blob, sizeof blob));
    EXPECT_EQ(RegDeleteValueA(key.get(), "blob"), 0);
}

// Six threads each reopen the key for each of 40 values, so creates and sets on one key
// interleave. The final count must be 6 × 40 = 240.
TEST_P(RegistryTest, ThreadsWritingTheSameKeyLoseNothing) {
    constexpr int kThreads = 6;
    constexpr int kValues = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kValues; ++i) {
                Key key;
                ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Shared\\Threads", key), 0);
                // Names run from tA_00 to tF_39: the letter comes from the thread and the two
                // digits from i, so no two writes share a name.
                std::u16string name = u"t" + std::u16string(1, static_cast<char16_t>(u'A' + t)) +
                                      u"_" +
                                      std::u16string(1, static_cast<char16_t>(u'0' + i / 10)) +
                                      std::u16string(1, static_cast<char16_t>(u'0' + i % 10));
                ASSERT_EQ(regtest::SetDword(key.get(), name.c_str(), static_cast<DWORD>(i)), 0);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    Key key;
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"Software\\Shared\\Threads", key, KEY_READ), 0);
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               &values, nullptr, nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(values, static_cast<DWORD>(kThreads * kValues));
}

// The registry tool (another process of the machine) reads or writes while this process has a
// connection open and a new thread of it opens its own: what this process writes afterwards must
// reach the tool.
TEST_P(RegistryTest, WritesAfterToolsCameAndWentReachThem) {
    const std::string key = "HKLM\\Software\\Shared\\Kept";
    // One tool run only reads, and the other writes a different value, so both kinds of outside
    // access are tried between this process's writes.
    const std::vector<std::vector<std::string>> tools = {
        {"query", key, "/v", "kept"},
        {"add", key, "/v", "other", "/t", "REG_SZ", "/d", "x", "/f"},
    };
    Key kept;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Shared\\Kept", kept), 0);
    for (const auto& tool : tools) {
        SCOPED_TRACE(tool[0]);
        ASSERT_EQ(regtest::SetSz(kept.get(), u"kept", u"before"), 0);
        // The thread is joined at once, so its own open finishes before the tool starts.
        std::thread([] {
            Key other;
            EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, u"Software\\Shared\\Kept", other, KEY_READ), 0);
        }).join();
        std::string output;
        ASSERT_EQ(zeltest::RunProgram(ZEL_PATH_reg, tool, &output), 0) << output;
        ASSERT_EQ(regtest::SetSz(kept.get(), u"kept", u"after"), 0);
        ASSERT_EQ(zeltest::RunProgram(ZEL_PATH_reg, {"query", key, "/v", "kept"}, &output), 0);
        // reg query prints name, type and data separated by four spaces, so this finds the new
        // text next to its type.
        EXPECT_NE(output.find("REG_SZ    after"), std::string::npos) << output;
    }
}

// A value read once on this thread (its connection keeps what it ran) and then changed by another
// process or another thread: every later read sees the change.
TEST_P(RegistryTest, ReadsSeeEveryChangeMadeAfterAnEarlierRead) {
    const std::string path = "HKLM\\Software\\Shared\\Seen";
    const auto tool = [](std::vector<std::string> args) {
        std::string output;
        EXPECT_EQ(zeltest::RunProgram(ZEL_PATH_reg, args, &output), 0) << output;
    };
    const auto thread = [](const char16_t* text) {
        std::thread([text] {
            Key key;
            ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Shared\\Seen", key), 0);
            EXPECT_EQ(regtest::SetSz(key.get(), u"v", text), 0);
        }).join();
    };
    // Each read opens the key afresh, so a deleted key shows up as the open's error rather than
    // the query's.
    const auto read = [] {
        Key key;
        LSTATUS opened = Open(HKEY_LOCAL_MACHINE, u"Software\\Shared\\Seen", key, KEY_READ);
        // A failed open comes back as a Read carrying that error and no data.
        return opened != 0 ? regtest::Read{opened, 0, {}} : Query(key.get(), u"v");
    };
    const struct {
        const char* change;
        std::function<void()> make;
        LSTATUS error;
        std::u16string text;
    } steps[] = {
        {"another process writes",
         [&] {
             tool({"add", path, "/v", "v", "/d", "tool", "/f"});
         },
         0, u"tool"},
        {"another thread writes", [&] { thread(u"thread"); }, 0, u"thread"},
        {"another process deletes the value",
         [&] {
             tool({"delete", path, "/v", "v", "/f"});
         },
         ERROR_FILE_NOT_FOUND, u""},
        {"another process writes it again",
         [&] {
             tool({"add", path, "/v", "v", "/d", "back", "/f"});
         },
         0, u"back"},
        {"another process deletes the key",
         [&] {
             tool({"delete", path, "/f"});
         },
         ERROR_FILE_NOT_FOUND, u""},
        {"another thread makes it anew", [&] { thread(u"anew"); }, 0, u"anew"},
    };
    Key seen;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Shared\\Seen", seen), 0);
    ASSERT_EQ(regtest::SetSz(seen.get(), u"v", u"first"), 0);
    // The baseline read must succeed before any outside change, or the later reads would prove
    // nothing about an earlier read.
    ASSERT_EQ(read().data, regtest::SzBytes(u"first"));
    for (const auto& step : steps) {
        SCOPED_TRACE(step.change);
        step.make();
        const auto after = read();
        EXPECT_EQ(after.error, step.error);
        // Data is compared only when the step expects the value to exist; after a deletion, only
        // the error is checked.
        if (step.error == 0) {
            EXPECT_EQ(after.data, regtest::SzBytes(step.text));
        }
        EXPECT_EQ(read().error, step.error);  // and again, from the statements kept by the first
    }
}

TEST_P(RegistryTest, NotificationIsRefusedLoudly) {
    // Change notification is refused with ERROR_NOT_SUPPORTED, while a flush answers success.
    EXPECT_EQ(RegNotifyChangeKeyValue(HKEY_LOCAL_MACHINE, FALSE, REG_NOTIFY_CHANGE_LAST_SET,
                                      nullptr, FALSE),
              ERROR_NOT_SUPPORTED);
    EXPECT_EQ(RegFlushKey(HKEY_LOCAL_MACHINE), 0);
}

// Runs every case above once per path; PathName gives each instantiation its readable suffix.
INSTANTIATE_TEST_SUITE_P(Paths, RegistryTest,
                         ::testing::Values(regtest::Path::Direct, regtest::Path::Service),
                         regtest::PathName);

}  // namespace
