// Windows Runtime strings (HSTRING): immutable UTF-16 texts handed across the Runtime's calls.
// A null HSTRING is the empty string. A string reference lives in a header the caller provides
// and points at the caller's text; a created string owns a copy.
#pragma once

#include "minwindef.h"
#include "winerror.h"

typedef struct HSTRING__* HSTRING;

typedef struct HSTRING_HEADER {
    union {
        PVOID Reserved1;
        char Reserved2[24];
    } Reserved;
} HSTRING_HEADER;

// E_INVALIDARG when the text is not null-terminated at `length` or pointers are missing.
WINBASEAPI HRESULT WINAPI WindowsCreateStringReference(PCWSTR sourceString, UINT32 length,
                                                       HSTRING_HEADER* hstringHeader,
                                                       HSTRING* string);
WINBASEAPI HRESULT WINAPI WindowsCreateString(PCWSTR sourceString, UINT32 length, HSTRING* string);
// A reference is left alone; a created string is freed. Null is accepted.
WINBASEAPI HRESULT WINAPI WindowsDeleteString(HSTRING string);
// The text (never null: the empty string for null) and its length.
WINBASEAPI PCWSTR WINAPI WindowsGetStringRawBuffer(HSTRING string, UINT32* length);
