// System message texts for error numbers (FormatMessageW with FORMAT_MESSAGE_FROM_SYSTEM).
#pragma once

#include <cstdarg>

#include "minwindef.h"

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FF

// Differences from Windows: only FORMAT_MESSAGE_FROM_SYSTEM (with or without
// FORMAT_MESSAGE_IGNORE_INSERTS) into a caller's buffer is supported; other sources and
// FORMAT_MESSAGE_ALLOCATE_BUFFER fail with ERROR_NOT_SUPPORTED. Texts exist for the error
// numbers the system uses; others fail with ERROR_MR_MID_NOT_FOUND (317) as on Windows.
WINBASEAPI DWORD WINAPI FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId,
                                       DWORD dwLanguageId, LPWSTR lpBuffer, DWORD nSize,
                                       va_list* Arguments);
