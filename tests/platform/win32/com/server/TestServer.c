/* An in-process COM server written in C with hand-made function tables, as a server built by
 * another compiler would be. Activation tests load it through DllGetClassObject; because its
 * tables are plain arrays of function pointers, calls through the C++ interface declarations
 * only reach the right functions when those declarations keep the designed slot order.
 *
 * Class {6A1D0C52-3E4B-4F1E-9C2A-5B7E8D9F0A11} implements ITestCounter
 * {6A1D0C53-3E4B-4F1E-9C2A-5B7E8D9F0A11}: slot 3 Add(LONG amount, LONG* total), slot 4
 * Total(LONG* total). */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

/* Declares the Windows integer widths and GUID layout locally so the server builds without the
   platform headers. The GUID struct must stay 16 bytes, in the order Data1, Data2, Data3, Data4,
   to match callers. */
typedef int32_t HRESULT;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int32_t BOOL;
typedef struct {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} GUID;

/* Default visibility keeps the exports findable when the library is loaded. */
#define EXPORT __attribute__((visibility("default")))
#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#define E_NOINTERFACE ((HRESULT)0x80004002u)
#define E_POINTER ((HRESULT)0x80004003u)
#define E_OUTOFMEMORY ((HRESULT)0x8007000Eu)
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110u)
#define CLASS_E_CLASSNOTAVAILABLE ((HRESULT)0x80040111u)

/* IUnknown and IClassFactory identities, compared byte for byte by SameGuid. */
static const GUID kIidUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
static const GUID kIidClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
static const GUID kClsidCounter = {
    0x6A1D0C52, 0x3E4B, 0x4F1E, {0x9C, 0x2A, 0x5B, 0x7E, 0x8D, 0x9F, 0x0A, 0x11}};
static const GUID kIidCounter = {
    0x6A1D0C53, 0x3E4B, 0x4F1E, {0x9C, 0x2A, 0x5B, 0x7E, 0x8D, 0x9F, 0x0A, 0x11}};

static int SameGuid(const GUID* a, const GUID* b) {
    return memcmp(a, b, sizeof(GUID)) == 0;
}

/* References held on the class object plus live counter objects; 0 when every reference the
 * server handed out was given back. */
static LONG g_outstanding = 0;
/* Net LockServer calls: TRUE adds 1 and FALSE subtracts 1. DllCanUnloadNow also needs this count
   at 0. */
static LONG g_serverLocks = 0;

static void Outstanding(LONG delta) {
    __atomic_add_fetch(&g_outstanding, delta, __ATOMIC_SEQ_CST);
}

/* ---- the counter object ---- */

typedef struct Counter Counter;
typedef struct {
    HRESULT (*QueryInterface)(Counter*, const GUID*, void**);
    ULONG (*AddRef)(Counter*);
    ULONG (*Release)(Counter*);
    HRESULT (*Add)(Counter*, LONG, LONG*);
    HRESULT (*Total)(Counter*, LONG*);
} CounterTable;
/* table must stay the first member, so a Counter pointer is usable as an interface pointer whose
   first word is the function table. */
struct Counter {
    const CounterTable* table;
    ULONG references;
    LONG total;
};

/* Both accepted identities return the same pointer, because the object has a single table. */
static HRESULT CounterQueryInterface(Counter* self, const GUID* iid, void** out) {
    if (out == NULL) {
        return E_POINTER;
    }
    if (SameGuid(iid, &kIidUnknown) || SameGuid(iid, &kIidCounter)) {
        *out = self;
        self->table->AddRef(self);
        return S_OK;
    }
    *out = NULL;
    return E_NOINTERFACE;
}

static ULONG CounterAddRef(Counter* self) {
    return __atomic_add_fetch(&self->references, 1, __ATOMIC_SEQ_CST);
}

/* Frees the object when the last reference goes and removes it from g_outstanding. */
static ULONG CounterRelease(Counter* self) {
    ULONG left = __atomic_sub_fetch(&self->references, 1, __ATOMIC_SEQ_CST);
    if (left == 0) {
        free(self);
        Outstanding(-1);
    }
    return left;
}

/* total is optional here, unlike in Total, which rejects a null pointer. */
static HRESULT CounterAdd(Counter* self, LONG amount, LONG* total) {
    self->total += amount;
    if (total != NULL) {
        *total = self->total;
    }
    return S_OK;
}

static HRESULT CounterTotal(Counter* self, LONG* total) {
    if (total == NULL) {
        return E_POINTER;
    }
    *total = self->total;
    return S_OK;
}

static const CounterTable kCounterTable = {CounterQueryInterface, CounterAddRef, CounterRelease,
                                           CounterAdd, CounterTotal};

/* ---- the class object ---- */

typedef struct Factory Factory;
typedef struct {
    HRESULT (*QueryInterface)(Factory*, const GUID*, void**);
    ULONG (*AddRef)(Factory*);
    ULONG (*Release)(Factory*);
    HRESULT (*CreateInstance)(Factory*, void*, const GUID*, void**);
    HRESULT (*LockServer)(Factory*, BOOL);
} FactoryTable;
struct Factory {
    const FactoryTable* table;
};

static HRESULT FactoryQueryInterface(Factory* self, const GUID* iid, void** out) {
    if (out == NULL) {
        return E_POINTER;
    }
    if (SameGuid(iid, &kIidUnknown) || SameGuid(iid, &kIidClassFactory)) {
        *out = self;
        self->table->AddRef(self);
        return S_OK;
    }
    *out = NULL;
    return E_NOINTERFACE;
}

/* The factory is one static object that is never freed. AddRef and Release therefore return fixed
   counts and record references only in g_outstanding. */
static ULONG FactoryAddRef(Factory* self) {
    (void)self;
    Outstanding(1);
    return 2;
}

static ULONG FactoryRelease(Factory* self) {
    (void)self;
    Outstanding(-1);
    return 1;
}

/* The counter starts with 1 reference, a successful query raises it to 2, and the Release drops it
   to 1, held by the caller. If the query fails, the Release takes it to 0, which frees the counter
   and undoes the Outstanding(1). */
static HRESULT FactoryCreateInstance(Factory* self, void* outer, const GUID* iid, void** out) {
    (void)self;
    if (out == NULL) {
        return E_POINTER;
    }
    *out = NULL;
    if (outer != NULL) {
        return CLASS_E_NOAGGREGATION;
    }
    Counter* counter = (Counter*)calloc(1, sizeof(Counter));
    if (counter == NULL) {
        return E_OUTOFMEMORY;
    }
    counter->table = &kCounterTable;
    counter->references = 1;
    Outstanding(1);
    HRESULT hr = CounterQueryInterface(counter, iid, out);
    CounterRelease(counter);
    return hr;
}

static HRESULT FactoryLockServer(Factory* self, BOOL lock) {
    (void)self;
    __atomic_add_fetch(&g_serverLocks, lock ? 1 : -1, __ATOMIC_SEQ_CST);
    return S_OK;
}

static const FactoryTable kFactoryTable = {FactoryQueryInterface, FactoryAddRef, FactoryRelease,
                                           FactoryCreateInstance, FactoryLockServer};
static Factory g_factory = {&kFactoryTable};

/* ---- exports ---- */

EXPORT HRESULT DllGetClassObject(const GUID* clsid, const GUID* iid, void** out) {
    if (out == NULL) {
        return E_POINTER;
    }
    *out = NULL;
    /* Any other class fails before the factory is touched, with out already null. */
    if (!SameGuid(clsid, &kClsidCounter)) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    /* A successful query goes through FactoryAddRef, so each class object handed out counts once
       in g_outstanding until it is released. */
    return FactoryQueryInterface(&g_factory, iid, out);
}

/* Unloading is allowed only when no reference is outstanding and no lock is held. */
EXPORT HRESULT DllCanUnloadNow(void) {
    return __atomic_load_n(&g_outstanding, __ATOMIC_SEQ_CST) == 0 &&
                   __atomic_load_n(&g_serverLocks, __ATOMIC_SEQ_CST) == 0
               ? S_OK
               : S_FALSE;
}

/* Lets tests check that every reference they took was given back. */
EXPORT LONG TestServerOutstandingReferences(void) {
    return __atomic_load_n(&g_outstanding, __ATOMIC_SEQ_CST);
}
