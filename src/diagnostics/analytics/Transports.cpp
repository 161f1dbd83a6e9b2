/*
 * Implements the two transports. On each IsAvailable and Send, the legacy one opens a COM scope on
 * the calling thread, creates the analytics server through CreateServer, and lets both go at the
 * end of the call. Its Send formats the set as JSON and passes it to TrackEvent with empty context
 * and options. The null transport accepts everything.
 */
#include "diagnostics/analytics/Transports.h"

#include "diagnostics/ETWLogging.h"
#include "diagnostics/analytics/AnalyticsServer.h"
#include "foundation/com/ComPtr.h"
#include "foundation/com/UniqueBstr.h"

namespace Ostrand::Analytics {
namespace internal {

CBaseTransport::CBaseTransport(std::u16string name, DWORD version)
    : name_(std::move(name)), version_(version) {}

void CBaseTransport::Disconnect() {}

std::u16string CBaseTransport::GetName() {
    return name_;
}

DWORD CBaseTransport::GetVersion() {
    return version_;
}

}  // namespace internal

namespace {

using Ambertide::com::ComPtr;
using Ambertide::com::UniqueBstr;

// COM on the calling thread (multithreaded) for one scope, undone only when this scope made it.
class ThreadComScope {
public:
    // S_FALSE (COM already initialised in this model) also counts as success and is balanced by
    // CoUninitialize, as COM requires. A failure, such as a different apartment model, leaves COM
    // untouched.
    ThreadComScope() : initialised_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {}
    ~ThreadComScope() {
        if (initialised_) {
            CoUninitialize();
        }
    }
    ThreadComScope(const ThreadComScope&) = delete;
    ThreadComScope& operator=(const ThreadComScope&) = delete;

private:
    bool initialised_;
};

ComPtr<IAnalyticsServer> CreateServer(REFCLSID clsid, const char16_t* function) {
    ComPtr<IAnalyticsServer> server;
    // ReleaseAndGetAddressOf drops whatever the pointer held before it hands out its address.
    const HRESULT hr = internal::CreateAnalyticsServer(clsid, server.ReleaseAndGetAddressOf());
    if (FAILED(hr) || !server) {
        // No unchecked creation is tried: events go to the null transport instead.
        ZEL_LOG(ETWLogging::LevelInformation, function,
                u"The analytics server could not be created through the trusted path "
                u"(0x%08lX); events are dropped",
                static_cast<DWORD>(hr));
        // Cleared so that a failed creation never returns a pointer the call may have set; callers
        // test only for null.
        server.Reset();
    }
    return server;
}

}  // namespace

CLegacyTransport::CLegacyTransport(REFCLSID clsid)
    : CBaseTransport(u"Legacy", 1),
      clsid_(IsEqualCLSID(clsid, CLSID_NULL) ? CLSID_AnalyticsServer : clsid),
      formatter_(std::make_unique<CJSONFormatter>()) {}

bool CLegacyTransport::IsAvailable() {
    ThreadComScope com;
    return static_cast<bool>(
        CreateServer(clsid_, u"Ostrand::Analytics::CLegacyTransport::IsAvailable"));
}

bool CLegacyTransport::Send(const PropertySet& properties) {
    if (!formatter_) {
        return false;
    }
    // Declared before the server pointer, so the server is released before COM is uninitialised at
    // the end of the scope.
    ThreadComScope com;
    ComPtr<IAnalyticsServer> server =
        CreateServer(clsid_, u"Ostrand::Analytics::CLegacyTransport::Send");
    if (!server) {
        return false;
    }
    std::u16string json;
    // An empty set gives no text, and nothing is sent.
    if (!formatter_->Format(properties, json)) {
        return false;
    }
    UniqueBstr context = UniqueBstr::FromText(u"");
    UniqueBstr event = UniqueBstr::FromText(json);
    UniqueBstr options = UniqueBstr::FromText(u"");
    // Any allocation failure drops the event; the log line gives the JSON length.
    if (!context || !event || !options) {
        ZEL_LOG(ETWLogging::LevelError, u"Ostrand::Analytics::CLegacyTransport::Send",
                u"Out of memory for the analytics event of %lu characters; event dropped",
                static_cast<DWORD>(json.size()));
        return false;
    }
    const HRESULT hr = server->TrackEvent(context.Get(), event.Get(), options.Get());
    if (FAILED(hr)) {
        ZEL_LOG(ETWLogging::LevelWarning, u"Ostrand::Analytics::CLegacyTransport::Send",
                u"The analytics server refused the event (0x%08lX)", static_cast<DWORD>(hr));
        return false;
    }
    return true;
}

CNullTransport::CNullTransport() : CBaseTransport(u"NULL-Pattern", 1) {}

bool CNullTransport::IsAvailable() {
    return true;
}

bool CNullTransport::Send(const PropertySet&) {
    return true;
}

}  // namespace Ostrand::Analytics
