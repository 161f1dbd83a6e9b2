/*
 * Writes and removes the COM registration as a fixed list of keys, each built from the type
 * library's ids and texts. Every key path is joined to a ClassesRoot prefix, so one flag sends all
 * writes either to HKCR or to the user's classes. Registration first deletes the class key, then
 * writes the entries in order and stops at the first registry error. Removal deletes whole trees,
 * and a key that is already missing does not count as a failure.
 */
#include "libs/snapshot/server/Registration.h"

#include <objbase.h>
#include <winreg.h>

#include "libs/snapshot/server/TypeLibrary.h"

namespace Glimpsor {
namespace {

// The standard automation marshaler, which type-library registration names for a dual
// interface.
constexpr char16_t kAutomationProxyStub[] = u"{00020424-0000-0000-C000-000000000046}";

std::u16string GuidText(REFGUID guid) {
    OLECHAR text[40];
    // The braced GUID form is 38 characters plus the terminator, which fits the 40-unit buffer.
    StringFromGUID2(guid, text, 40);
    return text;
}

// Where classes go: HKCR (the machine's) or the current user's classes.
struct ClassesRoot {
    HKEY root;
    std::u16string prefix;

    // The per-user prefix turns "CLSID\..." into HKCU "Software\Classes\CLSID\...". The machine
    // root takes paths as they are.
    explicit ClassesRoot(bool perUser)
        : root(perUser ? HKEY_CURRENT_USER : HKEY_CLASSES_ROOT),
          prefix(perUser ? u"Software\\Classes\\" : u"") {}
};

// One key with its default text (none when null) and, optionally, one named text value.
struct KeyEntry {
    std::u16string path;
    // Acts only as a marker that a default value is written. The written text is defaultValue.
    const char16_t* defaultText = nullptr;
    std::u16string defaultValue;
    const char16_t* valueName = nullptr;
    const char16_t* valueText = nullptr;
};

LSTATUS SetText(HKEY key, const char16_t* name, const std::u16string& text) {
    // The size is in bytes and includes the terminator: "Apartment" has 9 units, which is 20
    // bytes.
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
}

LSTATUS WriteKey(const ClassesRoot& classes, const KeyEntry& entry) {
    HKEY key = nullptr;
    const std::u16string path = classes.prefix + entry.path;
    // Creates the key, or opens it if present, along with any missing parents. The default value
    // is set first, then the named value. Any error skips the rest, but the key is always closed.
    LSTATUS status = RegCreateKeyExW(classes.root, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                                     &key, nullptr);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    if (entry.defaultText != nullptr) {
        status = SetText(key, nullptr, entry.defaultValue);
    }
    if (status == ERROR_SUCCESS && entry.valueName != nullptr) {
        status = SetText(key, entry.valueName, entry.valueText);
    }
    RegCloseKey(key);
    return status;
}

LSTATUS DeleteTree(const ClassesRoot& classes, const std::u16string& path) {
    const std::u16string full = classes.prefix + path;
    const LSTATUS status = RegDeleteTreeW(classes.root, full.c_str());
    // Treating a missing tree as success lets the first registration and a repeated removal go
    // through.
    return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
}

// Removes the key when nothing is left in it (another version of the type library keeps it).
LSTATUS DeleteIfEmpty(const ClassesRoot& classes, const std::u16string& path) {
    const std::u16string full = classes.prefix + path;
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(classes.root, full.c_str(), 0, KEY_READ, &key);
    if (status == ERROR_FILE_NOT_FOUND) {
        return ERROR_SUCCESS;
    }
    if (status != ERROR_SUCCESS) {
        return status;
    }
    DWORD subKeys = 0;
    DWORD values = 0;
    status = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values,
                              nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(key);
    // A key with anything left in it is kept. In that case status is still ERROR_SUCCESS, so
    // keeping it is not an error.
    if (status != ERROR_SUCCESS || subKeys != 0 || values != 0) {
        return status;
    }
    return DeleteTree(classes, path);
}

HRESULT FromStatus(LSTATUS status) {
    return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(status));
}

KeyEntry Text(std::u16string path, std::u16string text) {
    KeyEntry entry;
    entry.path = std::move(path);
    // A non-null empty literal, used only as the marker described for defaultText.
    entry.defaultText = u"";
    entry.defaultValue = std::move(text);
    return entry;
}

KeyEntry Empty(std::u16string path) {
    KeyEntry entry;
    entry.path = std::move(path);
    return entry;
}

std::u16string ClassKey() {
    return u"CLSID\\" + GuidText(kTypeLibrary.clsid);
}
std::u16string TypeLibKey() {
    return u"TypeLib\\" + GuidText(kTypeLibrary.libid);
}
std::u16string TypeLibVersionKey() {
    // The version key has the form TypeLib\{libid}\<version>. Removal deletes only this key, so
    // other versions under the library id survive.
    return TypeLibKey() + u"\\" + kTypeLibrary.version;
}
std::u16string InterfaceKey() {
    return u"Interface\\" + GuidText(kTypeLibrary.iid);
}

}  // namespace

HRESULT RegisterServer(const std::u16string& libraryPath, bool perUser) {
    const ClassesRoot classes(perUser);
    const std::u16string clsid = GuidText(kTypeLibrary.clsid);
    const std::u16string libid = GuidText(kTypeLibrary.libid);
    const std::u16string progId = kProgId;
    const std::u16string independent = kVersionIndependentProgId;
    const std::u16string classKey = ClassKey();

    // The class key is replaced whole.
    if (const LSTATUS status = DeleteTree(classes, classKey); status != ERROR_SUCCESS) {
        return FromStatus(status);
    }
    KeyEntry inproc = Text(classKey + u"\\InprocServer32", libraryPath);
    inproc.valueName = u"ThreadingModel";
    inproc.valueText = u"Apartment";
    KeyEntry interfaceTypeLib = Text(InterfaceKey() + u"\\TypeLib", libid);
    interfaceTypeLib.valueName = u"Version";
    interfaceTypeLib.valueText = kTypeLibrary.version;
    // The entries are written in array order. A failure returns at once and keeps the keys already
    // written; DllInstall then runs the removal.
    const KeyEntry entries[] = {
        // The class script.
        Text(progId, kTypeLibrary.coclassHelp),
        Text(progId + u"\\CLSID", clsid),
        Text(independent, kTypeLibrary.coclassHelp),
        Text(independent + u"\\CurVer", progId),
        Text(classKey, kTypeLibrary.coclassHelp),
        Text(classKey + u"\\ProgID", progId),
        Text(classKey + u"\\VersionIndependentProgID", independent),
        Empty(classKey + u"\\Programmable"),
        inproc,
        Text(classKey + u"\\TypeLib", libid),
        Text(classKey + u"\\Version", kTypeLibrary.version),
        // The type library.
        Text(TypeLibVersionKey(), kTypeLibrary.help),
        Text(TypeLibVersionKey() + u"\\0\\win64", libraryPath),
        Text(InterfaceKey(), kTypeLibrary.interfaceName),
        Text(InterfaceKey() + u"\\ProxyStubClsid32", kAutomationProxyStub),
        interfaceTypeLib,
    };
    for (const KeyEntry& entry : entries) {
        if (const LSTATUS status = WriteKey(classes, entry); status != ERROR_SUCCESS) {
            return FromStatus(status);
        }
    }
    return S_OK;
}

HRESULT UnregisterServer(bool perUser) {
    const ClassesRoot classes(perUser);
    // The class script, then the type library (the AppID script has nothing to remove).
    for (const std::u16string& key :
         {std::u16string(kProgId), std::u16string(kVersionIndependentProgId), ClassKey()}) {
        if (const LSTATUS status = DeleteTree(classes, key); status != ERROR_SUCCESS) {
            return FromStatus(status);
        }
    }
    if (const LSTATUS status = DeleteTree(classes, InterfaceKey()); status != ERROR_SUCCESS) {
        return FromStatus(status);
    }
    if (const LSTATUS status = DeleteTree(classes, TypeLibVersionKey()); status != ERROR_SUCCESS) {
        return FromStatus(status);
    }
    return FromStatus(DeleteIfEmpty(classes, TypeLibKey()));
}

}  // namespace Glimpsor
