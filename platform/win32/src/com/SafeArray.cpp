// SAFEARRAY. The descriptor is preceded by 16 bytes whose last four hold the element VARTYPE
// (FADF_HAVEVARTYPE), as Windows places it; the elements live in one separate block.
#include "oleauto.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

namespace {

// The prefix is allocated together with the descriptor. StoredVartype reads its last four bytes,
// and freeing PrefixOf(psa) frees both.
constexpr size_t kPrefixBytes = 16;
// Upper limit of cLocks; a lock beyond it returns E_UNEXPECTED.
constexpr USHORT kMaxLocks = 0xFFFF;

struct ElementKind {
    ULONG size;
    USHORT features;
};

// Element size and feature flags for each supported VARTYPE. For any type not listed,
// SafeArrayCreate returns null.
std::optional<ElementKind> KindOf(VARTYPE vt) {
    switch (vt) {
        case VT_I1:
        case VT_UI1:
            return ElementKind{1, 0};
        case VT_I2:
        case VT_UI2:
        case VT_BOOL:
            return ElementKind{2, 0};
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_R4:
        case VT_ERROR:
            return ElementKind{4, 0};
        case VT_I8:
        case VT_UI8:
        case VT_R8:
        case VT_CY:
        case VT_DATE:
            return ElementKind{8, 0};
        case VT_DECIMAL:
            return ElementKind{sizeof(DECIMAL), 0};
        case VT_BSTR:
            return ElementKind{sizeof(BSTR), FADF_BSTR};
        case VT_UNKNOWN:
            return ElementKind{sizeof(IUnknown*), FADF_UNKNOWN};
        case VT_DISPATCH:
            return ElementKind{sizeof(IDispatch*), FADF_DISPATCH};
        case VT_VARIANT:
            return ElementKind{sizeof(VARIANT), FADF_VARIANT};
        default:
            return std::nullopt;
    }
}

char* PrefixOf(SAFEARRAY* psa) {
    return reinterpret_cast<char*>(psa) - kPrefixBytes;
}

VARTYPE StoredVartype(SAFEARRAY* psa) {
    DWORD vt = 0;
    // Copied with memcpy so the read assumes no alignment; the stored DWORD is cut back to a
    // VARTYPE.
    std::memcpy(&vt, reinterpret_cast<char*>(psa) - sizeof(DWORD), sizeof(vt));
    return static_cast<VARTYPE>(vt);
}

// Dimension n (1 = first, as SafeArrayCreate was given them); rgsabound holds them reversed.
SAFEARRAYBOUND& Dimension(SAFEARRAY* psa, UINT n) {
    // With cDims 3, dimension 1 is rgsabound[2] and dimension 3 is rgsabound[0].
    return psa->rgsabound[psa->cDims - n];
}

size_t ElementCount(SAFEARRAY* psa) {
    // The product of all cElements, so a single empty dimension makes the count 0.
    size_t count = 1;
    for (UINT d = 0; d < psa->cDims; ++d) {
        count *= psa->rgsabound[d].cElements;
    }
    return count;
}

// Byte offset of the element the indexes name (rgIndices[0] for the first dimension, whose
// index varies fastest), or nothing when an index is out of its dimension's bounds.
std::optional<size_t> ElementOffset(SAFEARRAY* psa, const LONG* rgIndices) {
    size_t cell = 0;
    size_t stride = 1;
    for (UINT d = 1; d <= psa->cDims; ++d) {
        const SAFEARRAYBOUND& bound = Dimension(psa, d);
        // Computed in 64 bits, so a LONG index minus a LONG lower bound cannot overflow. Example:
        // dimensions {3 elements from 0} and {4 from 1} with indexes {2, 3} give cell 2 + 2 * 3 =
        // 8, then 8 * cbElements bytes.
        const int64_t relative = static_cast<int64_t>(rgIndices[d - 1]) - bound.lLbound;
        if (relative < 0 || relative >= static_cast<int64_t>(bound.cElements)) {
            return std::nullopt;
        }
        cell += static_cast<size_t>(relative) * stride;
        stride *= bound.cElements;
    }
    return cell * psa->cbElements;
}

void ReleaseElements(SAFEARRAY* psa) {
    // pvData is null for an array with no elements, so there is nothing to release.
    if (psa->pvData == nullptr) {
        return;
    }
    const size_t count = ElementCount(psa);
    // fFeatures chooses what each slot owns. Zeroed BSTR slots free nothing, null interfaces are
    // skipped, and plain number types need no release.
    if ((psa->fFeatures & FADF_BSTR) != 0) {
        auto* items = static_cast<BSTR*>(psa->pvData);
        for (size_t i = 0; i < count; ++i) {
            SysFreeString(items[i]);
        }
    } else if ((psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) != 0) {
        auto* items = static_cast<IUnknown**>(psa->pvData);
        for (size_t i = 0; i < count; ++i) {
            if (items[i] != nullptr) {
                items[i]->Release();
            }
        }
    } else if ((psa->fFeatures & FADF_VARIANT) != 0) {
        auto* items = static_cast<VARIANT*>(psa->pvData);
        for (size_t i = 0; i < count; ++i) {
            VariantClear(&items[i]);
        }
    }
}

// Copies one element from src into dest (both element slots of an array of psa's type); dest
// holds nothing the copy must free.
HRESULT CopyElement(SAFEARRAY* psa, const void* src, void* dest) {
    if ((psa->fFeatures & FADF_BSTR) != 0) {
        BSTR text = *static_cast<const BSTR*>(src);
        BSTR copy = nullptr;
        if (text != nullptr) {
            // Copied by byte length, so odd byte lengths and embedded NULs survive the copy.
            copy = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(text), SysStringByteLen(text));
            if (copy == nullptr) {
                return E_OUTOFMEMORY;
            }
        }
        *static_cast<BSTR*>(dest) = copy;
    } else if ((psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) != 0) {
        IUnknown* object = *static_cast<IUnknown* const*>(src);
        if (object != nullptr) {
            object->AddRef();
        }
        *static_cast<IUnknown**>(dest) = object;
    } else if ((psa->fFeatures & FADF_VARIANT) != 0) {
        // VariantInit turns dest into an empty VARIANT, so VariantCopy's clearing of the
        // destination has nothing to free.
        VariantInit(static_cast<VARIANT*>(dest));
        return VariantCopy(static_cast<VARIANT*>(dest), static_cast<const VARIANT*>(src));
    } else {
        std::memcpy(dest, src, psa->cbElements);
    }
    return S_OK;
}

// Counts psa's locks up or down by one, atomically; E_UNEXPECTED past either end.
HRESULT ChangeLocks(SAFEARRAY* psa, int delta) {
    if (psa == nullptr) {
        return E_INVALIDARG;
    }
    // The lock count is changed atomically so concurrent lock and unlock calls count correctly. A
    // failed compare_exchange reloads current and checks the limits again; an unlock at 0 returns
    // E_UNEXPECTED and leaves the count as it was.
    std::atomic_ref<ULONG> locks(psa->cLocks);
    ULONG current = locks.load();
    do {
        if ((delta > 0 && current >= kMaxLocks) || (delta < 0 && current == 0)) {
            return E_UNEXPECTED;
        }
    } while (!locks.compare_exchange_weak(current, delta > 0 ? current + 1 : current - 1));
    return S_OK;
}

// Answers one bound of dimension nDim (from 1) of psa, as pick computes it from the dimension.
template <typename Pick>
HRESULT ReadBound(SAFEARRAY* psa, UINT nDim, LONG* out, Pick pick) {
    // pick answers in 64 bits, so the upper bound is computed before it is narrowed to a LONG.
    if (psa == nullptr || out == nullptr) {
        return E_INVALIDARG;
    }
    if (nDim < 1 || nDim > psa->cDims) {
        return DISP_E_BADINDEX;
    }
    *out = static_cast<LONG>(pick(Dimension(psa, nDim)));
    return S_OK;
}

// Locks psa for one element access and unlocks it when the access ends.
class ElementAccess {
public:
    // hr_ holds SafeArrayLock's result. The destructor unlocks only when that lock succeeded, so a
    // refused lock never takes away a lock held by someone else.
    explicit ElementAccess(SAFEARRAY* psa) : psa_(psa), hr_(SafeArrayLock(psa)) {}
    ~ElementAccess() {
        if (SUCCEEDED(hr_)) {
            SafeArrayUnlock(psa_);
        }
    }
    HRESULT result() const { return hr_; }

private:
    SAFEARRAY* psa_;
    HRESULT hr_;
};

}  // namespace

WINOLEAUTAPI_(SAFEARRAY*) SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound) {
    const std::optional<ElementKind> kind = KindOf(vt);
    // cDims must fit the descriptor's USHORT field.
    if (!kind || cDims == 0 || cDims > std::numeric_limits<USHORT>::max() || rgsabound == nullptr) {
        return nullptr;
    }
    size_t count = 1;
    for (UINT d = 0; d < cDims; ++d) {
        const SAFEARRAYBOUND& bound = rgsabound[d];
        // The upper bound (lLbound + cElements - 1) must be a LONG too.
        if (static_cast<int64_t>(bound.lLbound) + bound.cElements - 1 >
            std::numeric_limits<LONG>::max()) {
            return nullptr;
        }
        // Checked before multiplying, so the element count cannot wrap around.
        if (bound.cElements != 0 && count > std::numeric_limits<size_t>::max() / bound.cElements) {
            return nullptr;
        }
        count *= bound.cElements;
    }
    // The total byte size, count times the element size, must fit in size_t as well.
    if (count > std::numeric_limits<size_t>::max() / kind->size) {
        return nullptr;
    }
    // SAFEARRAY already contains one bound, so cDims 3 adds room for two more.
    const size_t descriptorBytes = sizeof(SAFEARRAY) + (cDims - 1) * sizeof(SAFEARRAYBOUND);
    auto* prefix = static_cast<char*>(std::calloc(1, kPrefixBytes + descriptorBytes));
    if (prefix == nullptr) {
        return nullptr;
    }
    auto* psa = reinterpret_cast<SAFEARRAY*>(prefix + kPrefixBytes);
    const DWORD storedVt = vt;
    // Written as a DWORD into the last four prefix bytes, the place StoredVartype reads from.
    std::memcpy(prefix + kPrefixBytes - sizeof(DWORD), &storedVt, sizeof(storedVt));
    psa->cDims = static_cast<USHORT>(cDims);
    psa->fFeatures = static_cast<USHORT>(FADF_HAVEVARTYPE | kind->features);
    psa->cbElements = kind->size;
    // Stored in reverse order, so the caller's rgsabound[0] becomes the last entry.
    for (UINT d = 1; d <= cDims; ++d) {
        Dimension(psa, d) = rgsabound[d - 1];
    }
    // With zero elements pvData stays null from the zeroed descriptor. Otherwise calloc starts
    // BSTR and interface slots as null and other slots as zero bytes.
    if (count > 0) {
        psa->pvData = std::calloc(count, kind->size);
        if (psa->pvData == nullptr) {
            // prefix is the single block holding both the prefix and the descriptor.
            std::free(prefix);
            return nullptr;
        }
    }
    return psa;
}

WINOLEAUTAPI_(SAFEARRAY*) SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
    // SAFEARRAYBOUND lists cElements before lLbound.
    SAFEARRAYBOUND bound{cElements, lLbound};
    return SafeArrayCreate(vt, 1, &bound);
}

WINOLEAUTAPI SafeArrayDestroy(SAFEARRAY* psa) {
    if (psa == nullptr) {
        return S_OK;
    }
    // A locked array is refused and nothing is freed.
    if (std::atomic_ref<ULONG>(psa->cLocks).load() > 0) {
        return DISP_E_ARRAYISLOCKED;
    }
    // Element contents are released first, then the element block, then the descriptor block.
    ReleaseElements(psa);
    std::free(psa->pvData);
    std::free(PrefixOf(psa));
    return S_OK;
}

WINOLEAUTAPI_(UINT) SafeArrayGetDim(SAFEARRAY* psa) {
    return psa == nullptr ? 0 : psa->cDims;
}

WINOLEAUTAPI_(UINT) SafeArrayGetElemsize(SAFEARRAY* psa) {
    return psa == nullptr ? 0 : psa->cbElements;
}

WINOLEAUTAPI SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
    // Arrays from SafeArrayCreate here always carry FADF_HAVEVARTYPE; one without the flag is
    // refused.
    if (psa == nullptr || pvt == nullptr || (psa->fFeatures & FADF_HAVEVARTYPE) == 0) {
        return E_INVALIDARG;
    }
    *pvt = StoredVartype(psa);
    return S_OK;
}

WINOLEAUTAPI SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
    return ReadBound(psa, nDim, plLbound, [](const SAFEARRAYBOUND& bound) {
        return static_cast<int64_t>(bound.lLbound);
    });
}

WINOLEAUTAPI SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
    // An empty dimension answers lLbound - 1, computed without overflow.
    return ReadBound(psa, nDim, plUbound, [](const SAFEARRAYBOUND& bound) {
        // lLbound 5 with cElements 0 gives 4.
        return static_cast<int64_t>(bound.lLbound) + bound.cElements - 1;
    });
}

WINOLEAUTAPI SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
    if (psa == nullptr || rgIndices == nullptr || pv == nullptr) {
        return E_INVALIDARG;
    }
    // Indexes are checked before locking, so DISP_E_BADINDEX leaves cLocks untouched.
    const std::optional<size_t> offset = ElementOffset(psa, rgIndices);
    if (!offset) {
        return DISP_E_BADINDEX;
    }
    // The array stays locked during the copy, and the destructor unlocks it on every return path.
    ElementAccess access(psa);
    if (FAILED(access.result())) {
        return access.result();
    }
    // pv receives its own copy, which the caller owns: a duplicated BSTR, an added interface
    // reference or a copied VARIANT.
    return CopyElement(psa, static_cast<char*>(psa->pvData) + *offset, pv);
}

WINOLEAUTAPI SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
    if (psa == nullptr || rgIndices == nullptr) {
        return E_INVALIDARG;
    }
    // A null BSTR or interface is a value; every other element type needs a source.
    const bool pointerElement = (psa->fFeatures & (FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH)) != 0;
    if (pv == nullptr && !pointerElement) {
        return E_INVALIDARG;
    }
    const std::optional<size_t> offset = ElementOffset(psa, rgIndices);
    if (!offset) {
        return DISP_E_BADINDEX;
    }
    ElementAccess access(psa);
    if (FAILED(access.result())) {
        return access.result();
    }
    void* slot = static_cast<char*>(psa->pvData) + *offset;
    if ((psa->fFeatures & FADF_VARIANT) != 0) {
        // A VARIANT is copied straight into the slot; VariantCopy clears the slot's old content
        // itself.
        return VariantCopy(static_cast<VARIANT*>(slot), static_cast<const VARIANT*>(pv));
    }
    // Copied into a new slot value first, so a failed copy leaves the element as it was.
    alignas(16) unsigned char copy[sizeof(DECIMAL)] = {};
    const void* source = pointerElement ? static_cast<const void*>(&pv) : pv;
    const HRESULT hr = CopyElement(psa, source, copy);
    if (FAILED(hr)) {
        return hr;
    }
    // The old value is freed only after the new copy exists.
    if ((psa->fFeatures & FADF_BSTR) != 0) {
        SysFreeString(*static_cast<BSTR*>(slot));
    } else if ((psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) != 0) {
        if (IUnknown* old = *static_cast<IUnknown**>(slot)) {
            old->Release();
        }
    }
    // The slot takes over the copy's reference or string.
    std::memcpy(slot, copy, psa->cbElements);
    return S_OK;
}

WINOLEAUTAPI SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
    if (ppsaOut == nullptr) {
        return E_INVALIDARG;
    }
    *ppsaOut = nullptr;
    if (psa == nullptr) {
        return S_OK;
    }
    VARTYPE vt = VT_EMPTY;
    // The VARTYPE is needed to create a copy of the same element kind.
    if (FAILED(SafeArrayGetVartype(psa, &vt))) {
        return E_INVALIDARG;
    }
    auto* bounds = static_cast<SAFEARRAYBOUND*>(std::malloc(psa->cDims * sizeof(SAFEARRAYBOUND)));
    if (bounds == nullptr) {
        return E_OUTOFMEMORY;
    }
    for (UINT d = 1; d <= psa->cDims; ++d) {
        // Dimension() returns the bounds in the caller's order, and SafeArrayCreate reverses them
        // again, so the copy's layout matches psa's.
        bounds[d - 1] = Dimension(psa, d);
    }
    SAFEARRAY* copy = SafeArrayCreate(vt, psa->cDims, bounds);
    std::free(bounds);
    if (copy == nullptr) {
        // Any failure of SafeArrayCreate is reported as out of memory.
        return E_OUTOFMEMORY;
    }
    const size_t count = ElementCount(psa);
    for (size_t i = 0; i < count; ++i) {
        // Both arrays share cbElements and layout, so the same byte offset names the same element
        // in each.
        const size_t offset = i * psa->cbElements;
        const HRESULT hr = CopyElement(psa, static_cast<char*>(psa->pvData) + offset,
                                       static_cast<char*>(copy->pvData) + offset);
        if (FAILED(hr)) {
            // The elements not yet copied are still zero, which releases as nothing.
            SafeArrayDestroy(copy);
            return hr;
        }
    }
    *ppsaOut = copy;
    return S_OK;
}

WINOLEAUTAPI SafeArrayLock(SAFEARRAY* psa) {
    return ChangeLocks(psa, +1);
}

WINOLEAUTAPI SafeArrayUnlock(SAFEARRAY* psa) {
    return ChangeLocks(psa, -1);
}

WINOLEAUTAPI SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
    if (psa == nullptr || ppvData == nullptr) {
        return E_INVALIDARG;
    }
    const HRESULT hr = SafeArrayLock(psa);
    *ppvData = SUCCEEDED(hr) ? psa->pvData : nullptr;
    return hr;
}

WINOLEAUTAPI SafeArrayUnaccessData(SAFEARRAY* psa) {
    // This only unlocks, and it returns E_UNEXPECTED when the array is not locked.
    return SafeArrayUnlock(psa);
}
