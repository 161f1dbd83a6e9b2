// An outside client of the snapshot server, as a product would be: it opens a window of its own
// (so a snapshot can show that the caller's own windows are left out), waits for "go" on its
// input, then creates the object from the registry and prints, one line each:
//   plain <hr>                 CoCreateInstance (the server offers no IClassFactory)
//   secure <hr> <untouched>    the class object's CreateInstance with a marked out pointer
//   trusted <hr>               TrustedCoCreateInstance
//   snapshot <text>            CreateSnapshot
//   invoke <hr> <text>         the same through IDispatch::Invoke
#include <cstdio>
#include <iostream>
#include <string>

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include "desktop/simulator/AppWindows.h"
#include "foundation/HelperFunctions.h"
#include "foundation/trust/ModuleTrust.h"
#include "libs/snapshot/include/Glimpsor.h"

namespace {

std::string Text(const VARIANT& value) {
    if (value.vt != VT_BSTR) {
        return "(vt " + std::to_string(value.vt) + ")";
    }
    return helper::ToUTF8(std::u16string(value.bstrVal, SysStringLen(value.bstrVal)));
}

}  // namespace

int main() {
    desktopsim::AppWindows windows;
    std::string error;
    if (!windows.ok() || windows.Open("title=glimpsor client", &error) == 0) {
        std::fprintf(stderr, "glimpsor-client: no window: %s\n", error.c_str());
        return 1;
    }
    std::printf("window\n");
    std::fflush(stdout);
    std::string go;
    std::getline(std::cin, go);

    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        return 1;
    }
    IUnknown* plain = nullptr;
    std::printf("plain 0x%08x\n", static_cast<unsigned>(CoCreateInstance(
                                      CLSID_CActiveUIProcesses, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IUnknown, reinterpret_cast<void**>(&plain))));

    IQnClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(CLSID_CActiveUIProcesses, CLSCTX_INPROC_SERVER, nullptr,
                                  IID_IQnClassFactory, reinterpret_cast<void**>(&factory));
    if (SUCCEEDED(hr)) {
        void* const marked = reinterpret_cast<void*>(0x5a5a);
        void* object = marked;
        hr = factory->CreateInstance(IID_ICActiveUIProcesses, &object);
        std::printf("secure 0x%08x %s\n", static_cast<unsigned>(hr),
                    object == marked ? "untouched" : "set");
        if (SUCCEEDED(hr)) {
            static_cast<ICActiveUIProcesses*>(object)->Release();
        }
        factory->Release();
    } else {
        std::printf("secure 0x%08x none\n", static_cast<unsigned>(hr));
    }

    ICActiveUIProcesses* snapshot = nullptr;
    hr = TrustedCoCreateInstance(CLSID_CActiveUIProcesses, nullptr, CLSCTX_INPROC_SERVER,
                                 IID_ICActiveUIProcesses, reinterpret_cast<void**>(&snapshot), 1);
    std::printf("trusted 0x%08x\n", static_cast<unsigned>(hr));
    if (SUCCEEDED(hr)) {
        VARIANT value;
        hr = snapshot->CreateSnapshot(&value);
        std::printf("snapshot %s\n", Text(value).c_str());
        VariantClear(&value);

        IDispatch* dispatch = nullptr;
        snapshot->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch));
        DISPPARAMS none{};
        VARIANT result;
        VariantInit(&result);
        hr = dispatch->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr);
        std::printf("invoke 0x%08x %s\n", static_cast<unsigned>(hr), Text(result).c_str());
        VariantClear(&result);
        dispatch->Release();
        snapshot->Release();
    }
    std::fflush(stdout);
    CoUninitialize();
    return 0;
}
