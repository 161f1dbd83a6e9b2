// The Pdh* exports: argument checks, one internal call, the guard.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/ExportGuard.h"
#include "pdh/Pdh.h"
#include "pdh/PerfNames.h"

namespace {

using namespace win32::pdh;

// The export guard's answer for an escaping exception, as a PDH status.
template <typename Fn>
PDH_STATUS GuardPdh(Fn&& body) noexcept {
    // Any exception escaping body becomes a status: out-of-memory maps to
    // PDH_MEMORY_ALLOCATION_FAILURE, every other escape to PDH_INVALID_ARGUMENT.
    return zel::GuardWith([&]() -> PDH_STATUS { return body(); },
                          [](zel::Escape escape, const char*) -> PDH_STATUS {
                              return escape == zel::Escape::OutOfMemory
                                         ? PDH_MEMORY_ALLOCATION_FAILURE
                                         : PDH_INVALID_ARGUMENT;
                          });
}

// A null string becomes an empty view, so optional path elements reach MakePath as empty rather
// than null.
std::u16string_view View(LPCWSTR text) {
    return text == nullptr ? std::u16string_view() : std::u16string_view(text);
}

bool IsEmpty(LPCWSTR text) {
    return text == nullptr || text[0] == 0;
}

// Formats an item as Windows does: percentages capped at 100 unless asked otherwise, whole
// numbers truncated.
PDH_STATUS Format(const Item& item, bool percent, DWORD format, PDH_FMT_COUNTERVALUE* out) {
    // The item's validity is copied even when the format is rejected below.
    out->CStatus = item.status;
    double value = item.value;
    // Only processor-time counters are capped. Example: 103.7 with PDH_FMT_LONG gives 100, and
    // with PDH_FMT_LONG | PDH_FMT_NOCAP100 it gives 103.
    if (percent && (format & PDH_FMT_NOCAP100) == 0) {
        value = std::min(value, 100.0);
    }
    // Exactly one of the three type bits must be set; none, or a combination such as PDH_FMT_LONG
    // | PDH_FMT_DOUBLE, falls to the default and is rejected.
    switch (format & (PDH_FMT_LONG | PDH_FMT_DOUBLE | PDH_FMT_LARGE)) {
        case PDH_FMT_LONG:
            // Truncation is toward zero: 2.9 gives 2 and -2.9 gives -2.
            out->longValue = static_cast<LONG>(std::trunc(value));
            return ERROR_SUCCESS;
        case PDH_FMT_DOUBLE:
            out->doubleValue = value;
            return ERROR_SUCCESS;
        case PDH_FMT_LARGE:
            out->largeValue = static_cast<LONGLONG>(std::trunc(value));
            return ERROR_SUCCESS;
        default:
            return PDH_INVALID_ARGUMENT;
    }
}

PDH_STATUS CopyText(const std::u16string& text, LPWSTR buffer, LPDWORD size,
                    PDH_STATUS shortBuffer) {
    // The count includes the terminating NUL, so "abc" needs 4 characters.
    const DWORD needed = static_cast<DWORD>(text.size() + 1);
    // A null buffer is a size query: the needed count is reported with the caller's short-buffer
    // status, and nothing is written.
    if (buffer == nullptr || *size < needed) {
        *size = needed;
        return shortBuffer;
    }
    std::memcpy(buffer, text.c_str(), needed * sizeof(char16_t));
    *size = needed;
    return ERROR_SUCCESS;
}

}  // namespace

PDHAPI PdhOpenQueryW(LPCWSTR szDataSource, DWORD_PTR, PDH_HQUERY* phQuery) {
    // Only live data is served, so any data source name is rejected; the user-data argument is
    // ignored.
    if (phQuery == nullptr || szDataSource != nullptr) {
        return PDH_INVALID_ARGUMENT;
    }
    return GuardPdh([&] { return OpenQuery(phQuery); });
}

PDHAPI PdhAddCounterW(PDH_HQUERY hQuery, LPCWSTR szFullCounterPath, DWORD_PTR,
                      PDH_HCOUNTER* phCounter) {
    if (szFullCounterPath == nullptr || phCounter == nullptr) {
        return PDH_INVALID_ARGUMENT;
    }
    return GuardPdh([&] { return AddCounter(hQuery, szFullCounterPath, phCounter); });
}

PDHAPI PdhRemoveCounter(PDH_HCOUNTER hCounter) {
    return GuardPdh([&] { return RemoveCounter(hCounter); });
}

PDHAPI PdhCollectQueryData(PDH_HQUERY hQuery) {
    return GuardPdh([&] { return CollectQueryData(hQuery); });
}

PDHAPI PdhCloseQuery(PDH_HQUERY hQuery) {
    return GuardPdh([&] { return CloseQuery(hQuery); });
}

PDHAPI PdhGetFormattedCounterValue(PDH_HCOUNTER hCounter, DWORD dwFormat, LPDWORD lpdwType,
                                   PPDH_FMT_COUNTERVALUE pValue) {
    if (pValue == nullptr) {
        return PDH_INVALID_ARGUMENT;
    }
    return GuardPdh([&]() -> PDH_STATUS {
        CounterRead read;
        const PDH_STATUS status = CounterItems(hCounter, &read);
        if (status != ERROR_SUCCESS) {
            return status;
        }
        // A wildcard counter holds many instances; those are read with
        // PdhGetFormattedCounterArrayW.
        if (read.wildcard) {
            return PDH_INVALID_ARGUMENT;
        }
        if (lpdwType != nullptr) {
            *lpdwType = 0;
        }
        // An instance that is not present still succeeds at the call level; the caller sees it
        // through CStatus, with a zeroed value.
        if (read.items.empty()) {
            // The instance is not running (any more).
            pValue->CStatus = static_cast<DWORD>(PDH_CSTATUS_INVALID_DATA);
            pValue->largeValue = 0;
            return ERROR_SUCCESS;
        }
        return Format(read.items.front(), read.percent, dwFormat, pValue);
    });
}

PDHAPI PdhGetFormattedCounterArrayW(PDH_HCOUNTER hCounter, DWORD dwFormat, LPDWORD lpdwBufferSize,
                                    LPDWORD lpdwItemCount,
                                    PPDH_FMT_COUNTERVALUE_ITEM_W ItemBuffer) {
    if (lpdwBufferSize == nullptr || lpdwItemCount == nullptr) {
        return PDH_INVALID_ARGUMENT;
    }
    return GuardPdh([&]() -> PDH_STATUS {
        CounterRead read;
        const PDH_STATUS status = CounterItems(hCounter, &read);
        if (status != ERROR_SUCCESS) {
            return status;
        }
        const std::vector<Item>& items = read.items;
        // The buffer holds all item structs first, then every name with its NUL packed after them.
        // Example: two items named "0" and "_Total" need 2 * sizeof(PDH_FMT_COUNTERVALUE_ITEM_W) +
        // (2 + 7) * 2 bytes.
        size_t needed = items.size() * sizeof(PDH_FMT_COUNTERVALUE_ITEM_W);
        for (const Item& item : items) {
            needed += (item.name.size() + 1) * sizeof(char16_t);
        }
        *lpdwItemCount = static_cast<DWORD>(items.size());
        if (ItemBuffer == nullptr || *lpdwBufferSize < needed) {
            *lpdwBufferSize = static_cast<DWORD>(needed);
            return PDH_MORE_DATA;
        }
        // Names start right after the last struct, and each szName points into the caller's own
        // buffer.
        auto* names = reinterpret_cast<char16_t*>(ItemBuffer + items.size());
        for (size_t i = 0; i < items.size(); ++i) {
            const PDH_STATUS formatted =
                Format(items[i], read.percent, dwFormat, &ItemBuffer[i].FmtValue);
            // A rejected format stops the copy; entries already written stay in the buffer.
            if (formatted != ERROR_SUCCESS) {
                return formatted;
            }
            std::memcpy(names, items[i].name.c_str(), (items[i].name.size() + 1) * 2);
            ItemBuffer[i].szName = names;
            names += items[i].name.size() + 1;
        }
        *lpdwBufferSize = static_cast<DWORD>(needed);
        return ERROR_SUCCESS;
    });
}

PDHAPI PdhValidatePathW(LPCWSTR szFullPathBuffer) {
    if (szFullPathBuffer == nullptr) {
        return PDH_INVALID_ARGUMENT;
    }
    // Passing null for the output makes ParsePath only check the path.
    return GuardPdh([&] { return ParsePath(szFullPathBuffer, nullptr); });
}

PDHAPI PdhMakeCounterPathW(PPDH_COUNTER_PATH_ELEMENTS_W pCounterPathElements,
                           LPWSTR szFullPathBuffer, LPDWORD pcchBufferSize, DWORD dwFlags) {
    // Flags must be zero, object and counter names are required, and a machine name is refused
    // because only the local machine is served.
    if (pCounterPathElements == nullptr || pcchBufferSize == nullptr || dwFlags != 0 ||
        IsEmpty(pCounterPathElements->szObjectName) ||
        IsEmpty(pCounterPathElements->szCounterName) ||
        !IsEmpty(pCounterPathElements->szMachineName)) {
        return PDH_INVALID_ARGUMENT;
    }
    return GuardPdh([&] {
        const auto& e = *pCounterPathElements;
        return CopyText(MakePath(e.szObjectName, View(e.szInstanceName), View(e.szParentInstance),
                                 e.dwInstanceIndex, e.szCounterName),
                        szFullPathBuffer, pcchBufferSize, PDH_MORE_DATA);
    });
}

PDHAPI PdhLookupPerfNameByIndexW(LPCWSTR szMachineName, DWORD dwNameIndex, LPWSTR szNameBuffer,
                                 LPDWORD pcchNameBufferSize) {
    if (pcchNameBufferSize == nullptr) {
        return PDH_INVALID_ARGUMENT;
    }
    if (!IsEmpty(szMachineName)) {
        // Any non-empty machine name is reported as an unknown machine; null and "" both mean the
        // local one.
        return PDH_CSTATUS_NO_MACHINE;
    }
    return GuardPdh([&]() -> PDH_STATUS {
        auto name = LocalName(dwNameIndex);
        // Indexes outside the layer's name table are rejected.
        if (!name) {
            return PDH_INVALID_ARGUMENT;
        }
        // A short buffer here yields PDH_INSUFFICIENT_BUFFER rather than PDH_MORE_DATA.
        return CopyText(*name, szNameBuffer, pcchNameBufferSize, PDH_INSUFFICIENT_BUFFER);
    });
}
