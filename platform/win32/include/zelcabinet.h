// Layer extension (not Windows functions): reading one member of a cabinet (".cab") file.
#pragma once

#include "minwindef.h"

// Extracts the first member named `memberName` (compared without regard to case) into a new
// folder that only this user may enter, made under the machine's temporary folder, and gives
// the extracted file's path. ZelRemoveExtractedFileW removes the file and its folder.
// Returns ERROR_SUCCESS; ERROR_INVALID_PARAMETER for an empty member name, "." or "..";
// ERROR_FILE_NOT_FOUND when the cabinet has no such member or is missing; ERROR_BAD_FORMAT
// when it is not a readable cabinet; ERROR_INSUFFICIENT_BUFFER when the path does not fit
// (nothing is left behind on any failure).
WINBASEAPI DWORD WINAPI ZelExtractCabinetMemberW(LPCWSTR cabinetPath, LPCWSTR memberName,
                                                 LPWSTR extractedPath, DWORD cchExtractedPath);

// Removes a file that ZelExtractCabinetMemberW extracted, and its folder.
WINBASEAPI BOOL WINAPI ZelRemoveExtractedFileW(LPCWSTR extractedPath);
