// Classic (MOF) event tracing: providers register a control GUID and a callback; trace
// sessions of the emulated machine enable them and collect their events.
//
// Differences from Windows: sessions live as files under the machine root and are started and
// stopped by the layer's own tools (no StartTrace/ControlTrace); only the calls a provider makes
// exist. Events are stored as sent: the header and the bytes of every MOF field. A session's
// event file holds at most 64 MiB; an event past it is lost (TraceEvent answers
// ERROR_NOT_ENOUGH_MEMORY, as when a session has no free buffers).
#pragma once

#include "minwindef.h"

typedef ULONG64 TRACEHANDLE;
typedef TRACEHANDLE* PTRACEHANDLE;

#define WNODE_FLAG_TRACED_GUID 0x00020000
#define WNODE_FLAG_USE_MOF_PTR 0x00100000
#define EVENT_TRACE_TYPE_INFO 0x00
#define INVALID_PROCESSTRACE_HANDLE (static_cast<TRACEHANDLE>(INVALID_HANDLE_VALUE))

typedef enum {
    WMI_GET_ALL_DATA = 0,
    WMI_GET_SINGLE_INSTANCE = 1,
    WMI_SET_SINGLE_INSTANCE = 2,
    WMI_SET_SINGLE_ITEM = 3,
    WMI_ENABLE_EVENTS = 4,
    WMI_DISABLE_EVENTS = 5,
    WMI_ENABLE_COLLECTION = 6,
    WMI_DISABLE_COLLECTION = 7,
    WMI_REGINFO = 8,
    WMI_EXECUTE_METHOD = 9
} WMIDPREQUESTCODE;

typedef ULONG(WINAPI* WMIDPREQUEST)(WMIDPREQUESTCODE RequestCode, PVOID RequestContext,
                                    ULONG* BufferSize, PVOID Buffer);

typedef struct _TRACE_GUID_REGISTRATION {
    LPCGUID Guid;
    HANDLE RegHandle;
} TRACE_GUID_REGISTRATION, *PTRACE_GUID_REGISTRATION;

// The buffer passed with an enable or disable request; HistoricalContext carries the session.
typedef struct _WNODE_HEADER {
    ULONG BufferSize;
    ULONG ProviderId;
    ULONG64 HistoricalContext;
    LARGE_INTEGER TimeStamp;
    GUID Guid;
    ULONG ClientContext;
    ULONG Flags;
} WNODE_HEADER, *PWNODE_HEADER;

typedef struct _EVENT_TRACE_HEADER {
    USHORT Size;
    union {
        USHORT FieldTypeFlags;
        struct {
            UCHAR HeaderType;
            UCHAR MarkerFlags;
        } Marker;
    };
    union {
        ULONG Version;
        struct {
            UCHAR Type;
            UCHAR Level;
            USHORT Version;
        } Class;
    };
    ULONG ThreadId;
    ULONG ProcessId;
    LARGE_INTEGER TimeStamp;
    union {
        GUID Guid;
        ULONGLONG GuidPtr;
    };
    union {
        struct {
            ULONG KernelTime;
            ULONG UserTime;
        } Times;
        ULONG64 ProcessorTime;
        struct {
            ULONG ClientContext;
            ULONG Flags;
        } Context;
    };
} EVENT_TRACE_HEADER, *PEVENT_TRACE_HEADER;

typedef struct _MOF_FIELD {
    ULONG64 DataPtr;
    ULONG Length;
    ULONG DataType;
} MOF_FIELD, *PMOF_FIELD;

static_assert(sizeof(EVENT_TRACE_HEADER) == 48 && sizeof(MOF_FIELD) == 16);
static_assert(sizeof(WNODE_HEADER) == 48);

WINBASEAPI ULONG WINAPI RegisterTraceGuidsW(WMIDPREQUEST RequestAddress, PVOID RequestContext,
                                            LPCGUID ControlGuid, ULONG GuidCount,
                                            PTRACE_GUID_REGISTRATION TraceGuidReg,
                                            LPCWSTR MofImagePath, LPCWSTR MofResourceName,
                                            PTRACEHANDLE RegistrationHandle);
WINBASEAPI ULONG WINAPI UnregisterTraceGuids(TRACEHANDLE RegistrationHandle);
WINBASEAPI TRACEHANDLE WINAPI GetTraceLoggerHandle(PVOID Buffer);
WINBASEAPI UCHAR WINAPI GetTraceEnableLevel(TRACEHANDLE SessionHandle);
WINBASEAPI ULONG WINAPI GetTraceEnableFlags(TRACEHANDLE SessionHandle);
WINBASEAPI ULONG WINAPI TraceEvent(TRACEHANDLE SessionHandle, PEVENT_TRACE_HEADER EventTrace);
