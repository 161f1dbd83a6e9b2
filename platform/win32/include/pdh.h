// Performance counters (PDH) over /proc: the processors' and the processes' processor time and
// the processes' working set, the objects and counters the system measures.
//
// Objects and counters (names in the machine's UI language; see winnls.h):
//   \Processor(*)\% Processor Time   instances "0" … "n-1", then "_Total": 100 × (1 − idle
//                                      share) between the query's last two samples
//   \Process(*)\% Processor Time     one instance per process, named by its program file's base
//                                      name (the kernel's name when that is unreadable; equal
//                                      names repeat), then "_Total": processor time over wall
//                                      time × 100, not divided by the number of processors
//   \Process(*)\Working Set          resident bytes
// A rate counter needs two samples: with fewer its items carry PDH_CSTATUS_INVALID_DATA.
// PdhCollectQueryData takes one whole sample; formatted values come from the query's last
// sample(s), so a size query and the read after it agree.
//
// Differences from Windows: only the local machine and no log files (a data source, a machine
// name fails with PDH_INVALID_ARGUMENT / PDH_CSTATUS_NO_MACHINE); instance names of a path are
// not checked against the running instances; PdhMakeCounterPathW takes no flags; formatting
// caps percentages at 100 unless PDH_FMT_NOCAP100, as Windows does.
#pragma once

#include "minwindef.h"
#include "pdhmsg.h"

typedef LONG PDH_STATUS;
typedef struct PdhQueryObject* PDH_HQUERY;
typedef struct PdhCounterObject* PDH_HCOUNTER;

#define PDH_FMT_RAW 0x00000010u
#define PDH_FMT_ANSI 0x00000020u
#define PDH_FMT_UNICODE 0x00000040u
#define PDH_FMT_LONG 0x00000100u
#define PDH_FMT_DOUBLE 0x00000200u
#define PDH_FMT_LARGE 0x00000400u
#define PDH_FMT_NOSCALE 0x00001000u
#define PDH_FMT_1000 0x00002000u
#define PDH_FMT_NODATA 0x00004000u
#define PDH_FMT_NOCAP100 0x00008000u

typedef struct _PDH_FMT_COUNTERVALUE {
    DWORD CStatus;
    union {
        LONG longValue;
        double doubleValue;
        LONGLONG largeValue;
        LPCSTR AnsiStringValue;
        LPCWSTR WideStringValue;
    };
} PDH_FMT_COUNTERVALUE, *PPDH_FMT_COUNTERVALUE;

typedef struct _PDH_FMT_COUNTERVALUE_ITEM_W {
    LPWSTR szName;
    PDH_FMT_COUNTERVALUE FmtValue;
} PDH_FMT_COUNTERVALUE_ITEM_W, *PPDH_FMT_COUNTERVALUE_ITEM_W;

typedef struct _PDH_COUNTER_PATH_ELEMENTS_W {
    LPWSTR szMachineName;
    LPWSTR szObjectName;
    LPWSTR szInstanceName;
    LPWSTR szParentInstance;
    DWORD dwInstanceIndex;
    LPWSTR szCounterName;
} PDH_COUNTER_PATH_ELEMENTS_W, *PPDH_COUNTER_PATH_ELEMENTS_W;

#define PDHAPI WINBASEAPI PDH_STATUS WINAPI

// szDataSource must be null.
PDHAPI PdhOpenQueryW(LPCWSTR szDataSource, DWORD_PTR dwUserData, PDH_HQUERY* phQuery);
PDHAPI PdhAddCounterW(PDH_HQUERY hQuery, LPCWSTR szFullCounterPath, DWORD_PTR dwUserData,
                      PDH_HCOUNTER* phCounter);
PDHAPI PdhRemoveCounter(PDH_HCOUNTER hCounter);
// PDH_NO_DATA for a query without counters.
PDHAPI PdhCollectQueryData(PDH_HQUERY hQuery);
// Closes the query and removes its counters.
PDHAPI PdhCloseQuery(PDH_HQUERY hQuery);
// A counter of one instance (not "*"); PDH_INVALID_ARGUMENT for a wildcard path.
PDHAPI PdhGetFormattedCounterValue(PDH_HCOUNTER hCounter, DWORD dwFormat, LPDWORD lpdwType,
                                   PPDH_FMT_COUNTERVALUE pValue);
// *lpdwBufferSize in bytes; the names follow the items in the same buffer. PDH_MORE_DATA with
// the size when the buffer is null or too small; PDH_NO_DATA before the first sample.
PDHAPI PdhGetFormattedCounterArrayW(PDH_HCOUNTER hCounter, DWORD dwFormat, LPDWORD lpdwBufferSize,
                                    LPDWORD lpdwItemCount, PPDH_FMT_COUNTERVALUE_ITEM_W ItemBuffer);
// 0 for a path whose object and counter exist in the machine's language;
// PDH_CSTATUS_BAD_COUNTERNAME for a malformed path, PDH_CSTATUS_NO_OBJECT,
// PDH_CSTATUS_NO_COUNTER, PDH_CSTATUS_NO_MACHINE for any machine name.
PDHAPI PdhValidatePathW(LPCWSTR szFullPathBuffer);
// "\Object(Parent/Instance#Index)\Counter" (parts left out when empty or 0); *pcchBufferSize in
// characters with the terminator. PDH_INVALID_ARGUMENT for an empty object or counter name,
// flags other than 0 or a machine name; PDH_MORE_DATA with the size for a short buffer.
PDHAPI PdhMakeCounterPathW(PPDH_COUNTER_PATH_ELEMENTS_W pCounterPathElements,
                           LPWSTR szFullPathBuffer, LPDWORD pcchBufferSize, DWORD dwFlags);
// The name of an object or counter index in the machine's language. szMachineName must be
// null; PDH_INVALID_ARGUMENT for an unknown index; PDH_INSUFFICIENT_BUFFER with the size for a
// short buffer.
PDHAPI PdhLookupPerfNameByIndexW(LPCWSTR szMachineName, DWORD dwNameIndex, LPWSTR szNameBuffer,
                                 LPDWORD pcchNameBufferSize);
