// Moves and deletions recorded for the next start of the machine, where Windows keeps them: the
// Session Manager's "PendingFileRenameOperations" in the machine's registry.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/text.h"
#include "file/Files.h"
#include "registry/Database.h"
#include "registry/Registry.h"

namespace win32 {
namespace {

constexpr char16_t kSessionManagerKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr char16_t kPendingValue[] = u"PendingFileRenameOperations";

// The strings of the list so far, without the list's final terminator.
std::u16string ExistingStrings(const Result<registry::ValueData>& value) {
    if (!value.ok() || value.value.type != REG_MULTI_SZ) {
        return std::u16string();
    }
    const std::vector<BYTE>& bytes = value.value.data;
    std::u16string units(bytes.size() / sizeof(char16_t), u'\0');
    std::copy(bytes.begin(), bytes.begin() + units.size() * sizeof(char16_t),
              reinterpret_cast<BYTE*>(units.data()));
    // "a\0b\0\0": the last terminator closes the list; an entry may itself be empty (a deletion's
    // target), so only that one unit is taken off.
    if (units == std::u16string(1, u'\0')) {
        return std::u16string();
    }
    if (units.size() >= 2 && units[units.size() - 1] == 0 && units[units.size() - 2] == 0) {
        units.pop_back();
    } else if (!units.empty() && units.back() != 0) {
        units.push_back(u'\0');  // a last string written without its terminator
    }
    return units;
}

}  // namespace

DWORD ScheduleMoveAtRestart(const std::string& from, const std::string& to, bool replace) {
    if (::geteuid() != 0) {
        return ERROR_ACCESS_DENIED;
    }
    auto source = Utf8ToUtf16(from);
    auto target = Utf8ToUtf16(to);
    if (!source.ok() || !target.ok()) {
        return ERROR_INVALID_NAME;
    }
    std::u16string added = u"\\??\\" + source.value + u'\0';
    if (!to.empty()) {
        added += (replace ? u"!\\??\\" : u"\\??\\") + target.value;
    }
    added += u'\0';
    return registry::RunInOneTransaction([&]() -> DWORD {
        auto key =
            registry::CreateKey(HKEY_LOCAL_MACHINE, kSessionManagerKey, u"",
                                REG_OPTION_NON_VOLATILE, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr);
        if (!key.ok()) {
            return key.error;
        }
        std::u16string list = ExistingStrings(registry::QueryValue(key.value.key, kPendingValue));
        list += added;
        list += u'\0';
        const DWORD set = registry::SetValue(key.value.key, kPendingValue, REG_MULTI_SZ,
                                             reinterpret_cast<const BYTE*>(list.data()),
                                             list.size() * sizeof(char16_t));
        // The value is written or not already; closing our own handle cannot change that.
        (void)registry::CloseKey(key.value.key);
        return set;
    });
}

}  // namespace win32
