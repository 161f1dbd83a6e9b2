// The registry's operations through the machine's registry service, for processes that may not
// open the database (see registry/Service.h). Same signatures and errors as Registry.h.
#pragma once

#include <functional>

#include "registry/Registry.h"

namespace win32::registry::service {

// True when this process's calls go through the service: it is not the machine's owner (or a
// test asked for the service).
bool ThroughService();

Result<HKEY> OpenKey(HKEY parent, std::u16string_view subKey, DWORD options, REGSAM sam);
Result<Created> CreateKey(HKEY parent, std::u16string_view subKey, std::u16string_view className,
                          DWORD options, REGSAM sam, const void* securityDescriptor);
[[nodiscard]] DWORD CloseKey(HKEY key);
[[nodiscard]] DWORD CheckKey(HKEY key);
Result<ValueData> QueryValue(HKEY key, std::u16string_view name);
[[nodiscard]] DWORD SetValue(HKEY key, std::u16string_view name, DWORD type, const BYTE* data,
                             size_t size);
[[nodiscard]] DWORD DeleteValue(HKEY key, std::u16string_view name);
Result<std::u16string> EnumKey(HKEY key, DWORD index, FILETIME* lastWrite);
Result<ValueData> EnumValue(HKEY key, DWORD index);
Result<KeyInfo> QueryInfo(HKEY key);
[[nodiscard]] DWORD DeleteKey(HKEY key, std::u16string_view subKey, REGSAM sam);
[[nodiscard]] DWORD DeleteTree(HKEY key, std::u16string_view subKey, bool includeSelf);
Result<std::vector<BYTE>> GetKeySecurity(HKEY key, SECURITY_INFORMATION info);
[[nodiscard]] DWORD SetKeySecurity(HKEY key, SECURITY_INFORMATION info,
                                   const void* securityDescriptor);
[[nodiscard]] DWORD RunInOneTransaction(const std::function<DWORD()>& work);

}  // namespace win32::registry::service
