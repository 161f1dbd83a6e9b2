// National language support: the user's UI language.
#pragma once

#include "minwindef.h"

#define LANG_NEUTRAL 0x00
#define LANG_ENGLISH 0x09
#define LANG_GERMAN 0x07
#define PRIMARYLANGID(l) (static_cast<WORD>(l) & 0x3FF)
#define SUBLANG_DEFAULT 0x01
#define SUBLANG_ENGLISH_US 0x01
#define MAKELANGID(p, s) (static_cast<WORD>((static_cast<WORD>(s) << 10) | static_cast<WORD>(p)))

// The UI language from the machine's settings ("machine/language.ini", [Language] UILanguage=
// in hexadecimal, e.g. 0407 for German); English (United States), 0x0409, by default.
WINBASEAPI LANGID WINAPI GetUserDefaultUILanguage(void);

// Character types (GetStringTypeW with CT_CTYPE1).
#define CT_CTYPE1 0x00000001u
#define CT_CTYPE2 0x00000002u
#define CT_CTYPE3 0x00000004u
#define C1_UPPER 0x0001
#define C1_LOWER 0x0002
#define C1_DIGIT 0x0004
#define C1_SPACE 0x0008
#define C1_PUNCT 0x0010
#define C1_CNTRL 0x0020
#define C1_BLANK 0x0040
#define C1_XDIGIT 0x0080
#define C1_ALPHA 0x0100
#define C1_DEFINED 0x0200

// The CT_CTYPE1 type bits of each UTF-16 unit of the text (cchSrc units, or up to the NUL when
// -1) into lpCharType, by Unicode classes whatever the process locale: "é" is C1_ALPHA |
// C1_LOWER, "—" C1_PUNCT. A surrogate unit has no class but C1_DEFINED.
// Differences from Windows: CT_CTYPE2 and CT_CTYPE3 fail with ERROR_NOT_SUPPORTED; the classes
// are the C library's C.UTF-8 ones (ASCII classes where that locale is missing).
WINBASEAPI BOOL WINAPI GetStringTypeW(DWORD dwInfoType, LPCWSTR lpSrcStr, int cchSrc,
                                      LPWORD lpCharType);

// Locales. An LCID is a language id (low 16 bits) and a sort id (bits 16 to 19).
#define SORT_DEFAULT 0x0
#define MAKELCID(lang, sort)                                                  \
    (static_cast<DWORD>((static_cast<DWORD>(static_cast<WORD>(sort)) << 16) | \
                        static_cast<WORD>(lang)))
#define LANGIDFROMLCID(lcid) (static_cast<WORD>(lcid))

// The machine's locale: its UI language (see GetUserDefaultUILanguage) with the default sort.
WINBASEAPI LCID WINAPI GetSystemDefaultLCID(void);
// The calling thread's locale; a thread that never set one has the machine's.
WINBASEAPI LCID WINAPI GetThreadLocale(void);
// Sets the calling thread's locale. Differences from Windows: any LCID with a language id other
// than 0 and sort bits only in bits 16 to 19 is taken (ERROR_INVALID_PARAMETER otherwise); the
// locale changes nothing else the layer does.
WINBASEAPI BOOL WINAPI SetThreadLocale(LCID Locale);
