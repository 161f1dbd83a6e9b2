/*
 * Chooses and drives a transport for one event. A function-local registry, guarded by one mutex,
 * holds the added transports and the defaults built on first use. GetTransport scans the added
 * list and then the defaults under that mutex. A connector must Connect before Send, which stamps
 * the caller and transport names into the caller's set, and must Disconnect afterwards.
 */
#include "diagnostics/analytics/SDKConnector.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "foundation/text/WideFormat.h"
#include "foundation/tokens/CommonReplacements.h"

namespace Ostrand::Analytics {
namespace {

using TransportList = std::vector<std::shared_ptr<internal::ITransport>>;

struct TransportRegistry {
    std::mutex lock;
    TransportList added;
    TransportList defaults{std::make_shared<CLegacyTransport>(),
                           std::make_shared<CNullTransport>()};
};

// This is a function-local static, so the defaults are built once, on the first call, even when
// several threads reach it together.
TransportRegistry& Registry() {
    static TransportRegistry registry;
    return registry;
}

// The first available transport of the list; the unavailable ones are disconnected.
std::shared_ptr<internal::ITransport> FirstAvailable(const TransportList& list) {
    for (const auto& transport : list) {
        if (transport->IsAvailable()) {
            return transport;
        }
        // Passed-over transports are disconnected while the registry lock is still held.
        transport->Disconnect();
    }
    return nullptr;
}

}  // namespace

namespace internal {

void AddTransport(std::shared_ptr<ITransport> transport) {
    if (!transport) {
        return;
    }
    TransportRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    registry.added.push_back(std::move(transport));
}

void RemoveTransport(const std::shared_ptr<ITransport>& transport) {
    TransportRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    // Removes every entry that points to the same object, so a transport added twice is taken out
    // in one call.
    std::erase(registry.added, transport);
}

std::u16string CallerName() {
    std::u16string path = u"$(App.Path)";
    Ambertide::CommonReplacements().Replace(path);
    std::u16string doubled;
    doubled.reserve(path.size());
    // For example, C:\App\x.exe becomes C:\\App\\x.exe; the reserve is only a lower bound.
    for (const char16_t c : path) {
        doubled += c;
        if (c == u'\\') {
            doubled += c;
        }
    }
    return doubled;
}

}  // namespace internal

CSDKConnector::CSDKConnector() = default;

CSDKConnector::~CSDKConnector() = default;

bool CSDKConnector::Connect() {
    transport_.reset();
    transport_ = GetTransport();
    return transport_ != nullptr;
}

bool CSDKConnector::Send(PropertySet& properties) {
    if (!transport_) {
        return false;
    }
    // These are written into the caller's set, so it still carries them after the call.
    properties[u"__caller.name"] = internal::CallerName();
    properties[u"__transport.name"] = Ambertide::text::Format(
        u"%s v%lu", transport_->GetName(), static_cast<DWORD>(transport_->GetVersion()));
    return transport_->Send(properties);
}

void CSDKConnector::Disconnect() {
    if (transport_) {
        transport_->Disconnect();
        transport_.reset();
    }
}

// The lock is held across the IsAvailable checks, so a slow check delays every other connector
// choosing a transport.
std::shared_ptr<internal::ITransport> CSDKConnector::GetTransport() {
    TransportRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    if (auto transport = FirstAvailable(registry.added)) {
        return transport;
    }
    if (auto transport = FirstAvailable(registry.defaults)) {
        return transport;
    }
    return std::make_shared<CNullTransport>();
}

}  // namespace Ostrand::Analytics
