// Windows.System.Profile.RetailInfo: whether the device is a shop's demonstration machine. The
// layer answers from the machine's settings file "machine/retail.ini" (section [RetailInfo]:
// IsDemoModeEnabled 0 or 1, default 0; Registered=0 makes the class unregistered).
#pragma once

#include "winrtbase.h"

typedef unsigned char boolean;

#define RuntimeClass_Windows_System_Profile_RetailInfo u"Windows.System.Profile.RetailInfo"

DEFINE_GUID(IID_IActivationFactory, 0x00000035, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x00, 0x46);
DEFINE_GUID(IID_IRetailInfoStatics, 0x0712C6B8, 0x8B92, 0x4F2A, 0x84, 0x99, 0x03, 0x1F, 0x17, 0x98,
            0xD6, 0xEF);

namespace ABI::Windows::System::Profile {

// Slots in the SDK's order. Differences from Windows: get_Properties fails with E_NOTIMPL.
struct IRetailInfoStatics : public IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_IsDemoModeEnabled(boolean* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Properties(IInspectable** value) = 0;

protected:
    ~IRetailInfoStatics() = default;
};

}  // namespace ABI::Windows::System::Profile
