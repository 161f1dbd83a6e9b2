/*
 * Turns one walk of the caller's desktop into the snapshot text and puts it into a VARIANT. The
 * walker supplies the front application and a name-to-count map. FormatSnapshot joins the escaped
 * names, and CreateSnapshotWith wraps the text in a BSTR. A walk that fails leaves the result
 * empty, yet the call still succeeds.
 */
#include "libs/snapshot/server/Snapshot.h"

#include <oleauto.h>

#include "userenv/UserEnvText.h"
#include "zelguard.h"

namespace Glimpsor {

using Messaging::UserEnv::EscapeText;

std::u16string FormatSnapshot(const std::u16string& active,
                              const ZelCommon::CWinUserProcessWalker::WindowCounts& counts) {
    std::u16string list;
    bool first = true;
    // Names are joined with ", " and their counts are left out. For example, {"a.exe": 2, "b.exe":
    // 1} becomes "a.exe, b.exe".
    for (const auto& [name, count] : counts) {
        if (!first) {
            list += u", ";
        }
        first = false;
        list += EscapeText(name);
    }
    return u"{\"active_process\":\"" + EscapeText(active) + u"\", \"running_processes\":\"" + list +
           u"\"}";
}

HRESULT CreateSnapshotWith(ZelCommon::CWinUserProcessWalker& walker, VARIANT* result) {
    if (result == nullptr) {
        return E_POINTER;
    }
    VariantInit(result);
    return zel::ComGuard([&]() -> HRESULT {
        std::u16string active;
        ZelCommon::CWinUserProcessWalker::WindowCounts counts;
        DWORD subStatus = 0;
        // A failed walk still answers S_OK, with the result left as VT_EMPTY.
        if (walker.GetActiveUIProcesses(active, counts, subStatus) != ERROR_SUCCESS) {
            return S_OK;
        }
        const std::u16string text = FormatSnapshot(active, counts);
        const BSTR value = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        if (value == nullptr) {
            return E_OUTOFMEMORY;
        }
        // The VARIANT owns the BSTR from here on, and the caller's VariantClear frees it.
        VariantClear(result);
        result->vt = VT_BSTR;
        result->bstrVal = value;
        return S_OK;
    });
}

}  // namespace Glimpsor
