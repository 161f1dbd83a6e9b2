// Whether the device runs in retail demo mode (a shop's demonstration machine), in which no
// message may be shown. Windows answers through the Runtime class
// "Windows.System.Profile.RetailInfo"; on machines under automated testing two values under
// HKLM\SOFTWARE\Quillon\Wardhall override it: "AutomationModeCheck" (plain, 1 = override on) and
// "RetailModeInAutomation" (scrambled with the machine's automation key; 1 retail, 0 not).
#pragma once

#include <windows.h>

namespace EnvState {

// Flags of readWardhallValue.
inline constexpr DWORD kWardhallScrambled = 0x1;
inline constexpr DWORD kWardhall32BitView = 0x8;
inline constexpr DWORD kWardhall64BitView = 0x10;

// True in retail demo mode. Never fails: every error answers false.
bool checkForRetailDemoMode();

// True when the automation override applies, with `isRetail` set to its answer; false when the
// decision is left to Windows.
bool checkRetailModeInAutomation(bool& isRetail);

// Reads one value under the Wardhall key: the type (for a scrambled value the type recorded in
// it), the data into the caller's buffer and its length in `size` (texts as UTF-16). 0, 13 for a
// scrambled value of the wrong shape, 87 for a scrambled read with neither type nor size, 234
// (with the needed size) for a short buffer, 6001 when deciphering fails, else the registry's
// error.
LONG readWardhallValue(LPCWSTR valueName, DWORD* type, void* data, ULONG* size, DWORD flags);

}  // namespace EnvState
