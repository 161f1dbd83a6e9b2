// Shared pieces of the vault module object's tests: a module object over a fake bus, its stamped
// senders, the replies it published, and stand-ins for the facilitator, the analytics and the
// update pipeline.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include <processthreadsapi.h>

#include "VaultFixture.h"
#include "diagnostics/testing/ExceptionCapture.h"
#include "diagnostics/ETWLogging.h"
#include "diagnostics/analytics/testing/RecordingAnalytics.h"
#include "diagnostics/testing/LogCapture.h"
#include "messaging/json/JSONFormatter.h"
#include "framework/bus/MessageBusClient.h"
#include "framework/bus/MessageBusShimImpl.h"
#include "foundation/time/testing/FakeClock.h"
#include "framework/testing/FakeMessageBus.h"
#include "modules/vault/module/CVessoryModuleImpl.h"

namespace vaultmoduletest {

using Ostrand::testing::FakeMessageBus;

// A header as the bus stamps it for a sender with this uid, pid and session.
inline Ostrand::MessageHeader Stamped(DWORD uid, DWORD pid, DWORD session = 0) {
    Ostrand::MessageHeader header = Ostrand::makeMessageHeaderTemplate();
    const DWORD extra[3] = {uid, pid, 0};
    std::memcpy(header.originatorExtra, extra, sizeof(extra));
    std::memcpy(header.originatorAddress, ":1.9", 5);
    header.sessionId = session;
    return header;
}

// A facilitator whose policy answers, runner path and live answer the test sets.
class PolicyFacilitator : public vaulttest::FakeFacilitator {
public:
    bool controlled = false;
    int32_t timeout = 0;
    std::u16string runnerPath;
    uint32_t liveResult = 2001;
    std::u16string liveAnswer;
    // What the live fetch was asked with.
    std::u16string liveEvent, liveCategory;
    Messaging::Context liveContext;
    std::atomic<int> controlQuestions{0};

    bool IsControlledByZel(const std::u16string&) override {
        ++controlQuestions;
        return controlled;
    }
    int32_t GetTimeoutThreshold(std::u16string) override { return timeout; }
    bool GetHobrinPath(std::u16string& path) override {
        path = runnerPath;
        return !runnerPath.empty();
    }
    uint32_t GetLiveMessage(const std::u16string& event, const std::u16string& category,
                            Messaging::Context context, std::u16string& message) override {
        liveEvent = event;
        liveCategory = category;
        liveContext = std::move(context);
        message = liveAnswer;
        return liveResult;
    }
};

using analyticstest::RecordingAnalytics;

// A vault content event as the tests read it: "provided" or "not provided", source, GUID,
// result ("" for provided) and the six labels.
struct ContentEvent {
    std::u16string name, source, guid, result;
    std::vector<std::u16string> labels;
};

// The content events recorded so far, in order.
inline std::vector<ContentEvent> ContentEvents(const RecordingAnalytics& analytics) {
    std::vector<ContentEvent> events;
    for (const auto& event : analytics.Events()) {
        const auto& v = event.values;
        if (event.name == "VessoryContentProvided") {
            // source, GUID, session, six labels
            events.push_back({u"provided", v[0], v[1], u"", {v.begin() + 3, v.end()}});
        } else if (event.name == "VessoryContentNotProvided") {
            // source, GUID, six labels, result
            events.push_back({u"not provided", v[0], v[1], v[8], {v.begin() + 2, v.end() - 1}});
        }
    }
    return events;
}

// A cache manager that records its digest's work; UpgradeVault can be held until released.
class FakeManager : public Messaging::ZelCacheManager {
public:
    struct Journal {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::u16string> upgraded;
        int aborted = 0;
        int tempDeleted = 0;
        bool hold = false;
        int running = 0;
        DWORD result = 0;  // what an update that is not aborted answers

        void Release() {
            std::lock_guard<std::mutex> lock(mutex);
            hold = false;
            changed.notify_all();
        }
        // Waits until the condition holds (up to 30 s); its final value.
        template <typename Condition>
        bool WaitFor(Condition condition) {
            std::unique_lock<std::mutex> lock(mutex);
            return changed.wait_for(lock, std::chrono::seconds(30), condition);
        }
    };

    // applicationId: what ApplicationId answers (none when empty).
    FakeManager(std::u16string digest, std::shared_ptr<Journal> journal,
                const std::u16string& applicationId = {})
        : ZelCacheManager(ForApplication(applicationId)),
          digest_(std::move(digest)),
          journal_(std::move(journal)) {}

    DWORD UpgradeVault() override {
        std::unique_lock<std::mutex> lock(journal_->mutex);
        ++journal_->running;
        journal_->changed.notify_all();
        journal_->changed.wait(lock, [&] { return !journal_->hold || abort_; });
        --journal_->running;
        journal_->upgraded.push_back(digest_);
        journal_->changed.notify_all();
        return abort_ ? 12017 : journal_->result;
    }
    void AbortDownload() override {
        std::lock_guard<std::mutex> lock(journal_->mutex);
        abort_ = true;
        ++journal_->aborted;
        journal_->changed.notify_all();
    }
    void DeleteTempFiles() override {
        std::lock_guard<std::mutex> lock(journal_->mutex);
        ++journal_->tempDeleted;
        journal_->changed.notify_all();
    }

private:
    static std::shared_ptr<Messaging::ZelCacheManagerDependencies> ForApplication(
        const std::u16string& applicationId) {
        if (applicationId.empty()) {
            return nullptr;
        }
        auto dependencies = std::make_shared<Messaging::ZelCacheManagerDependencies>();
        dependencies->digest.app_id = applicationId;
        return dependencies;
    }

    std::u16string digest_;
    std::shared_ptr<Journal> journal_;
    bool abort_ = false;
};

// A module object on a fake bus in a fresh machine with an install folder.
class ModuleTest : public vaulttest::VaultTest {
protected:
    // Parts over the test's stand-ins; tests change them before Module().
    VessoryModuleParts Parts() {
        VessoryModuleParts parts;
        parts.facade = facade;
        parts.makeFacilitator = [this](const std::u16string&) { return facilitator; };
        parts.makeCacheManager = [this](const std::u16string& digest) {
            return std::make_shared<FakeManager>(digest, journal);
        };
        parts.getClientId = [](const std::u16string&) { return u"client-7"; };
        parts.readCacheContentVersion = [](const std::u16string&) { return std::string("v1"); };
        parts.analytics = analytics;
        parts.consoleSession = [this] { return consoleSession; };
        return parts;
    }

    // A module object whose bus client (kept in `client` too when given) goes to the fake bus.
    std::unique_ptr<CVessoryModuleImpl> Module(
        FakeMessageBus& bus, VessoryModuleParts parts,
        std::shared_ptr<Ostrand::MessageBusClient>* keptClient = nullptr) {
        auto module = std::make_unique<CVessoryModuleImpl>(std::move(parts));
        auto client = std::make_shared<Ostrand::MessageBusClient>(
            std::make_shared<Ostrand::MessageBusShimImpl>(bus.handle(), bus.functions()));
        if (keptClient != nullptr) {
            *keptClient = client;
        }
        auto shim = std::make_shared<Ostrand::internal::ModuleManagerShim>(
            nullptr, [](void*, LPCWSTR, ULONGLONG) -> DWORD { return 0; });
        EXPECT_EQ(module->baseInitialize(u"VessoryModule", u"", {}, shim, client), 0u);
        return module;
    }
    std::unique_ptr<CVessoryModuleImpl> Module(FakeMessageBus& bus) { return Module(bus, Parts()); }

    // The replies published on the bus: name and payload; each from "Vessory".
    static std::vector<std::pair<std::u16string, std::u16string>> Replies(
        const FakeMessageBus& bus) {
        std::vector<std::pair<std::u16string, std::u16string>> replies;
        for (const auto& call : bus.callsTo(FakeMessageBus::Publish)) {
            EXPECT_EQ(call.sender, u"Vessory");
            replies.emplace_back(call.name, call.payload);
        }
        return replies;
    }
    // The payload of the one reply of that name published last.
    static std::u16string LastReply(const FakeMessageBus& bus, const std::u16string& name) {
        const auto replies = Replies(bus);
        for (auto it = replies.rbegin(); it != replies.rend(); ++it) {
            if (it->first == name) {
                return it->second;
            }
        }
        ADD_FAILURE() << "no reply named " << helper::ToUTF8(name);
        return {};
    }

    ETWLogging::testing::LogCapture log;
    ExceptionReporting::testing::ExceptionCapture reports;
    std::shared_ptr<vaulttest::FakeMarl> marl = std::make_shared<vaulttest::FakeMarl>();
    std::shared_ptr<vaulttest::FakePolicy> policy = std::make_shared<vaulttest::FakePolicy>();
    messageHiveRegistry registry{vaulttest::PartsFor(marl, policy)};
    std::shared_ptr<PolicyFacilitator> facilitator = std::make_shared<PolicyFacilitator>();
    std::shared_ptr<CVessoryFacad> facade = std::make_shared<CVessoryFacad>(
        VessoryFacadParts{.registry = &registry,
                          .makeFacilitator = [this](const std::u16string&) { return facilitator; },
                          .clock = Ambertide::testing::FakeClock::AdvancingOnWait()});
    std::shared_ptr<RecordingAnalytics> analytics = std::make_shared<RecordingAnalytics>();
    std::shared_ptr<FakeManager::Journal> journal = std::make_shared<FakeManager::Journal>();
    DWORD consoleSession = 0xFFFFFFFF;
    const Ostrand::MessageHeader root = Stamped(0, GetCurrentProcessId());
    const Ostrand::MessageHeader stranger = Stamped(4242, 777);
};

}  // namespace vaultmoduletest
