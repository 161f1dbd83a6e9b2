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
