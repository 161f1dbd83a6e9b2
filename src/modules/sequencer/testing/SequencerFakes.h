// Doubles shared by the sequencer's unit tests: request services over a fake clock, a queue
// that collects what is put back, a detector answering from settable values, a request host,
// and a bus that records what is published.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/time/testing/FakeClock.h"
#include "framework/bus/MessageBus.h"
#include "framework/bus/MessageBusClient.h"
#include "framework/bus/MessageBusShimImpl.h"
#include "framework/testing/FakeMessageBus.h"
#include "framework/testing/FakeProcessSessionQuery.h"
#include "modules/sequencer/dispatch/IMsgRequestHost.h"
#include "modules/sequencer/environment/IUserEnvironmentDetector.h"
#include "modules/sequencer/request/CMsgRequest.h"

namespace sequencertest {

// Polls `done` while another thread works toward it (at most about ten seconds); its last answer.
inline bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

class CollectingQueue : public IMsgRequestQueue {
public:
    void Enqueue(RequestPtr request) override { requests.push_back(std::move(request)); }
    std::vector<RequestPtr> requests;
};

struct Services {
    std::shared_ptr<Ambertide::testing::FakeClock> clock =
        std::make_shared<Ambertide::testing::FakeClock>();
    CollectingQueue queue;
    std::shared_ptr<RequestServices> services = [this] {
        auto made = std::make_shared<RequestServices>();
        made->clock = clock;
        made->queue = &queue;
        return made;
    }();
};

// A request made directly (not through the builder) with a command line.
inline std::unique_ptr<CMsgRequest> MakeRequest(const std::shared_ptr<RequestServices>& services,
                                                const std::u16string& line = u"/application_id:a") {
    auto request = std::make_unique<CMsgRequest>(services);
    request->messagingParams().ParseCmdLine(line);
    return request;
}

// A detector answering from settable values, counting what it is asked. A query can be made
// to block until the test lets it go.
class FakeDetector : public IUserEnvironmentDetector {
public:
    std::atomic<bool> amIdle{true};
    std::atomic<bool> gateIdle{true};
    std::atomic<uint32_t> environment{0x20000000};
    std::atomic<int> environmentQueries{0};

    void BlockEnvironmentQueries() { blocked_ = true; }
    void Unblock() {
        {
            std::lock_guard lock(mutex_);
            blocked_ = false;
        }
        changed_.notify_all();
    }
    bool WaitUntilBlocked() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_; });
    }

    bool inMetroMode() override { return false; }
    bool inLockedMode() override { return false; }
    bool inRetailMode() override { return false; }
    bool inConnectedMode() override { return true; }
    bool inFullscreenMode() override { return false; }
    bool inScreenSaverMode() override { return false; }
    bool isAMIdle() override { return amIdle; }
    bool isGateIdle() override { return gateIdle; }
    uint32_t GetEnvironmentState(uint32_t mask) override {
        ++environmentQueries;
        std::unique_lock lock(mutex_);
        waiting_ = blocked_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !blocked_; });
        waiting_ = false;
        return environment & mask;
    }
    Ostrand::ModuleStatus RequestStatus(const std::u16string&, std::u16string&) override {
        return 1;
    }
    Ostrand::ModuleStatus RequestStatusEx(const std::u16string&, std::u16string&,
                                          std::u16string&) override {
        return 1;
    }
    std::unique_ptr<Ostrand::MessageBus> getMessageBusClient() override { return nullptr; }
    std::shared_ptr<Ostrand::Message> createMessage(const std::u16string&, const std::u16string&,
                                                    const std::u16string&) override {
        return nullptr;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool blocked_ = false;
    bool waiting_ = false;
};

// A host that takes a request when it has none, or refuses everything.
class FakeHost : public Messaging::IMsgRequestHost {
public:
    bool refuse = false;
    std::vector<RequestPtr> taken;
    std::mutex mutex;

    void completeRequest() override {}
    bool SetRequest(RequestPtr& request) override {
        std::lock_guard lock(mutex);
        if (refuse || !request) {
            return false;
        }
        taken.push_back(std::move(request));
        return true;
    }
    void waitForRequest() override {}
    void wake() override {}
    void onAbortRequest() override {}
    void onPublishFailed(const std::u16string&) override {}
    IMsgRequest* getRequest() override { return nullptr; }
    void RescheduleRequest() override {}
    size_t Taken() {
        std::lock_guard lock(mutex);
        return taken.size();
    }
};

// The names a PublishRecordingBus was asked to publish.
class PublishedNames {
public:
    void Add(const std::u16string& name) {
        std::lock_guard lock(mutex_);
        names_.push_back(name);
    }
    std::vector<std::u16string> Names() {
        std::lock_guard lock(mutex_);
        return names_;
    }

private:
    std::mutex mutex_;
    std::vector<std::u16string> names_;
};

// A bus that records what is published, accepts every subscription and delivers nothing;
// requests fail.
class PublishRecordingBus : public Ostrand::MessageBus {
public:
    using Msg = std::shared_ptr<Ostrand::Message>;
    using Handler = Ostrand::MessageHandler;
    explicit PublishRecordingBus(std::shared_ptr<PublishedNames> names = nullptr)
        : names_(std::move(names)) {}
    Ostrand::ModuleStatus publish(const Msg& m) override {
        if (names_) {
            names_->Add(m->getName());
        }
        return 0;
    }
    Ostrand::ModuleStatus publishAsActiveSession(const Msg& m) override { return publish(m); }
    Ostrand::ModuleStatus request(const Msg&, const Ostrand::ReplyHandler&, ULONGLONG) override {
        return 1;
    }
    Ostrand::ModuleStatus request(const Msg&, std::shared_ptr<Ostrand::Reply>&,
                                  ULONGLONG) override {
        return 1;
    }
    Ostrand::ModuleStatus requestAsActiveSession(const Msg&, const Ostrand::ReplyHandler&,
                                                 ULONGLONG) override {
        return 1;
    }
    Ostrand::ModuleStatus requestAsActiveSession(const Msg&, std::shared_ptr<Ostrand::Reply>&,
                                                 ULONGLONG) override {
        return 1;
    }
    Ostrand::ModuleStatus subscribe(const std::u16string&, const std::u16string&,
                                    const Handler&) override {
        return 0;
    }
    Ostrand::ModuleStatus subscribe(const std::u16string&, const Handler&) override { return 0; }
    Ostrand::ModuleStatus subscribeSession(const std::u16string&, const std::u16string&,
                                           const Handler&) override {
        return 0;
    }
    Ostrand::ModuleStatus subscribeSession(const std::u16string&, const Handler&) override {
        return 0;
    }
    Ostrand::ModuleStatus subscribeFilter(const std::u16string&, const std::u16string&,
                                          const Handler&) override {
        return 0;
    }
    Ostrand::ModuleStatus subscribeFilter(const std::u16string&, const Handler&) override {
        return 0;
    }
    Ostrand::ModuleStatus subscribeFilterSession(const std::u16string&, const std::u16string&,
                                                 const Handler&) override {
        return 0;
    }
    Ostrand::ModuleStatus subscribeFilterSession(const std::u16string&, const Handler&) override {
        return 0;
    }
    Ostrand::ModuleStatus unsubscribe(const std::u16string&) override { return 0; }

private:
    std::shared_ptr<PublishedNames> names_;
};

// The answer to one bus request: a reply with a status (0 received), name and payload.
struct BusAnswer {
    std::u16string name;
    std::u16string payload;
    DWORD status = 0;
};

// Bus clients, each over a fake bus of its own (a client gives up its bus's reply callback
// when it goes), whose requests are answered by `answer` while their caller waits; no answer:
// the reply clock runs the wait out at once. Keeps every bus, so a test reads all requests and
// publications in order.
class ScriptedBuses {
public:
    using Call = Ostrand::testing::FakeMessageBus::Call;
    std::function<std::optional<BusAnswer>(const Call&)> answer;
    // Statuses the next requests / publications of every new client are sent with.
    DWORD requestStatus = 0;
    DWORD publishStatus = 0;

    std::unique_ptr<Ostrand::MessageBusClient> MakeClient() {
        using Ostrand::testing::FakeMessageBus;
        std::lock_guard lock(mutex_);
        buses_.push_back(std::make_unique<FakeMessageBus>());
        FakeMessageBus& bus = *buses_.back();
        for (int i = 0; i < 16; ++i) {
            if (requestStatus != 0) {
                bus.queueRequestStatus(requestStatus);
            }
            if (publishStatus != 0) {
                bus.queuePublishStatus(publishStatus);
            }
        }
        auto clock = Ambertide::testing::FakeClock::AdvancingOnWait();
        clock->onWait = [this, &bus](const Ambertide::testing::FakeClock::Wait&) {
            const auto calls = bus.callsTo(FakeMessageBus::Request);
            if (calls.empty() || !answer) {
                return;
            }
            const Call& call = calls.back();
            if (auto reply = answer(call)) {
                bus.reply(call.replyIndex, reply->status, reply->name, u"peer", reply->payload);
            }
        };
        return std::make_unique<Ostrand::MessageBusClient>(
            std::make_shared<Ostrand::MessageBusShimImpl>(bus.handle(), bus.functions()),
            std::make_shared<Ostrand::testing::FakeProcessSessionQuery>(42, 1, true), clock);
    }

    std::vector<Call> Calls(Ostrand::testing::FakeMessageBus::Entry entry) const {
        std::lock_guard lock(mutex_);
        std::vector<Call> all;
        for (const auto& bus : buses_) {
            for (const auto& call : bus->callsTo(entry)) {
                all.push_back(call);
            }
        }
        return all;
    }
    std::vector<Call> Requests() const { return Calls(Ostrand::testing::FakeMessageBus::Request); }
    std::vector<Call> Published() const { return Calls(Ostrand::testing::FakeMessageBus::Publish); }
    std::vector<std::u16string> RequestNames() const {
        std::vector<std::u16string> names;
        for (const auto& call : Requests()) {
            names.push_back(call.name);
        }
        return names;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Ostrand::testing::FakeMessageBus>> buses_;
};

}  // namespace sequencertest
