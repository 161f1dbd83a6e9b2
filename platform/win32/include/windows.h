// Umbrella header of the Windows layer: the base types and every API area that exists.
// Areas are picked up by presence, so adding an area header needs no edit here.
#pragma once

#include "minwindef.h"
#include "winerror.h"
#include "errhandlingapi.h"

#if __has_include("winnt.h")
#include "winnt.h"
#endif
#if __has_include("handleapi.h")
#include "handleapi.h"
#endif
#if __has_include("synchapi.h")
#include "synchapi.h"
#endif
#if __has_include("processthreadsapi.h")
#include "processthreadsapi.h"
#endif
#if __has_include("fileapi.h")
#include "fileapi.h"
#endif
#if __has_include("winbase.h")
#include "winbase.h"
#endif
#if __has_include("winreg.h")
#include "winreg.h"
#endif
#if __has_include("libloaderapi.h")
#include "libloaderapi.h"
#endif
#if __has_include("sysinfoapi.h")
#include "sysinfoapi.h"
#endif
#if __has_include("securitybaseapi.h")
#include "securitybaseapi.h"
#endif
#if __has_include("memoryapi.h")
#include "memoryapi.h"
#endif
#if __has_include("debugapi.h")
#include "debugapi.h"
#endif
#if __has_include("winver.h")
#include "winver.h"
#endif
#if __has_include("winuser.h")
#include "winuser.h"
#endif
#if __has_include("timezoneapi.h")
#include "timezoneapi.h"
#endif
#if __has_include("stringapiset.h")
#include "stringapiset.h"
#endif
#if __has_include("winbase_message.h")
#include "winbase_message.h"
#endif
#if __has_include("winnls.h")
#include "winnls.h"
#endif
#if __has_include("objbase.h")
#include "objbase.h"
#endif
#if __has_include("oleauto.h")
#include "oleauto.h"
#endif
#if __has_include("unknwn.h")
#include "unknwn.h"
#endif
#if __has_include("winsvc.h")
#include "winsvc.h"
#endif
#if __has_include("shellapi.h")
#include "shellapi.h"
#endif
#if __has_include("psapi.h")
#include "psapi.h"
#endif
#if __has_include("wincrypt.h")
#include "wincrypt.h"
#endif
#if __has_include("winsock.h")
#include "winsock.h"
#endif
#if __has_include("realtimeapiset.h")
#include "realtimeapiset.h"
#endif
#if __has_include("profileapi.h")
#include "profileapi.h"
#endif
