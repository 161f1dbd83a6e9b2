// The snapshot object: ICActiveUIProcesses, and IDispatch answered from the type library's
// description (dispatch id 1, CreateSnapshot). It keeps no state between calls; each call walks
// the caller's desktop with a walker of its own, on the caller's thread. It holds a lock on the
// module while it lives.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "helpers/CWinUserProcessWalker.h"
#include "libs/snapshot/include/Glimpsor.h"

namespace Glimpsor {

class CCActiveUIProcesses final : public ICActiveUIProcesses {
public:
    using WalkerFactory = std::function<std::unique_ptr<ZelCommon::CWinUserProcessWalker>()>;

    // Without a factory, each call walks with a ZelCommon::CWinUserProcessWalker.
    explicit CCActiveUIProcesses(WalkerFactory walkers = nullptr);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // 0: the object hands out no type information.
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override;
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
    // "CreateSnapshot" in any case is 1 (its parameter's name is 0); other names
    // DISP_E_UNKNOWNNAME with DISPID_UNKNOWN.
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID lcid,
                                            DISPID* ids) override;
    // Dispatch id 1 as a method or property get without arguments: CreateSnapshot into the
    // result; DISP_E_MEMBERNOTFOUND, DISP_E_BADPARAMCOUNT otherwise.
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID iid, LCID lcid, WORD flags,
                                     DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                                     UINT* argumentError) override;

    HRESULT STDMETHODCALLTYPE CreateSnapshot(VARIANT* lpbstrJsonUIProcesses) override;

private:
    ~CCActiveUIProcesses();

    std::atomic<ULONG> references_{1};
    WalkerFactory walkers_;
};

}  // namespace Glimpsor
