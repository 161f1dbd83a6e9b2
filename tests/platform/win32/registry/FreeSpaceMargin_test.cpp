// A user's writes, checked as the registry service checks them, leave the registry's volume a
// margin free, and a refused one changes nothing; the owner's writes are held to no margin. The
// volume's free space is a stand-in, so no disk has to be filled.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/registry/RegistryTestSupport.h"
#include "registry/Service.h"
#include "support/OtherUser.h"

namespace {

using regtest::Create;
using regtest::Key;
using regtest::Open;
using win32::registry::CallerLimits;
using win32::registry::QuotaRefusal;
using win32::registry::ScopedRegistryCaller;

// Bytes that a limited caller's write must leave free on the registry's volume.
constexpr uint64_t kMargin = 4096;
// The test relies on this HKEY_USERS path naming the same key that the caller 65534 reaches as
// HKEY_CURRENT_USER\Software\Margin. The owner writes and checks through it.
constexpr char16_t kUsersKey[] = u"S-1-22-1-65534\\Software\\Margin";

class RegistryFreeSpaceTest : public zeltest::MachineTest {};

// Writes size bytes, each 7, as REG_BINARY.
LSTATUS SetBytes(HKEY key, const char16_t* name, size_t size) {
    const std::vector<BYTE> data(size, 7);
    return RegSetValueExW(key, name, 0, REG_BINARY, data.data(), static_cast<DWORD>(size));
}

TEST_F(RegistryFreeSpaceTest, AUsersWriteLeavesTheMarginFreeAndARefusedOneChangesNothing) {
    {
        // No CallerLimits are passed, so the 100-byte "old" is written before any margin applies.
        ScopedRegistryCaller nobody(zeltest::kNobodyId, zeltest::kNobodyId);
        Key key;
        ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Software\\Margin", key), 0);
        ASSERT_EQ(SetBytes(key.get(), u"old", 100), 0);
    }
    struct Volume {
        bool readable = true;
        uint64_t free = 0;
    };
    struct Case {
        const char* what;
        bool owner;  // written with no limits, as the owner's processes write
        Volume volume;
        std::function<LSTATUS(HKEY)> write;
        LSTATUS expected;
        bool asked;  // whether the volume's free space was read
        // What the key holds afterwards, read by the owner.
        std::function<bool(HKEY)> holds;
    };
    // Gives 0 for a missing value, so holds reports a missing value and a wrong size alike as
    // false.
    auto size = [](HKEY key, const char16_t* name) {
        const regtest::Read read = regtest::Query(key, name);
        return read.error == 0 ? read.data.size() : size_t{0};
    };
    // A value named by one character and holding 100 bytes grows the hive by 102 bytes.
    const Case cases[] = {
        {"a value that leaves the margin free exactly",
         false,
         {true, kMargin + 102},
         [](HKEY k) { return SetBytes(k, u"a", 100); },
         ERROR_SUCCESS,
         true,
         [&](HKEY k) { return size(k, u"a") == 100; }},
        {"a value that leaves a byte less",
         false,
         {true, kMargin + 101},
         [](HKEY k) { return SetBytes(k, u"b", 100); },
         ERROR_NOT_ENOUGH_QUOTA,
         true,
         [&](HKEY k) { return regtest::Query(k, u"b").error == ERROR_FILE_NOT_FOUND; }},
        {"a value larger than what is free",
         false,
         {true, 50},
         [](HKEY k) { return SetBytes(k, u"c", 100); },
         ERROR_NOT_ENOUGH_QUOTA,
         true,
         [&](HKEY k) { return regtest::Query(k, u"c").error == ERROR_FILE_NOT_FOUND; }},
        {"a key",
         false,
         {true, kMargin},
         [](HKEY k) {
             Key sub;
             // Creating Sub\Deeper is refused; the check below shows that not even the
             // intermediate Sub was left behind.
             return Create(k, u"Sub\\Deeper", sub);
         },
         ERROR_NOT_ENOUGH_QUOTA,
         true,
         [](HKEY k) {
             Key sub;
             return Open(k, u"Sub", sub) == ERROR_FILE_NOT_FOUND;
         }},
        {"a volume whose free space cannot be read",
         false,
         {false, 1ull << 40},
         [](HKEY k) { return SetBytes(k, u"d", 1); },
         ERROR_NOT_ENOUGH_QUOTA,
         true,
         [&](HKEY k) { return regtest::Query(k, u"d").error == ERROR_FILE_NOT_FOUND; }},
        {"a value made smaller on a full volume",
         false,
         {true, 0},
         [](HKEY k) { return SetBytes(k, u"old", 10); },
         ERROR_SUCCESS,
         false,
         [&](HKEY k) { return size(k, u"old") == 10; }},
        {"a value deleted on a full volume",
         false,
         {true, 0},
         [](HKEY k) { return RegDeleteValueW(k, u"old"); },
         ERROR_SUCCESS,
         false,
         [&](HKEY k) { return regtest::Query(k, u"old").error == ERROR_FILE_NOT_FOUND; }},
        {"the owner's write on a full volume",
         true,
         {true, 0},
         [](HKEY k) { return SetBytes(k, u"owner", 1 << 20); },
         ERROR_SUCCESS,
         false,
         [&](HKEY k) { return size(k, u"owner") == size_t{1} << 20; }},
    };
    // The cases run in order on one key, so "old" is shrunk before it is deleted. Worked margin:
    // 4096 + 102 = 4198 free, less the 102-byte growth, leaves exactly 4096, which is accepted.
    // 4197 leaves 4095, one byte under, and is refused. An unreadable volume is refused even with
    // 2^40 bytes free. Shrinking and deleting never read the free space.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Records each path given to the volumeFree callback. It lives outside the caller's scope,
        // so it can be compared once that caller is gone.
        std::vector<std::string> asked;
        {
            // Left empty for owner cases, so the write runs with no limits. The callback captures
            // asked and c by reference, and both outlive the caller.
            std::optional<ScopedRegistryCaller> nobody;
            if (!c.owner) {
                CallerLimits limits;
                limits.keepFree = true;
                limits.freeMargin = kMargin;
                limits.volumeFree = [&](const std::string& path) {
                    asked.push_back(path);
                    return c.volume.readable ? win32::Result<uint64_t>::Ok(c.volume.free)
                                             : win32::Result<uint64_t>::Fail(ERROR_NOT_READY);
                };
                nobody.emplace(zeltest::kNobodyId, zeltest::kNobodyId, std::move(limits));
            }
            Key key;
            ASSERT_EQ(c.owner ? Open(HKEY_USERS, kUsersKey, key)
                              : Open(HKEY_CURRENT_USER, u"Software\\Margin", key),
                      0);
            EXPECT_EQ(c.write(key.get()), c.expected);
            // The reported refusal reason must be FreeSpace exactly when the status is
            // ERROR_NOT_ENOUGH_QUOTA, and None otherwise.
            EXPECT_EQ(win32::registry::TakeQuotaRefusal(), c.expected == ERROR_NOT_ENOUGH_QUOTA
                                                               ? QuotaRefusal::FreeSpace
                                                               : QuotaRefusal::None);
        }
        // The volume asked about is the registry's own.
        EXPECT_EQ(asked, c.asked ? std::vector<std::string>{root() + "/registry/registry.db"}
                                 : std::vector<std::string>{});
        Key check;
        // Opened read-only through HKEY_USERS after the limited caller's scope has ended, so the
        // owner reads what the write left.
        ASSERT_EQ(Open(HKEY_USERS, kUsersKey, check, KEY_READ), 0);
        EXPECT_TRUE(c.holds(check.get()));
    }
}

}  // namespace
