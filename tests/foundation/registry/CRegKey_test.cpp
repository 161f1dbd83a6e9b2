/*
 * Tests for CRegKey, a handle wrapper over the Win32-style registry calls that returns raw error
 * codes. Each test opens or creates keys under HKLM on the per-test machine and checks several
 * things: the byte counts the writers store, the type and format checks in the typed readers,
 * buffer-size conventions, and handle ownership across Open, Create, Detach and Attach. They also
 * cover recursive and view-specific deletes and security resets. The Raw helper reads stored bytes
 * so that encodings can be compared exactly.
 */
#include "foundation/registry/CRegKey.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/MachineRootFixture.h"

namespace {

using Ambertide::CRegKey;

class CRegKeyTest : public zeltest::MachineTest {
protected:
    // A fresh key under HKLM\Software\Test opened for reading and writing.
    void OpenTestKey(CRegKey& key, const char16_t* path = u"Software\\Test") {
        // Create opens the key if it exists and otherwise makes it, so repeated calls on one path
        // are fine.
        ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, path), 0);
    }
    // Two-call read: first the size, then the bytes. Returns an empty vector if the value is
    // absent.
    static std::vector<BYTE> Raw(CRegKey& key, const char16_t* name, DWORD* type = nullptr) {
        ULONG size = 0;
        if (key.QueryValue(name, type, nullptr, &size) != 0) {
            return {};
        }
        std::vector<BYTE> data(size);
        key.QueryValue(name, type, data.data(), &size);
        return data;
    }
};

// A never-opened key answers ERROR_INVALID_PARAMETER (87) to every operation and reports a null
// handle. Its destructor therefore has nothing to close.
TEST_F(CRegKeyTest, ClosedKeysAnswer87AndCloseQuietly) {
    CRegKey key;
    DWORD value = 0;
    ULONG size = 4;
    WCHAR text[4];
    ULONG chars = 4;
    EXPECT_EQ(key.QueryDWORDValue(u"v", value), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(key.QueryBinaryValue(u"v", &value, &size), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(key.QueryStringValue(u"v", text, &chars), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(key.DeleteValue(u"v"), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(key.DeleteSubKey(u"v"), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(key.RecurseDeleteKey(u"v"), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(key.ResetKeySecurity(false), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(key.Flush(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(key.GetHKEY(), nullptr);
}

TEST_F(CRegKeyTest, WritersStoreTheWindowsByteCounts) {
    CRegKey key;
    OpenTestKey(key);
    // A zero length or a null data pointer is refused, and nothing is stored, as the later lookup
    // of "zero" shows.
    EXPECT_EQ(key.SetValue(u"zero", REG_BINARY, "x", 0), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(key.SetValue(u"null", REG_BINARY, nullptr, 4), ERROR_INVALID_PARAMETER);
    // Null text gets ERROR_INVALID_DATA, not ERROR_INVALID_PARAMETER.
    EXPECT_EQ(key.SetStringValue(u"nulltext", nullptr), ERROR_INVALID_DATA);
    EXPECT_EQ(key.SetMultiStringValue(u"nulllist", nullptr), ERROR_INVALID_DATA);
    ULONG size = 0;
    EXPECT_EQ(key.QueryValue(u"zero", nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);

    ASSERT_EQ(key.SetStringValue(u"empty", u""), 0);
    // An empty string still stores its UTF-16 terminator: 2 bytes.
    EXPECT_EQ(Raw(key, u"empty").size(), 2u);
    ASSERT_EQ(key.SetMultiStringValue(u"list", u"a\0b\0"), 0);
    DWORD type = 0;
    // The stored multi-string is 10 bytes: 'a', null, 'b', null as UTF-16 (8 bytes), plus the
    // 2-byte list terminator.
    EXPECT_EQ(Raw(key, u"list", &type), (std::vector<BYTE>{'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}));
    EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
    ASSERT_EQ(key.SetStringValue(u"path", u"%TEMP%", REG_EXPAND_SZ), 0);
    std::u16string text;
    EXPECT_EQ(key.QueryString(u"path", text), 0);
    EXPECT_EQ(text, u"%TEMP%");
    ASSERT_EQ(key.SetQWORDValue(u"q", 0x0102030405060708ULL), 0);
    ULONGLONG q = 0;
    EXPECT_EQ(key.QueryQWORDValue(u"q", q), 0);
    EXPECT_EQ(q, 0x0102030405060708ULL);
}

TEST_F(CRegKeyTest, TypedReadersRefuseWrongTypesAndMalformedText) {
    CRegKey key;
    OpenTestKey(key);
    const BYTE blob[] = {1, 2, 3, 4};
    ASSERT_EQ(key.SetBinaryValue(u"blob", blob, sizeof blob), 0);
    // The output is preset to 77 to show that a refused read leaves it untouched.
    DWORD value = 77;
    EXPECT_EQ(key.QueryDWORDValue(u"blob", value), ERROR_INVALID_DATA);
    EXPECT_EQ(value, 77u);
    ULONGLONG q = 0;
    EXPECT_EQ(key.QueryQWORDValue(u"blob", q), ERROR_INVALID_DATA);
    ASSERT_EQ(key.SetDWORDValue(u"dword", 9), 0);
    BYTE buffer[8];
    ULONG size = sizeof buffer;
    // The binary reader accepts only REG_BINARY and refuses a REG_DWORD.
    EXPECT_EQ(key.QueryBinaryValue(u"dword", buffer, &size), ERROR_INVALID_DATA);

    const char16_t unterminated[] = {u'a', u'b'};
    // Two UTF-16 units with no terminator are stored unchanged, so the reader must catch the
    // missing null.
    ASSERT_EQ(key.SetValue(u"raw", REG_SZ, unterminated, sizeof unterminated), 0);
    WCHAR text[8];
    ULONG chars = 8;
    EXPECT_EQ(key.QueryStringValue(u"raw", text, &chars), ERROR_INVALID_DATA);
    const BYTE odd[] = {'a', 0, 0};
    // 3 bytes is not a whole number of UTF-16 units.
    ASSERT_EQ(key.SetValue(u"odd", REG_SZ, odd, sizeof odd), 0);
    chars = 8;
    EXPECT_EQ(key.QueryStringValue(u"odd", text, &chars), ERROR_INVALID_DATA);
    chars = 8;
    EXPECT_EQ(key.QueryStringValue(u"dword", text, &chars), ERROR_INVALID_DATA);
    chars = 8;
    EXPECT_EQ(key.QueryMultiStringValue(u"raw", text, &chars), ERROR_INVALID_DATA);
    chars = 1;
    // With a 1-character buffer, the same unterminated value yields ERROR_INSUFFICIENT_BUFFER
    // instead of ERROR_INVALID_DATA.
    EXPECT_EQ(key.QueryMultiStringValue(u"raw", text, &chars), ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(CRegKeyTest, EmptyStringsAndShortBuffers) {
    CRegKey key;
    OpenTestKey(key);
    // A REG_SZ stored with no bytes at all: an empty text, and no write past a buffer.
    ASSERT_EQ(RegSetValueExW(key.GetHKEY(), u"nothing", 0, REG_SZ, nullptr, 0), 0);
    std::u16string text = u"old";
    EXPECT_EQ(key.QueryString(u"nothing", text), 0);
    EXPECT_EQ(text, u"");
    WCHAR buffer[4] = {u'x', u'x', u'x', u'x'};
    ULONG chars = 4;
    // The reader reports 0 characters and writes only the null at buffer[0].
    EXPECT_EQ(key.QueryStringValue(u"nothing", buffer, &chars), 0);
    EXPECT_EQ(chars, 0u);
    EXPECT_EQ(buffer[0], u'\0');

    ASSERT_EQ(key.SetStringValue(u"long", u"a longer text"), 0);
    chars = 4;
    EXPECT_EQ(key.QueryStringValue(u"long", buffer, &chars), ERROR_MORE_DATA);
    // 14 units is "a longer text" (13 characters) plus its terminator. The raw query below reports
    // the same text as 28 bytes.
    EXPECT_EQ(chars, 14u);
    BYTE small[3];
    ULONG size = sizeof small;
    EXPECT_EQ(key.QueryValue(u"long", nullptr, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 28u);
    EXPECT_EQ(key.QueryString(u"long", text), 0);
    EXPECT_EQ(text, u"a longer text");
}

// GUIDs are stored as braced upper-case text, and reading one parses that text back into the same
// 16 bytes.
TEST_F(CRegKeyTest, GuidValues) {
    CRegKey key;
    OpenTestKey(key);
    const GUID guid = {
        0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
    ASSERT_EQ(key.SetGUIDValue(u"id", guid), 0);
    std::u16string text;
    EXPECT_EQ(key.QueryString(u"id", text), 0);
    EXPECT_EQ(text, u"{12345678-9ABC-DEF0-0123-456789ABCDEF}");
    GUID read{};
    EXPECT_EQ(key.QueryGUIDValue(u"id", read), 0);
    EXPECT_EQ(std::memcmp(&read, &guid, sizeof guid), 0);

    ASSERT_EQ(key.SetStringValue(u"bare", u"12345678-9ABC-DEF0-0123-456789ABCDEF"), 0);
    // The GUID is preset to a non-zero value to show that a failed parse zeroes the output.
    read = guid;
    EXPECT_EQ(key.QueryGUIDValue(u"bare", read), ERROR_INVALID_DATA);
    const GUID zero{};
    EXPECT_EQ(std::memcmp(&read, &zero, sizeof read), 0);
}

TEST_F(CRegKeyTest, AFailedOpenKeepsTheOldKey) {
    CRegKey key;
    OpenTestKey(key);
    HKEY before = key.GetHKEY();
    // A failed Open or Create keeps the current handle, so the key stays usable for writes.
    EXPECT_EQ(key.Open(HKEY_LOCAL_MACHINE, u"Software\\Missing"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"\\bad"), ERROR_BAD_PATHNAME);
    EXPECT_EQ(key.GetHKEY(), before);
    EXPECT_EQ(key.SetDWORDValue(u"still", 1), 0);

    // A successful Create closes the old key.
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"Software\\Other"), 0);
    EXPECT_NE(key.GetHKEY(), before);
    DWORD value = 0;
    // The old handle was closed by the successful Create. With a null size pointer the call
    // answers ERROR_INVALID_PARAMETER; with a size it answers ERROR_INVALID_HANDLE.
    EXPECT_EQ(RegQueryValueExW(before, u"still", nullptr, nullptr, reinterpret_cast<BYTE*>(&value),
                               nullptr),
              ERROR_INVALID_PARAMETER);
    ULONG size = 4;
    EXPECT_EQ(RegQueryValueExW(before, u"still", nullptr, nullptr, reinterpret_cast<BYTE*>(&value),
                               &size),
              ERROR_INVALID_HANDLE);
}

TEST_F(CRegKeyTest, MissingParentsAreCreatedAndReadOnlyKeysAreNotWritten) {
    {
        CRegKey key;
        // All four missing parent keys are created in one call.
        ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"Software\\Quillon\\ZEL\\Cache\\Deep"), 0);
        ASSERT_EQ(key.SetDWORDValue(u"v", 1), 0);
    }
    CRegKey reader;
    // The path differs in case from the one created, because key lookup ignores case.
    ASSERT_EQ(reader.Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\quillon\\zel\\cache\\deep", KEY_READ), 0);
    // A KEY_READ handle refuses both overwriting and adding values. The read below confirms the
    // old value 1 survives.
    EXPECT_EQ(reader.SetDWORDValue(u"v", 2), ERROR_ACCESS_DENIED);
    EXPECT_EQ(reader.SetDWORDValue(u"new", 2), ERROR_ACCESS_DENIED);
    DWORD value = 0;
    EXPECT_EQ(reader.QueryDWORDValue(u"v", value), 0);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(reader.QueryDWORDValue(u"new", value), ERROR_FILE_NOT_FOUND);
}

TEST_F(CRegKeyTest, DeletingKeys) {
    {
        CRegKey key;
        OpenTestKey(key, u"Software\\Tree\\A\\B\\C");
    }
    CRegKey tree;
    ASSERT_EQ(tree.Open(HKEY_LOCAL_MACHINE, u"Software\\Tree"), 0);
    // RecurseDeleteKey on a missing subkey answers ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(tree.RecurseDeleteKey(u"Missing"), ERROR_FILE_NOT_FOUND);
    // DeleteSubKey removes only leaf keys.
    EXPECT_EQ(tree.DeleteSubKey(u"A"), ERROR_ACCESS_DENIED);  // it has subkeys
    EXPECT_EQ(tree.RecurseDeleteKey(u"A"), 0);
    WCHAR name[16];
    DWORD chars = 16;
    // Index 0 having no entry shows that Tree has no subkeys left.
    EXPECT_EQ(tree.EnumKey(0, name, &chars), ERROR_NO_MORE_ITEMS);

    // DeleteSubKey follows the view the key was opened in.
    {
        CRegKey key;
        // The same path is created in both the 32-bit view and the native view, so the test can
        // tell which copy a delete removes.
        ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"Software\\Quillon\\Slatewell", nullptr, 0,
                             KEY_ALL_ACCESS | KEY_WOW64_32KEY),
                  0);
        CRegKey native;
        ASSERT_EQ(native.Create(HKEY_LOCAL_MACHINE, u"Software\\Quillon\\Slatewell"), 0);
    }
    CRegKey view32;
    ASSERT_EQ(view32.Open(HKEY_LOCAL_MACHINE, u"Software", KEY_ALL_ACCESS | KEY_WOW64_32KEY), 0);
    // The subkey is deleted through a 32-bit-view handle, so only the WOW6432Node copy goes. The
    // checks below show the native copy remains.
    EXPECT_EQ(view32.DeleteSubKey(u"Quillon\\Slatewell"), 0);
    CRegKey check;
    EXPECT_EQ(check.Open(HKEY_LOCAL_MACHINE, u"Software\\WOW6432Node\\Quillon\\Slatewell"),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(check.Open(HKEY_LOCAL_MACHINE, u"Software\\Quillon\\Slatewell"), 0);
}

TEST_F(CRegKeyTest, DeleteOnCloseRemovesTheSubtree) {
    {
        CRegKey key;
        OpenTestKey(key, u"Software\\Temp\\Child");
        // Opening the parent replaces the child handle, which Create had opened.
        ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, u"Software\\Temp"), 0);
        // Detach passes the raw handle to the impl without closing it. The impl is marked to
        // delete its subtree on close, and CRegKey owner shares it, so the delete happens when
        // owner leaves scope.
        auto impl = std::make_shared<Ambertide::internal::CRegKeyImpl>();
        impl->Attach(key.Detach());
        impl->SetDeleteOnClose(1);
        EXPECT_EQ(impl->IsDeleteOnClose(), 1u);
        CRegKey owner(impl);
    }
    CRegKey check;
    EXPECT_EQ(check.Open(HKEY_LOCAL_MACHINE, u"Software\\Temp"), ERROR_FILE_NOT_FOUND);
    // Detach hands the key over without closing it.
    CRegKey giver;
    // Detach leaves the giver holding a null handle, and the receiver can use the key.
    OpenTestKey(giver);
    CRegKey receiver;
    receiver.Attach(giver.Detach());
    EXPECT_EQ(giver.GetHKEY(), nullptr);
    EXPECT_EQ(receiver.SetDWORDValue(u"v", 1), 0);
}

TEST_F(CRegKeyTest, ResetKeySecurityGrantsReadToOthersOnly) {
    {
        CRegKey key;
        OpenTestKey(key, u"Software\\Secure\\Sub");
    }
    CRegKey key;
    ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, u"Software\\Secure", KEY_ALL_ACCESS), 0);
    // Passing true applies the reset to subkeys as well, which is why Sub is checked too.
    ASSERT_EQ(key.ResetKeySecurity(true), 0);
    for (const char16_t* path : {u"Software\\Secure", u"Software\\Secure\\Sub"}) {
        CRegKey k;
        ASSERT_EQ(k.Open(HKEY_LOCAL_MACHINE, path, KEY_READ), 0);
        DWORD size = 0;
        // Two-call pattern: the first call with no buffer reports the needed descriptor size.
        ASSERT_EQ(k.GetKeySecurity(DACL_SECURITY_INFORMATION, nullptr, &size),
                  ERROR_INSUFFICIENT_BUFFER);
        std::vector<BYTE> sd(size);
        ASSERT_EQ(k.GetKeySecurity(DACL_SECURITY_INFORMATION, sd.data(), &size), 0);
        BOOL present = FALSE;
        BOOL defaulted = FALSE;
        PACL dacl = nullptr;
        ASSERT_TRUE(GetSecurityDescriptorDacl(sd.data(), &present, &dacl, &defaulted));
        ASSERT_TRUE(present && dacl != nullptr);
        // The reset leaves exactly three ACEs, and the third one (index 2) is the grant checked
        // below.
        ASSERT_EQ(dacl->AceCount, 3);
        LPVOID ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, 2, &ace));
        auto* everyone = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        EXPECT_EQ(everyone->Mask, static_cast<DWORD>(KEY_READ));  // never full access for everyone
    }
}

}  // namespace
