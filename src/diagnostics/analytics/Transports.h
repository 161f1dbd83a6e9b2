// Where analytics events go: the legacy transport hands them to the vendor's analytics COM
// server as one JSON object; the null transport takes and drops them when no server is there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <windows.h>

#include "diagnostics/analytics/JSONFormatter.h"
#include "diagnostics/analytics/PropertySet.h"

namespace Ostrand::Analytics {
namespace internal {

class ITransport {
public:
    virtual ~ITransport() = default;
    virtual bool IsAvailable() = 0;
    virtual bool Send(const PropertySet& properties) = 0;
    virtual void Disconnect() = 0;
    virtual std::u16string GetName() = 0;
    virtual DWORD GetVersion() = 0;
};

// A transport's name and version; Disconnect does nothing.
class CBaseTransport : public ITransport {
public:
    CBaseTransport(std::u16string name, DWORD version);
    void Disconnect() override;
    std::u16string GetName() override;
    DWORD GetVersion() override;

private:
    std::u16string name_;
    DWORD version_;
};

}  // namespace internal

// "Legacy" v1: the vendor's analytics server, created anew (through the trusted creation
// only) for each availability check and each event, with COM initialised on the calling thread
// around the call.
class CLegacyTransport : public internal::CBaseTransport {
public:
    // CLSID_NULL stands for the analytics server's own class id.
    explicit CLegacyTransport(REFCLSID clsid = CLSID_NULL);

    // True when a server object could be created.
    bool IsAvailable() override;
    // Formats the event and hands it to the server; true when the server took it.
    bool Send(const PropertySet& properties) override;

private:
    CLSID clsid_;
    std::unique_ptr<IFormatter> formatter_;
};

// "NULL-Pattern" v1: takes every event and drops it.
class CNullTransport : public internal::CBaseTransport {
public:
    CNullTransport();
    bool IsAvailable() override;
    bool Send(const PropertySet& properties) override;
};

}  // namespace Ostrand::Analytics
