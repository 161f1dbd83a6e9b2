// The server's one description of its type library: what registration writes and what the
// object's IDispatch answers are read from here.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include "libs/snapshot/include/Glimpsor.h"

namespace Glimpsor {

struct MethodDescription {
    const char16_t* name;
    DISPID id;
    const char16_t* help;
    const char16_t* parameter;  // the one [out, retval] VARIANT* parameter
};

struct TypeLibraryDescription {
    GUID libid;
    const char16_t* version;  // major.minor
    LCID lcid;
    const char16_t* help;
    CLSID clsid;
    const char16_t* coclassHelp;
    IID iid;
    const char16_t* interfaceName;
    const char16_t* interfaceHelp;
    MethodDescription method;
};

inline constexpr TypeLibraryDescription kTypeLibrary{
    .libid = LIBID_GlimpsorLib,
    .version = u"1.0",
    .lcid = 1033,
    .help = u"Glimpsor 1.0 Type Library",
    .clsid = CLSID_CActiveUIProcesses,
    .coclassHelp = u"CActiveUIProcesses Class",
    .iid = IID_ICActiveUIProcesses,
    .interfaceName = u"ICActiveUIProcesses",
    .interfaceHelp = u"ICActiveUIProcesses Interface",
    .method = {.name = u"CreateSnapshot",
               .id = 1,
               .help = u"Captures a snapshot of all UI based applications",
               .parameter = u"lpbstrJsonUIProcesses"},
};

// {273B7100-B4B4-4197-AD89-A0BADC7D9AE7}: the registrar's "APPID" replacement.
inline constexpr GUID kAppId = {
    0x273B7100, 0xB4B4, 0x4197, {0xAD, 0x89, 0xA0, 0xBA, 0xDC, 0x7D, 0x9A, 0xE7}};

inline constexpr char16_t kProgId[] = u"QnGlimpsor.ActiveUIProcesses.1";
inline constexpr char16_t kVersionIndependentProgId[] = u"QnGlimpsor.ActiveUIProcesses";

}  // namespace Glimpsor
