/*
 * Creates the analytics server object only through the trusted creation with the factory check,
 * clearing *server first so it stays null on any failure.
 */
#include "diagnostics/analytics/AnalyticsServer.h"

#include "foundation/trust/ModuleTrust.h"

namespace Ostrand::Analytics::internal {
namespace {

// Ask the trusted creation to check the class factory's module.
constexpr DWORD kCheckFactoryTrust = 1;

}  // namespace

HRESULT CreateAnalyticsServer(REFCLSID clsid, IAnalyticsServer** server) {
    if (server == nullptr) {
        return E_POINTER;
    }
    *server = nullptr;
    HRESULT hr =
        TrustedCoCreateInstance(clsid, nullptr, kAnalyticsServerContext, IID_IAnalyticsServer,
                                reinterpret_cast<void**>(server), kCheckFactoryTrust);
    // A success that produced no object becomes E_NOINTERFACE, so SUCCEEDED always comes with a
    // non-null pointer.
    if (SUCCEEDED(hr) && *server == nullptr) {
        hr = E_NOINTERFACE;
    }
    return hr;
}

}  // namespace Ostrand::Analytics::internal
