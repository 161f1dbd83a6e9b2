// The exported Windows Runtime start-up and activation functions.
#include "roapi.h"

#include "com/Apartment.h"
#include "com/ComGuard.h"
#include "objbase.h"
#include "winrt/ActivationTable.h"

// Only the two RO_INIT values are mapped, each to the matching COM apartment model; any other
// value falls out of the switch and returns E_INVALIDARG without starting COM.
WINBASEAPI HRESULT WINAPI RoInitialize(RO_INIT_TYPE initType) {
    switch (initType) {
        case RO_INIT_SINGLETHREADED:
            return CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        case RO_INIT_MULTITHREADED:
            return CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    }
    return E_INVALIDARG;
}

WINBASEAPI void WINAPI RoUninitialize(void) {
    CoUninitialize();
}

WINBASEAPI HRESULT WINAPI RoGetActivationFactory(HSTRING activatableClassId, REFIID iid,
                                                 void** factory) {
    // The output is cleared before the other checks, so every later failure leaves *factory null.
    if (factory == nullptr) {
        return E_POINTER;
    }
    *factory = nullptr;
    if (activatableClassId == nullptr) {
        return E_INVALIDARG;
    }
    // Activation needs COM started on this thread, so an uninitialised thread gets
    // CO_E_NOTINITIALIZED before the table is consulted.
    if (win32::CurrentApartment() == win32::ApartmentKind::None) {
        return CO_E_NOTINITIALIZED;
    }
    return win32::ComGuard([&] {
        UINT32 length = 0;
        // The view is bounded by the returned length, not by a terminator.
        PCWSTR name = WindowsGetStringRawBuffer(activatableClassId, &length);
        return win32::winrt::ProcessActivationTable().GetFactory(std::u16string_view(name, length),
                                                                 iid, factory);
    });
}
