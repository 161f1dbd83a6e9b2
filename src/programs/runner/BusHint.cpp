/*
 * ProbeBusFacts records the caller's user id and the outcome and type of a read of the Keelbase
 * Install Dir value. BusHintText turns those facts into one hint, checking for a non-root caller
 * first, then a missing value, then a wrong type, before falling back to a generic text.
 */
#include "programs/runner/BusHint.h"

#include <utility>

#include <zelidentity.h>

#include "foundation/registry/CRegKey.h"
#include "messaging/text/TextConversions.h"

namespace Quillon::ZEL {
namespace {

constexpr char16_t kKeelbaseKey[] = u"SOFTWARE\\Quillon\\Keelbase";
constexpr char16_t kInstallDir[] = u"Install Dir";

// Known registry types print by name; any other prints as "of type N", so the hint reads for
// instance "is of type 99".
std::u16string TypeName(DWORD type) {
    static constexpr std::pair<DWORD, const char16_t*> kNames[] = {
        {REG_NONE, u"REG_NONE"},     {REG_SZ, u"REG_SZ"},       {REG_EXPAND_SZ, u"REG_EXPAND_SZ"},
        {REG_BINARY, u"REG_BINARY"}, {REG_DWORD, u"REG_DWORD"}, {REG_MULTI_SZ, u"REG_MULTI_SZ"},
        {REG_QWORD, u"REG_QWORD"}};
    for (const auto& [value, name] : kNames) {
        if (value == type) {
            return name;
        }
    }
    return u"of type " + Messaging::Utilities::convertToWide(std::to_string(type));
}

}  // namespace

std::u16string NotRootText(DWORD userId) {
    return u"hobrin runs as root only (uid " +
           Messaging::Utilities::convertToWide(std::to_string(userId)) + u")";
}

BusFacts ProbeBusFacts() {
    BusFacts facts;
    facts.userId = ZelGetCurrentUserId();
    Ambertide::CRegKey key;
    facts.installDirRead = key.Open(HKEY_LOCAL_MACHINE, kKeelbaseKey, KEY_READ);
    if (facts.installDirRead == ERROR_SUCCESS) {
        ULONG bytes = 0;
        // A null buffer with zero bytes asks only for the type and size, so the value's text is
        // not read here.
        facts.installDirRead = key.QueryValue(kInstallDir, &facts.installDirType, nullptr, &bytes);
    }
    return facts;
}

std::u16string BusHintText(const BusFacts& facts) {
    constexpr char16_t kValue[] =
        u"the Keelbase \"Install Dir\" value (HKLM\\SOFTWARE\\Quillon\\Keelbase), which must be "
        u"REG_SZ and name the bus library's folder,";
    // Root is checked first, so for a non-root caller the registry facts are not weighed at all.
    if (facts.userId != 0) {
        return u"the bus could not be reached: " + NotRootText(facts.userId);
    }
    if (facts.installDirRead == ERROR_FILE_NOT_FOUND) {
        return std::u16string(u"the bus could not be reached: ") + kValue + u" is missing";
    }
    // Any other read error, or a string-typed value, leaves the cause to the generic hint;
    // REG_EXPAND_SZ counts as a string here.
    if (facts.installDirRead == ERROR_SUCCESS && facts.installDirType != REG_SZ &&
        facts.installDirType != REG_EXPAND_SZ) {
        return std::u16string(u"the bus could not be reached: ") + kValue + u" is " +
               TypeName(facts.installDirType);
    }
    return u"the bus could not be reached (start-bus status)";
}

}  // namespace Quillon::ZEL
