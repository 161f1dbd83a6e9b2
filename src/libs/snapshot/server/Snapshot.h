// The snapshot text: the application in front and every application with a visible window,
// each name escaped so the text is always valid JSON.
#pragma once

#include <string>

#include <windows.h>
#include <oaidl.h>

#include "helpers/CWinUserProcessWalker.h"

namespace Glimpsor {

// {"active_process":"<active>", "running_processes":"<name>, <name>…"}: the names in the map's
// order (ascending UTF-16 units), each escaped.
std::u16string FormatSnapshot(const std::u16string& active,
                              const ZelCommon::CWinUserProcessWalker::WindowCounts& counts);

// One walk into *result: VT_EMPTY first, the text as VT_BSTR when the walk succeeded. S_OK
// (also for a failed walk), E_POINTER for a null result, E_OUTOFMEMORY.
HRESULT CreateSnapshotWith(ZelCommon::CWinUserProcessWalker& walker, VARIANT* result);

}  // namespace Glimpsor
