// The main object of the VessoryModule library. It subscribes the vault's seven bus messages,
// attaches the vault files at start and runs the one download thread that installs the vaults
// announced by digests, one at a time in arrival order. The other requests are answered on the
// bus threads: viewer lists and collated content from the vaults, the installation's about
// data, a category's policy state, a live message, and the cache-integrity check that starts the
// runner when a vault no longer matches the enrollment.
//
// Senders are judged by the stamp the bus wrote: a digest is queued only from a trusted
// originator (root or this process's user); the integrity check (which starts a root process)
// and the live message (which spends the device's tokens) serve a trusted originator or a
// sender in the active console session. Everything else answers anyone.
//
// Its methods: CVessoryModuleImpl.cpp (life, subscriptions, digests and the smaller answers),
// CVessoryModuleImplContentAnswers.cpp (the cache query and content answers) and
// CVessoryModuleImplCacheIntegrity.cpp (the cache-integrity check and the runner launch).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "diagnostics/analytics/AnalyticsWrapper.h"
#include "foundation/time/Clock.h"
#include "framework/module/BaseModule.h"
#include "modules/vault/module/CDigestQueue.h"
#include "modules/vault/module/CVessoryFacadeShim.h"
#include "modules/vault/store/VaultRequests.h"
#include "modules/vault/store/VessoryFacad.h"
#include "modules/vault/update/ZelCacheManager.h"

// What the module object is built from; an empty member takes the real one.
struct VessoryModuleParts {
    std::shared_ptr<CVessoryFacad> facade;
    CVessoryFacadeShim::FacilitatorMaker makeFacilitator;
    std::function<std::shared_ptr<Messaging::ZelCacheManager>(const std::u16string& digest)>
        makeCacheManager;
    std::function<std::u16string(const std::u16string& applicationId)> getClientId;
    std::function<std::string(const std::u16string& applicationId)> readCacheContentVersion;
    std::shared_ptr<AnalyticsWrapper> analytics;
    // Starts the runner: (path, arguments, error text) → 0 or the Win32 error.
    std::function<DWORD(const std::u16string&, const std::u16string&, std::u16string&)> launch;
    // Times the runner launches (kLaunchWindow); the facade and the cache managers the module
    // makes itself get it too.
    std::shared_ptr<Ambertide::Clock> clock;
    // The active console session (0xFFFFFFFF when none).
    std::function<DWORD()> consoleSession;
    // Runs on the download thread between taking a digest and storing its manager.
    std::function<void()> afterPop;
};

class CVessoryModuleImpl : public Ostrand::BaseModule {
public:
    using Handler = std::function<Ostrand::ModuleStatus(const std::shared_ptr<Ostrand::Message>&)>;

    static constexpr char16_t kSender[] = u"Vessory";
    // One runner per application within this window.
    static constexpr std::chrono::seconds kLaunchWindow{300};
    // A digest whose vault stayed busy through the detach's tries is queued again this many
    // times at most.
    static constexpr unsigned kBusyVaultRetries = 3;

    CVessoryModuleImpl();
    explicit CVessoryModuleImpl(VessoryModuleParts parts);
    ~CVessoryModuleImpl() override;

    Ostrand::ModuleStatus initialize() override;
    Ostrand::ModuleStatus start() override;
    Ostrand::ModuleStatus stop() override;

    Ostrand::ModuleStatus onDigestAvailable(const std::shared_ptr<Ostrand::Message>& message);
    Ostrand::ModuleStatus onQueryCache(const std::shared_ptr<Ostrand::Message>& message);
    Ostrand::ModuleStatus onGetContent(const std::shared_ptr<Ostrand::Message>& message);
    Ostrand::ModuleStatus onCacheIntegrityCheck(const std::shared_ptr<Ostrand::Message>& message);
    Ostrand::ModuleStatus onZELAbout(const std::shared_ptr<Ostrand::Message>& message);
    Ostrand::ModuleStatus onZELCategoryStatus(const std::shared_ptr<Ostrand::Message>& message);
    Ostrand::ModuleStatus onZELGetLiveMessage(const std::shared_ptr<Ostrand::Message>& message);

    // The lane a request reads the vault on: root's for a sender the bus stamped as root (or this
    // process's user), the others' for everyone else.
    static VaultLane LaneOf(const Ostrand::Message& message);
    static bool ParseQueryCacheRequest(const std::u16string& json, QueryCacheRequest& request);
    static bool ParseGetContentRequest(const std::u16string& json, GetContentRequest& request);
    static bool ParseDynamicContent(const std::u16string& contextInfo,
                                    std::map<std::u16string, std::u16string>& dynamicContent);
    static bool ParseCacheIntegrityRequest(const std::u16string& json,
                                           CacheIntegrityRequest& request);

    DWORD GetActionCode(const QueryCacheRequest& request, std::u16string& action);
    DWORD GetViewerTypes(const QueryCacheRequest& request, std::u16string& viewers);
    static DWORD BuildQueryCacheReply(const std::u16string& actionCode,
                                      const std::u16string& viewers, std::u16string& out);
    DWORD GetContentForRequest(const GetContentRequest& request, std::u16string& content,
                               std::u16string& sessionId, std::u16string& alertId);
    static std::u16string BuildContentReply(std::u16string& out, const std::u16string& sessionId,
                                            const std::u16string& alertId,
                                            const std::u16string& viewerType,
                                            const std::u16string& content);
    std::u16string GetMarlClientId(const std::u16string& applicationId);
    std::string ReadCacheContentVersion(const std::u16string& applicationId);
    std::shared_ptr<Messaging::Facilitator> MakeFacilitatorForApp(
        const std::u16string& applicationId);
    DWORD LaunchHobrinForCacheInvalidation(const CacheIntegrityRequest& request,
                                           const std::vector<std::u16string>& keys,
                                           std::u16string& errorText);

    size_t queuedDigests() const { return digestQueue.size(); }
    bool isStopping() const { return stopRequested.load(); }

private:
    enum class Lifecycle { Created, Started, Stopped };
    // Who may ask: a trusted originator only, or also a sender in the console session.
    enum class Accept { Trusted, TrustedOrConsole };

    void downloadProcess();
    // One digest's update on the download thread: its manager made and kept for stop, the vault
    // upgraded (a failure, an escaping exception among them, is reported) and its temporary
    // files removed whatever the result. A digest refused because readers held the vault
    // through every try of the detach is queued again at the end (kBusyVaultRetries), so the
    // digests behind it go first.
    void UpdateFromDigest(const QueuedDigest& digest);
    // Whether the digest's update runs now. A digest queued again runs only when no digest of
    // its application (lower-cased id) was taken since: a newer one arrived after it, and an
    // older version must not follow it.
    bool TakeTurn(const std::string& application, const QueuedDigest& digest);
    // Queues a digest refused for a busy vault again, while it has retries left.
    void TryAgainLater(const std::u16string& applicationId, const std::string& application,
                       QueuedDigest digest);
    // Logs (level 4) a message refused for its stamped sender; true when refused.
    bool Refused(const char16_t* function, const Ostrand::Message& message, Accept accept) const;
    // Creates the reply on the request and publishes it; the publish result.
    Ostrand::ModuleStatus Reply(const char16_t* function,
                                const std::shared_ptr<Ostrand::Message>& message,
                                const std::u16string& name, const std::u16string& payload);
    // The three handlers that answer a messaging code: ".succeeded" with the text on 2001,
    // else ".failed" with the code.
    Ostrand::ModuleStatus ReplyWithCode(const char16_t* function, const char16_t* handler,
                                        const std::shared_ptr<Ostrand::Message>& message,
                                        const std::u16string& replyName, uint32_t result,
                                        const std::u16string& text);

    VessoryModuleParts parts_;
    std::map<std::u16string, Handler> handlers_;
    // The names subscribed so far, dropped again by the destructor.
    std::vector<std::u16string> subscribed_;
    Lifecycle lifecycle_ = Lifecycle::Created;

    std::thread downloadThread;
    std::atomic<bool> stopRequested{false};
    CDigestQueue digestQueue;
    // Guards activeCacheManager between the download thread and stop.
    std::mutex managerMutex_;
    std::shared_ptr<Messaging::ZelCacheManager> activeCacheManager;
    // Download thread only: the mark of the digest queued again per application (lower-cased
    // id), one at most each, and the last mark given.
    std::map<std::string, uint64_t> pendingRetries_;
    uint64_t lastRetryMark_ = 0;

    // Last runner launch per application (lower-cased id), as the clock's tick count.
    std::mutex launchMutex_;
    std::map<std::u16string, ULONGLONG> lastLaunch_;
};
