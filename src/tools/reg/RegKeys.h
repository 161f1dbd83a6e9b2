// Key paths of the reg tool ("HKLM\Software\Quillon" and the long root names), open keys that
// close themselves, and the error texts the tool prints.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "windows.h"

namespace regtool {

struct KeyPath {
    HKEY root = nullptr;
    std::string rootName;  // long form, "HKEY_LOCAL_MACHINE"
    std::string subKey;    // may be empty
    std::string Full() const { return subKey.empty() ? rootName : rootName + "\\" + subKey; }
};

// Nothing for an unknown root.
std::optional<KeyPath> ParseKeyPath(const std::string& text);

// Keys the tool never deletes: a root key, and the top keys of the machine's and the users'
// hives (HKLM\Software, HKU\<user>), whose loss would take a whole hive with them.
bool IsProtectedKey(const KeyPath& path);

class OpenKey {
public:
    OpenKey() = default;
    ~OpenKey() { reset(); }
    void reset() {
        if (h_ != nullptr) {
            RegCloseKey(h_);
            h_ = nullptr;
        }
    }
    OpenKey(const OpenKey&) = delete;
    OpenKey& operator=(const OpenKey&) = delete;
    HKEY get() const { return h_; }
    HKEY* put() { return &h_; }

private:
    HKEY h_ = nullptr;
};

LSTATUS Open(HKEY parent, const std::string& subKey, REGSAM sam, OpenKey& out);
LSTATUS Create(HKEY parent, const std::string& subKey, REGSAM sam, OpenKey& out);
// Whether the text is valid UTF-8 (the tool refuses any other argument or file text).
bool IsUtf8(const std::string& text);
// The UTF-16 form of text already checked by IsUtf8.
std::u16string Wide(const std::string& utf8);
std::string Narrow(const std::u16string& text);
// Whether two texts are the same but for the case of ASCII letters.
bool SameNoCase(std::string_view a, std::string_view b);

// Runs `work` (registry calls of this thread) as one change: all of it stays or none.
DWORD RunAsOneChange(const std::function<DWORD()>& work);

// "ERROR: ..." for a registry error.
std::string ErrorText(LSTATUS error);

}  // namespace regtool

#include <vector>

#include "RegData.h"

namespace regtool {

struct NamedData {
    std::string name;  // empty for the default value
    Data data;
};
// Every value of a key, in the registry's order; the error of the first failing call.
LSTATUS ListValues(HKEY key, std::vector<NamedData>& out);
// The names of a key's subkeys, in the registry's order.
LSTATUS ListSubKeys(HKEY key, std::vector<std::string>& out);

}  // namespace regtool
