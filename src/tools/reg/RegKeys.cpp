/*
 * Turns key names typed on the command line into root handles and subkeys, wraps the registry's
 * open, create and enumeration calls for UTF-8 callers, and maps registry errors to the tool's
 * messages. Text crosses between UTF-8 and UTF-16 through Wide and Narrow, which give an empty
 * string when conversion fails, so callers check arguments with IsUtf8 first. ListValues and
 * ListSubKeys enumerate by index until the registry reports no more items.
 */
#include "RegKeys.h"

#include <algorithm>

#include "base/text.h"
#include "registry/Database.h"
#include "zeltool/CodeText.h"
#include "zeltool/MachineRootCheck.h"

namespace regtool {

std::optional<KeyPath> ParseKeyPath(const std::string& text) {
    static const struct {
        const char* shortName;
        const char* longName;
        HKEY root;
    } kRoots[] = {
        {"HKLM", "HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
        {"HKCU", "HKEY_CURRENT_USER", HKEY_CURRENT_USER},
        {"HKCR", "HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
        {"HKU", "HKEY_USERS", HKEY_USERS},
    };
    std::string path = text;
    if (path.rfind("\\\\", 0) == 0) {
        return std::nullopt;  // remote machines are not reachable
    }
    while (!path.empty() && path.back() == '\\') {
        path.pop_back();
    }
    size_t slash = path.find('\\');
    std::string root = path.substr(0, slash);
    for (const auto& r : kRoots) {
        // The root matches either name in any ASCII case and is stored in the long form. For
        // example, hkcu\A\B gives HKEY_CURRENT_USER with subkey A\B, and HKLM alone gives an empty
        // subkey.
        if (SameNoCase(root.c_str(), r.shortName) || SameNoCase(root.c_str(), r.longName)) {
            return KeyPath{r.root, r.longName,
                           slash == std::string::npos ? std::string() : path.substr(slash + 1)};
        }
    }
    return std::nullopt;
}

bool IsProtectedKey(const KeyPath& path) {
    // An empty subkey is the root itself.
    if (path.subKey.empty()) {
        return true;
    }
    // Under HKLM and HKU, a single path component is a hive's top key: HKLM\Software is protected,
    // while HKLM\Software\X and HKCU\Software are not.
    const bool hive = path.root == HKEY_LOCAL_MACHINE || path.root == HKEY_USERS;
    return hive && path.subKey.find('\\') == std::string::npos;
}

bool IsUtf8(const std::string& text) {
    return win32::Utf8ToUtf16(text).ok();
}

DWORD RunAsOneChange(const std::function<DWORD()>& work) {
    return win32::registry::RunInOneTransaction(work);
}

std::u16string Wide(const std::string& utf8) {
    auto w = win32::Utf8ToUtf16(utf8);
    // A failed conversion gives the empty string, which as a value name means the default value.
    return w.ok() ? w.value : std::u16string();
}

std::string Narrow(const std::u16string& text) {
    auto n = win32::Utf16ToUtf8(text);
    return n.ok() ? n.value : std::string();
}

bool SameNoCase(std::string_view a, std::string_view b) {
    // Only A to Z are folded; all other bytes, including those of UTF-8 sequences, must match
    // exactly, and texts of different lengths never match.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

LSTATUS Open(HKEY parent, const std::string& subKey, REGSAM sam, OpenKey& out) {
    // put() hands out the address of the held handle without closing it, so out should hold no key
    // when it is passed in.
    return RegOpenKeyExW(parent, Wide(subKey).c_str(), 0, sam, out.put());
}

LSTATUS Create(HKEY parent, const std::string& subKey, REGSAM sam, OpenKey& out) {
    // Opens the key, or makes it along with any missing keys above it.
    return RegCreateKeyExW(parent, Wide(subKey).c_str(), 0, nullptr, 0, sam, nullptr, out.put(),
                           nullptr);
}

std::string ErrorText(LSTATUS error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
            return "ERROR: The system was unable to find the specified registry key or value.";
        case ERROR_ACCESS_DENIED:
            return "ERROR: Access is denied.";
        // What the registry service answers a user's write or change it refused, by cause.
        case ERROR_NOT_ENOUGH_QUOTA:
            return "ERROR: The user's registry hive would hold more than its quota; nothing was "
                   "written (error " +
                   zeltool::CodeText(zeltool::CodeKind::Win32, ERROR_NOT_ENOUGH_QUOTA) + ").";
        case ERROR_TIMEOUT:
            return "ERROR: The change took longer than the registry service allows; it was undone "
                   "(error " +
                   zeltool::CodeText(zeltool::CodeKind::Win32, ERROR_TIMEOUT) + ").";
        case ERROR_TRANSACTIONAL_CONFLICT:
            return "ERROR: Another writer changed the same keys while the change was made; it was "
                   "undone (error " +
                   zeltool::CodeText(zeltool::CodeKind::Win32, ERROR_TRANSACTIONAL_CONFLICT) + ").";
        case ERROR_BAD_ENVIRONMENT:
        case ERROR_BAD_PATHNAME:
        case ERROR_PATH_NOT_FOUND:
            // The machine's folder went away, or was never one.
            if (const std::string problem = zeltool::MachineRootProblem(); !problem.empty()) {
                return "ERROR: " + problem + ".";
            }
            [[fallthrough]];
        default:
            return "ERROR: The registry operation failed with error " +
                   zeltool::CodeText(zeltool::CodeKind::Win32, static_cast<uint32_t>(error));
    }
}

}  // namespace regtool

namespace regtool {

LSTATUS ListValues(HKEY key, std::vector<NamedData>& out) {
    DWORD maxName = 0;
    DWORD maxData = 0;
    // The longest value name (in characters, without the terminator) and the largest data size set
    // the buffer sizes, so each RegEnumValueW call fits unless a value grew in between. In that
    // case its error is returned.
    if (LSTATUS e = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, &maxName, &maxData, nullptr, nullptr)) {
        return e;
    }
    for (DWORD i = 0;; ++i) {
        // One more for the terminator RegEnumValueW writes; nameCount comes back without it.
        std::u16string name(maxName + 1, u'\0');
        DWORD nameCount = maxName + 1;
        DWORD type = 0;
        std::vector<BYTE> data(maxData);
        DWORD size = maxData;
        LSTATUS e =
            RegEnumValueW(key, i, name.data(), &nameCount, nullptr, &type, data.data(), &size);
        // Enumeration ends at ERROR_NO_MORE_ITEMS. out is appended to, never cleared.
        if (e == ERROR_NO_MORE_ITEMS) {
            return ERROR_SUCCESS;
        }
        if (e != ERROR_SUCCESS) {
            return e;
        }
        // The buffers are cut to what this value actually used.
        data.resize(size);
        name.resize(nameCount);
        out.push_back({Narrow(name), Data{type, std::move(data)}});
    }
}

LSTATUS ListSubKeys(HKEY key, std::vector<std::string>& out) {
    for (DWORD i = 0;; ++i) {
        // 256 covers the registry's 255-character limit on key names plus the terminator.
        WCHAR name[256];
        DWORD count = 256;
        LSTATUS e = RegEnumKeyExW(key, i, name, &count, nullptr, nullptr, nullptr, nullptr);
        if (e == ERROR_NO_MORE_ITEMS) {
            return ERROR_SUCCESS;
        }
        if (e != ERROR_SUCCESS) {
            return e;
        }
        out.push_back(Narrow(std::u16string(name, count)));
    }
}

}  // namespace regtool
