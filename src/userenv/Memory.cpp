/*
 * Reads drive capacities and video memory for the report, turning bytes into megabytes by integer
 * division by kMegabyte. GetDriveInfo walks the drive roots from GetDriveList and keeps fixed
 * drives whose free space can be read. GetGraphicsMemory asks WMI for the video controllers in
 * four dependent steps, each returning early with its own sub-status on failure.
 */
#include "userenv/Memory.h"

#include <string>

#include <wbemidl.h>

#include "diagnostics/ETWLogging.h"
#include "foundation/com/ComPtr.h"
#include "foundation/com/UniqueBstr.h"

namespace ZelCommon::UserEnv {
namespace {

constexpr ULONGLONG kMegabyte = 1048576;

}  // namespace

DWORD GetDriveList(std::vector<std::u16string>& names) {
    WCHAR buffer[512] = {};
    // Passing 511 leaves the last WCHAR of the zeroed buffer as a terminator. On success the
    // buffer holds roots such as "C:\", each ended by a null, with an empty string closing the
    // list.
    const DWORD length = ::GetLogicalDriveStringsW(511, buffer);
    if (length == 0) {
        return ::GetLastError();
    }
    // Each step skips one root and its null; the first letter plus a colon turns "C:\" into u"C:".
    for (const WCHAR* root = buffer; *root != 0;
         root += std::char_traits<char16_t>::length(root) + 1) {
        names.push_back(std::u16string(1, root[0]) + u":");
    }
    return ERROR_SUCCESS;
}

DWORD Memory::GetDriveInfo(DWORD& subStatus) {
    std::vector<std::u16string> names;
    DWORD result = GetDriveList(names);
    if (result != ERROR_SUCCESS) {
        return result;
    }
    for (const std::u16string& name : names) {
        // Removable, network, optical and unknown drives are traced and skipped.
        if (::GetDriveTypeW(name.c_str()) != DRIVE_FIXED) {
            if (ETWLogging::IsLogLevelEnabled(ETWLogging::LevelNormal)) {
                ETWLogging::LogMessage(ETWLogging::LevelNormal, u"Memory",
                                       u"ZelCommon::UserEnv::Memory::GetDriveInfo", __LINE__,
                                       u"Removable disk skipped %s", name.c_str());
            }
            continue;
        }
        ULARGE_INTEGER total{}, free{};
        // Sizes are rounded down to megabytes, so a drive of 2147483648 bytes records totalMB
        // 2048.
        if (::GetDiskFreeSpaceExW(name.c_str(), nullptr, &total, &free)) {
            drives.push_back({.name = name,
                              .totalMB = total.QuadPart / kMegabyte,
                              .freeMB = free.QuadPart / kMegabyte});
            continue;
        }
        const DWORD error = ::GetLastError();
        // A not-ready drive is skipped silently; any other error stops the walk with sub-status
        // 2303 and keeps the records already appended.
        if (error == ERROR_NOT_READY) {
            continue;
        }
        subStatus = 2303;
        result = error;
        break;
    }
    return result;
}

HRESULT GetGraphicsMemory(UINT32& megabytes, DWORD& subStatus) {
    using Ambertide::com::ComPtr;
    ComPtr<IWbemLocator> locator;
    HRESULT hr = ::CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_IWbemLocator, locator.ReleaseAndGetVoidAddressOf());
    if (FAILED(hr)) {
        subStatus = 2305;
        return hr;
    }
    ComPtr<IWbemServices> services;
    auto space = Ambertide::com::UniqueBstr::FromText(u"ROOT\\CIMV2");
    hr = locator->ConnectServer(space.Get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                services.ReleaseAndGetAddressOf());
    if (FAILED(hr)) {
        subStatus = 2306;
        return hr;
    }
    // Sets call-level authentication and impersonation on the services proxy before it is queried.
    hr = ::CoSetProxyBlanket(services.Get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                             RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                             EOAC_NONE);
    if (FAILED(hr)) {
        subStatus = 2307;
        return hr;
    }
    ComPtr<IEnumWbemClassObject> objects;
    auto language = Ambertide::com::UniqueBstr::FromText(u"WQL");
    auto query = Ambertide::com::UniqueBstr::FromText(u"Select * from Win32_VideoController");
    hr = services->ExecQuery(language.Get(), query.Get(),
                             WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                             objects.ReleaseAndGetAddressOf());
    if (FAILED(hr)) {
        subStatus = 2308;
        return hr;
    }
    for (;;) {
        ComPtr<IWbemClassObject> object;
        ULONG returned = 0;
        // Next's return is not checked, and returned == 0 ends the loop whether the enumeration
        // finished or the call failed.
        objects->Next(WBEM_INFINITE, 1, object.ReleaseAndGetAddressOf(), &returned);
        if (returned == 0) {
            break;
        }
        VARIANT value;
        ::VariantInit(&value);
        // An adapter without a number for its memory contributes nothing.
        if (SUCCEEDED(object->Get(u"AdapterRAM", 0, &value, nullptr, nullptr)) &&
            (value.vt == VT_I4 || value.vt == VT_UI4)) {
            // Each adapter with a 32-bit AdapterRAM overwrites megabytes, so the last one wins;
            // 2147483648 bytes gives 2048.
            megabytes = static_cast<UINT32>(static_cast<uint32_t>(value.lVal) / kMegabyte);
        }
        ::VariantClear(&value);
    }
    return S_OK;
}

}  // namespace ZelCommon::UserEnv
