// A transport for tests: added before the default ones while it lives, it records every event
// it is given and every disconnect.
#pragma once

#include <mutex>
#include <vector>

#include "diagnostics/analytics/SDKConnector.h"
#include "diagnostics/analytics/Transports.h"

namespace analyticstest {

// Implements each transport call without any I/O. Send copies the property set into events_ and
// always reports success, Disconnect only counts, and availability is the fixed flag given at
// construction.
class RecordingTransport : public Ostrand::Analytics::internal::CBaseTransport {
public:
    // With the defaults, the sent events name this transport as "Recording v7" in
    // __transport.name.
    explicit RecordingTransport(bool available = true, std::u16string name = u"Recording",
                                DWORD version = 7)
        : CBaseTransport(std::move(name), version), available_(available) {}

    bool IsAvailable() override { return available_; }
    bool Send(const Ostrand::Analytics::PropertySet& properties) override {
        // lock_ guards both events_ and disconnects_, so reads through Events and Disconnects
        // never race with Send or Disconnect.
        std::lock_guard<std::mutex> guard(lock_);
        events_.push_back(properties);
        return true;
    }
    void Disconnect() override {
        std::lock_guard<std::mutex> guard(lock_);
        ++disconnects_;
    }

    std::vector<Ostrand::Analytics::PropertySet> Events() const {
        std::lock_guard<std::mutex> guard(lock_);
        // Returns a copy taken under the lock, a snapshot that later sends leave unchanged.
        return events_;
    }
    int Disconnects() const {
        std::lock_guard<std::mutex> guard(lock_);
        return disconnects_;
    }

private:
    const bool available_;
    // Mutable so the const getters can lock it.
    mutable std::mutex lock_;
    std::vector<Ostrand::Analytics::PropertySet> events_;
    int disconnects_ = 0;
};

// Adds a transport to the registry for one scope.
class ScopedTransport {
public:
    // The constructor registers the shared pointer and the destructor removes the same one;
    // copying is deleted so the transport is removed exactly once.
    explicit ScopedTransport(std::shared_ptr<Ostrand::Analytics::internal::ITransport> transport)
        : transport_(std::move(transport)) {
        Ostrand::Analytics::internal::AddTransport(transport_);
    }
    ~ScopedTransport() { Ostrand::Analytics::internal::RemoveTransport(transport_); }
    ScopedTransport(const ScopedTransport&) = delete;
    ScopedTransport& operator=(const ScopedTransport&) = delete;

private:
    std::shared_ptr<Ostrand::Analytics::internal::ITransport> transport_;
};

}  // namespace analyticstest
