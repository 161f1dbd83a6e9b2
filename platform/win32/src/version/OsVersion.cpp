/*
 * Supplies the operating-system version that this layer reports, and answers version queries
 * against it. LoadOsVersion reads each field from the Version section of the machine's
 * osversion.ini, keeping defaults for missing keys and failing as a whole if any present value is
 * not a plain decimal. VerifyAgainst checks an OsVersion against a requested OSVERSIONINFOEXW
 * using a type mask and a condition mask that holds three bits per type bit. IsSystemKernelPath
 * and KernelVersionDescriptor recognise kernel32.dll in the system folder and build its version
 * strings from the loaded version.
 */
#include "version/OsVersion.h"

#include <algorithm>
#include <cstdio>

#include "file/Paths.h"
#include "knownfolders/KnownFolders.h"
#include "machine/MachineRoot.h"
#include "profile/Profile.h"

namespace win32 {
namespace {

// A decimal number from the settings file; a missing key keeps the default.
DWORD ReadNumber(const std::string& file, std::u16string_view key, DWORD fallback, bool* bad) {
    // Any failed read returns the fallback without marking the value bad, not just a missing key.
    auto value = profile::ReadValue(file, u"Version", key);
    if (!value.ok()) {
        return fallback;
    }
    // At most 9 digits, so the largest value, 999,999,999, fits a DWORD and the loop below cannot
    // overflow.
    if (value.value.empty() || value.value.size() > 9 ||
        !std::all_of(value.value.begin(), value.value.end(),
                     [](char16_t c) { return c >= u'0' && c <= u'9'; })) {
        *bad = true;
        return fallback;
    }
    DWORD n = 0;
    for (char16_t c : value.value) {
        n = n * 10 + static_cast<DWORD>(c - u'0');
    }
    return n;
}

// Widening every field to 64 bits lets WORD, BYTE and DWORD values share one comparison.
int Compare(uint64_t system, uint64_t wanted) {
    return system < wanted ? -1 : system > wanted ? 1 : 0;
}

// An unknown condition code never holds.
bool Holds(int cmp, BYTE condition) {
    switch (condition) {
        case VER_EQUAL:
            return cmp == 0;
        case VER_GREATER:
            return cmp > 0;
        case VER_GREATER_EQUAL:
            return cmp >= 0;
        case VER_LESS:
            return cmp < 0;
        case VER_LESS_EQUAL:
            return cmp <= 0;
        default:
            return false;
    }
}

// typeBit must be nonzero. The loop finds its bit position, and the condition sits in three bits
// at three times that position; bit 4, at position 2, reads mask bits 6 to 8.
BYTE ConditionOf(ULONGLONG mask, DWORD typeBit) {
    unsigned index = 0;
    while ((typeBit >> index) != 1) {
        ++index;
    }
    return static_cast<BYTE>((mask >> (index * 3)) & 7);
}

}  // namespace

Result<OsVersion> LoadOsVersion() {
    OsVersion os;
    auto file = MachinePath("machine/osversion.ini");
    if (!file.ok()) {
        return Result<OsVersion>::Ok(os);  // no machine: the default answers
    }
    // Every key is read even after a bad one, so one load reports ERROR_BAD_FORMAT for the whole
    // file.
    bool bad = false;
    os.major = ReadNumber(file.value, u"Major", os.major, &bad);
    os.minor = ReadNumber(file.value, u"Minor", os.minor, &bad);
    os.build = ReadNumber(file.value, u"Build", os.build, &bad);
    os.revision = ReadNumber(file.value, u"Revision", os.revision, &bad);
    os.platformId = ReadNumber(file.value, u"PlatformId", os.platformId, &bad);
    // The narrowing casts keep only the low bits; a SuiteMask of 70000 is stored as 70000 mod
    // 65536.
    os.servicePackMajor =
        static_cast<WORD>(ReadNumber(file.value, u"ServicePackMajor", os.servicePackMajor, &bad));
    os.servicePackMinor =
        static_cast<WORD>(ReadNumber(file.value, u"ServicePackMinor", os.servicePackMinor, &bad));
    os.suiteMask = static_cast<WORD>(ReadNumber(file.value, u"SuiteMask", os.suiteMask, &bad));
    os.productType =
        static_cast<BYTE>(ReadNumber(file.value, u"ProductType", os.productType, &bad));
    if (bad) {
        return Result<OsVersion>::Fail(ERROR_BAD_FORMAT);
    }
    return Result<OsVersion>::Ok(os);
}

bool IsSystemKernelPath(const std::string& path) {
    auto system = SystemFolder(false);
    if (!system.ok() || ParentFolder(path) != system.value) {
        return false;
    }
    std::string name = LastComponent(path);
    // Only ASCII letters are lowercased for the comparison.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
    return name == "kernel32.dll";
}

// Each key=value entry ends with a NUL and an extra NUL ends the list; version 10.0.19041.1 gives
// "FileVersion=10.0.19041.1".
std::string KernelVersionDescriptor(const OsVersion& os) {
    char version[64];
    std::snprintf(version, sizeof version, "%u.%u.%u.%u", os.major, os.minor, os.build,
                  os.revision);
    std::string d;
    for (const std::string& entry :
         {std::string("FileType=dll"), std::string("Translation=0409 04B0"),
          std::string("ProductName=Windows Operating System"),
          std::string("FileDescription=Base API client library"),
          std::string("FileVersion=") + version, std::string("ProductVersion=") + version,
          std::string("OriginalFilename=kernel32")}) {
        d += entry;
        d.push_back('\0');
    }
    d.push_back('\0');
    return d;
}

DWORD VerifyAgainst(const OsVersion& os, const OSVERSIONINFOEXW& wanted, DWORD typeMask,
                    ULONGLONG conditionMask) {
    constexpr DWORD kKnown = VER_MINORVERSION | VER_MAJORVERSION | VER_BUILDNUMBER |
                             VER_PLATFORMID | VER_SERVICEPACKMINOR | VER_SERVICEPACKMAJOR |
                             VER_SUITENAME | VER_PRODUCT_TYPE;
    // The mask must select at least one field, and only known fields.
    if (typeMask == 0 || (typeMask & ~kKnown) != 0) {
        return ERROR_BAD_ARGUMENTS;
    }
    // Walks every single bit up to VER_PRODUCT_TYPE, covering each known field, and requires a
    // nonzero condition for each selected one.
    for (DWORD bit = 1; bit <= VER_PRODUCT_TYPE; bit <<= 1) {
        if ((typeMask & bit) && ConditionOf(conditionMask, bit) == 0) {
            return ERROR_BAD_ARGUMENTS;
        }
    }
    // Major, minor, service-pack major and minor form one version number, compared as a whole
    // with the condition of the most significant field given.
    const struct {
        DWORD bit;
        DWORD system;
        DWORD wanted;
    } versionParts[] = {
        {VER_MAJORVERSION, os.major, wanted.dwMajorVersion},
        {VER_MINORVERSION, os.minor, wanted.dwMinorVersion},
        {VER_SERVICEPACKMAJOR, os.servicePackMajor, wanted.wServicePackMajor},
        {VER_SERVICEPACKMINOR, os.servicePackMinor, wanted.wServicePackMinor},
    };
    BYTE versionCondition = 0;
    int versionCmp = 0;
    // The first selected field that differs decides the comparison. Against wanted 6.1 SP0, a
    // system at 6.1 SP1 gives 1 at the service-pack major, so VER_GREATER_EQUAL holds.
    for (const auto& part : versionParts) {
        if (!(typeMask & part.bit)) {
            continue;
        }
        if (versionCondition == 0) {
            versionCondition = ConditionOf(conditionMask, part.bit);
        }
        if (versionCmp == 0) {
            versionCmp = Compare(part.system, part.wanted);
        }
    }
    bool ok = versionCondition == 0 || Holds(versionCmp, versionCondition);
    if (typeMask & VER_BUILDNUMBER) {
        ok = ok && Holds(Compare(os.build, wanted.dwBuildNumber),
                         ConditionOf(conditionMask, VER_BUILDNUMBER));
    }
    if (typeMask & VER_PLATFORMID) {
        ok = ok && Holds(Compare(os.platformId, wanted.dwPlatformId),
                         ConditionOf(conditionMask, VER_PLATFORMID));
    }
    if (typeMask & VER_PRODUCT_TYPE) {
        ok = ok && Holds(Compare(os.productType, wanted.wProductType),
                         ConditionOf(conditionMask, VER_PRODUCT_TYPE));
    }
    if (typeMask & VER_SUITENAME) {
        const BYTE c = ConditionOf(conditionMask, VER_SUITENAME);
        const bool all = (os.suiteMask & wanted.wSuiteMask) == wanted.wSuiteMask;
        // With AND every requested suite bit must be present. With OR one suffices, and an empty
        // request counts as a match.
        const bool any = (os.suiteMask & wanted.wSuiteMask) != 0 || wanted.wSuiteMask == 0;
        if (c != VER_AND && c != VER_OR) {
            return ERROR_BAD_ARGUMENTS;
        }
        ok = ok && (c == VER_AND ? all : any);
    }
    return ok ? ERROR_SUCCESS : ERROR_OLD_WIN_VERSION;
}

}  // namespace win32
