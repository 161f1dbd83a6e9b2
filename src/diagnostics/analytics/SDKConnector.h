// Connects an event to the first available transport and sends it there. The transports come
// from a process-wide registry: an added list (consulted first; the system itself adds none)
// and the default list of the legacy transport and the null transport. One mutex serialises the
// choice.
#pragma once

#include <memory>

#include "diagnostics/analytics/PropertySet.h"
#include "diagnostics/analytics/Transports.h"

namespace Ostrand::Analytics {

class CSDKConnector {
public:
    CSDKConnector();
    virtual ~CSDKConnector();
    CSDKConnector(const CSDKConnector&) = delete;
    CSDKConnector& operator=(const CSDKConnector&) = delete;

    // Drops any held transport and holds the one GetTransport chooses; true when one is held.
    virtual bool Connect();
    // Adds "__caller.name" and "__transport.name" and sends through the held transport; false
    // when none is held or the transport fails.
    virtual bool Send(PropertySet& properties);
    // Disconnects and drops the held transport.
    virtual void Disconnect();
    // The first available transport of the added list, else of the default list, else a new
    // null transport. Transports passed over as unavailable are disconnected.
    virtual std::shared_ptr<internal::ITransport> GetTransport();

private:
    std::shared_ptr<internal::ITransport> transport_;
};

namespace internal {

// Adds a transport to the list consulted before the default one; RemoveTransport takes it
// out again (for tests and embedders).
void AddTransport(std::shared_ptr<ITransport> transport);
void RemoveTransport(const std::shared_ptr<ITransport>& transport);

// The process image path of "$(App.Path)" with every backslash doubled.
std::u16string CallerName();

}  // namespace internal
}  // namespace Ostrand::Analytics
