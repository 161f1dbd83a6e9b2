// The system's trace provider, as the machine's tools know it. Not part of the Windows API: the
// provider is the one the system's logger registers with its built-in settings, and a trace
// session for it (tracelog start zel) receives the log lines of every process of the machine.
// Its events are of the class {CD1DAAD0-54CC-11E0-B8AF-0800200C9A66}; that GUID names what the
// events are, not a provider, and a session for it receives nothing.
#pragma once

#include "guiddef.h"

// The name tracelog takes in place of the provider's GUID.
#define ZEL_TRACE_PROVIDER_NAME "zel"

// {E16CA450-55CC-11E0-B8AF-0800200C9A66}
DEFINE_GUID(ZEL_TRACE_PROVIDER, 0xE16CA450, 0x55CC, 0x11E0, 0xB8, 0xAF, 0x08, 0x00, 0x20, 0x0C,
            0x9A, 0x66);

#include "minwindef.h"

// The trace's share of other users' requests (not part of the Windows API). A process that
// serves other users' requests names, on the thread that serves one, the user it serves; the
// lines that thread traces meanwhile are charged to that user's share of the machine's trace
// (a bucket per user and one for all other users together), so no user's flood of requests
// pushes the process's own records out of the always-on ring.
#define ZEL_TRACE_SERVING_NONE 0xFFFFFFFFu

// Names the user whose request the calling thread serves from now on (ZEL_TRACE_SERVING_NONE:
// none; root and the process's own user count as none); answers the one named before, which the
// caller names again when it is done.
WINBASEAPI DWORD WINAPI ZelSetTraceServingUser(DWORD uid);

// Whether the calling thread may trace one more line: TRUE at once when it serves no other user;
// otherwise the line is charged to that user, and FALSE when it is past the user's share or all
// other users'. Sets *notWritten (and *user) when a report is due first: that many lines of the
// user were not written. The caller traces that count in a line of its own, which is not charged.
WINBASEAPI BOOL WINAPI ZelAdmitTraceLine(DWORD* user, ULONG64* notWritten);
