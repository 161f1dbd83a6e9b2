// Stand-ins for the runner's unit tests: a bus that answers one request from a script and
// records it, and an analytics wrapper that records the policy-failure events.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "diagnostics/analytics/testing/RecordingAnalytics.h"
#include "framework/bus/MessageBus.h"

namespace runnertest {

// A settled (or never settled) reply.
class ScriptedReply : public Ostrand::Reply {
public:
    // The status and message are fixed when the reply is built. wait and waitFor return that
    // status at once and ignore any timeout, so a test can script a reply that never settles
    // without the run blocking.
    ScriptedReply(DWORD status, std::shared_ptr<Ostrand::Message> message)
        : status_(status), message_(std::move(message)) {}
    DWORD getStatus() const override { return status_; }
    std::shared_ptr<Ostrand::Message> getMessage() const override { return message_; }
    DWORD wait() override { return status_; }
    DWORD waitFor(ULONGLONG) override { return status_; }

private:
    DWORD status_;
    std::shared_ptr<Ostrand::Message> message_;
};

// What the bus saw; it outlives the bus, which the code under test destroys.
struct BusRecord {
    // Each request call pushes one entry onto requests and one onto timeouts together, so index i
    // of both vectors describes the same call.
    std::vector<std::shared_ptr<Ostrand::Message>> requests;
    std::vector<ULONGLONG> timeouts;
    // Set only by ScriptedBus's destructor. Because the record is shared, the test can still read
    // it after the code under test has destroyed the bus.
    bool destroyed = false;
};

class ScriptedBus : public Ostrand::MessageBus {
public:
    // The bus and the test share ownership of the record, which is why the record stays readable
    // after the bus is gone.
    explicit ScriptedBus(std::shared_ptr<BusRecord> record) : record_(std::move(record)) {}
    ~ScriptedBus() override { record_->destroyed = true; }

    // The request call's status, and the reply it hands out (none when empty).
    Ostrand::ModuleStatus requestStatus = 0;
    // Every scripted request call hands out this same reply object; while it is null, each call's
    // out parameter is set to null.
    std::shared_ptr<Ostrand::Reply> reply;

    // The message and timeout are recorded before anything is answered. A call whose scripted
    // status is a failure still appears in BusRecord, and every call gets the same requestStatus.
    Ostrand::ModuleStatus request(const std::shared_ptr<Ostrand::Message>& message,
                                  std::shared_ptr<Ostrand::Reply>& out,
                                  ULONGLONG timeoutMs) override {
        record_->requests.push_back(message);
        record_->timeouts.push_back(timeoutMs);
        // out is assigned even when reply is null, so whatever the caller held in it beforehand is
        // cleared.
        out = reply;
        return requestStatus;
    }

    // Nothing else is used by the runner.
    Ostrand::ModuleStatus publish(const std::shared_ptr<Ostrand::Message>&) override {
        return Unused();
    }
    Ostrand::ModuleStatus publishAsActiveSession(
        const std::shared_ptr<Ostrand::Message>&) override {
        return Unused();
    }
    Ostrand::ModuleStatus request(const std::shared_ptr<Ostrand::Message>&,
                                  const Ostrand::ReplyHandler&, ULONGLONG) override {
        return Unused();
    }
    Ostrand::ModuleStatus requestAsActiveSession(const std::shared_ptr<Ostrand::Message>&,
                                                 const Ostrand::ReplyHandler&, ULONGLONG) override {
        return Unused();
    }
    Ostrand::ModuleStatus requestAsActiveSession(const std::shared_ptr<Ostrand::Message>&,
                                                 std::shared_ptr<Ostrand::Reply>&,
                                                 ULONGLONG) override {
        return Unused();
    }
    Ostrand::ModuleStatus subscribe(const std::u16string&, const std::u16string&,
                                    const Ostrand::MessageHandler&) override {
        return Unused();
    }
    Ostrand::ModuleStatus subscribe(const std::u16string&,
                                    const Ostrand::MessageHandler&) override {
        return Unused();
    }
    Ostrand::ModuleStatus subscribeSession(const std::u16string&, const std::u16string&,
                                           const Ostrand::MessageHandler&) override {
        return Unused();
    }
    Ostrand::ModuleStatus subscribeSession(const std::u16string&,
                                           const Ostrand::MessageHandler&) override {
        return Unused();
    }
    Ostrand::ModuleStatus subscribeFilter(const std::u16string&, const std::u16string&,
                                          const Ostrand::MessageHandler&) override {
        return Unused();
    }
    Ostrand::ModuleStatus subscribeFilter(const std::u16string&,
                                          const Ostrand::MessageHandler&) override {
        return Unused();
    }
    Ostrand::ModuleStatus subscribeFilterSession(const std::u16string&, const std::u16string&,
                                                 const Ostrand::MessageHandler&) override {
        return Unused();
    }
    Ostrand::ModuleStatus subscribeFilterSession(const std::u16string&,
                                                 const Ostrand::MessageHandler&) override {
        return Unused();
    }
    Ostrand::ModuleStatus unsubscribe(const std::u16string&) override { return Unused(); }

private:
    // Every other override returns this failing status and records nothing, so such a call leaves
    // no entry in BusRecord.
    static Ostrand::ModuleStatus Unused() { return MODULE_STATUS_UNSUCCESSFUL; }

    // Shared with the test that built the bus; the destructor writes through it.
    std::shared_ptr<BusRecord> record_;
};

using analyticstest::RecordingAnalytics;

}  // namespace runnertest
