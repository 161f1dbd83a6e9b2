/*
 * Runs the vault module on the message bus. Initialize subscribes one guarded handler per message
 * name, start initializes the facade and launches the single download thread, and stop ends that
 * thread. Digests from trusted senders are queued; the download thread pops them one at a time,
 * makes a cache manager for each and upgrades that application's vault, putting a digest back at
 * the end when its hive is busy. The other handlers answer at once through a new
 * CVessoryFacadeShim, replying name.succeeded with the text or name.failed with the numeric code.
 * stopRequested, digestQueue and activeCacheManager (under managerMutex_) are shared by bus
 * threads, stop and the download thread, while pendingRetries_ and lastRetryMark_ are touched only
 * on the download thread.
 */
#include "modules/vault/module/CVessoryModuleImpl.h"
#include "modules/vault/module/ModuleReport.h"

#include <system_error>

#include <windows.h>
#include <wtsapi32.h>

#include "diagnostics/exception/AutoCOMController.h"
#include "diagnostics/exception/QnException.h"
#include "helpers/WinOSCruiser.h"
#include "diagnostics/ETWLogging.h"
#include "diagnostics/exception/ReportLimit.h"
#include "foundation/HelperFunctions.h"
#include "foundation/UtilityFunctions.h"
#include "framework/Guard.h"
#include "framework/bus/MessageOriginator.h"
#include "foundation/logging/FormatAt.h"
#include "messaging/json/MessageNames.h"
#include "modules/vault/store/MessageHiveRegistry.h"

using vault_module::Report;

using ETWLogging::LevelError;
using ETWLogging::LevelInformation;

// Delegates with every part empty, so each default below is filled in.
CVessoryModuleImpl::CVessoryModuleImpl() : CVessoryModuleImpl(VessoryModuleParts{}) {}

CVessoryModuleImpl::CVessoryModuleImpl(VessoryModuleParts parts) : parts_(std::move(parts)) {
    // Each empty part gets its default in this order, because later defaults capture earlier ones:
    // the facade takes the maker and clock, and the cache-manager maker takes the facade and
    // clock.
    if (!parts_.clock) {
        parts_.clock = Ambertide::SystemClock();
    }
    if (!parts_.makeFacilitator) {
        parts_.makeFacilitator = [](const std::u16string& applicationId) {
            return Messaging::MakeFacilitator(applicationId);
        };
    }
    if (!parts_.facade) {
        VessoryFacadParts facadeParts;
        facadeParts.makeFacilitator = parts_.makeFacilitator;
        facadeParts.clock = parts_.clock;
        parts_.facade = std::make_shared<CVessoryFacad>(std::move(facadeParts));
    }
    if (!parts_.makeCacheManager) {
        // The facade and clock are captured by value, so every manager made later shares the one
        // facade built above.
        parts_.makeCacheManager = [facade = parts_.facade,
                                   clock = parts_.clock](const std::u16string& digest) {
            Messaging::ZelCacheManagerParts managerParts;
            managerParts.facade = facade;
            managerParts.clock = clock;
            return Messaging::ZelCacheManager::getZelCacheManager(digest, std::move(managerParts));
        };
    }
    if (!parts_.analytics) {
        parts_.analytics = std::make_shared<AnalyticsWrapper>();
    }
    if (!parts_.launch) {
        parts_.launch = [](const std::u16string& path, const std::u16string& arguments,
                           std::u16string& errorText) {
            return ZelCommon::ProcessWinOSCruiser().LaunchProcess(path, arguments, errorText);
        };
    }
    if (!parts_.consoleSession) {
        // Refused uses this session id when a handler also accepts the console user.
        parts_.consoleSession = [] { return WTSGetActiveConsoleSessionId(); };
    }
}

CVessoryModuleImpl::~CVessoryModuleImpl() {
    // The bus client can outlive this object (the module manager stops only a module whose start
    // succeeded, and the client goes after the module's own members), so no handler may stay
    // subscribed: unsubscribing also waits for handlers still running on other threads.
    for (const std::u16string& name : subscribed_) {
        // Each unsubscribe is guarded, so one failure neither stops the rest nor lets an exception
        // leave the destructor.
        Ostrand::guardedCall(u"CVessoryModuleImpl::~CVessoryModuleImpl",
                             [&] { return unsubscribe(name); });
    }
    // Only a started module has a thread to join; a stop already done set the lifecycle to
    // Stopped.
    if (lifecycle_ == Lifecycle::Started) {
        Ostrand::guardedCall(u"CVessoryModuleImpl::~CVessoryModuleImpl", [this] { return stop(); });
    }
}

Ostrand::ModuleStatus CVessoryModuleImpl::initialize() {
    constexpr char16_t kFunction[] = u"CVessoryModuleImpl::initialize";
    auto bind = [this](const char16_t* name, auto method) {
        handlers_[name] = [this, name, method](const std::shared_ptr<Ostrand::Message>& message) {
            // The reports are limited only while the handler runs, and only for a non-null message
            // from an untrusted sender; a null message is not limited.
            return Ostrand::guardedCall(name, [&] {
                // A failure that a stranger's request runs into is reported once in a while, not
                // once per request: anyone on the bus may send as many as they like.
                const ExceptionReporting::LimitedReports limited(
                    message && !Ostrand::isTrustedOriginator(*message));
                return (this->*method)(message);
            });
        };
    };
    bind(Messaging::MessageName::kDigestAvailable, &CVessoryModuleImpl::onDigestAvailable);
    bind(Messaging::MessageName::kQueryCache, &CVessoryModuleImpl::onQueryCache);
    bind(Messaging::MessageName::kGetContent, &CVessoryModuleImpl::onGetContent);
    bind(Messaging::MessageName::kCheckCacheIntegrity, &CVessoryModuleImpl::onCacheIntegrityCheck);
    bind(Messaging::MessageName::kGetAbout, &CVessoryModuleImpl::onZELAbout);
    bind(Messaging::MessageName::kGetCategoryStatus, &CVessoryModuleImpl::onZELCategoryStatus);
    bind(Messaging::MessageName::kGetLive, &CVessoryModuleImpl::onZELGetLiveMessage);
    // Subscription stops at the first failure. Names subscribed until then are in subscribed_, so
    // the destructor still unsubscribes them.
    for (const auto& [name, handler] : handlers_) {
        const Ostrand::ModuleStatus status = subscribe(name, handler);
        if (status != 0) {
            Report(kFunction, u"Failed to subscribe for message %ls. Code %ld", name, status);
            return status;
        }
        subscribed_.push_back(name);
    }
    ZEL_LOG(LevelInformation, kFunction, u"Successfully initialized VessoryModuleImpl");
    return 0;
}

Ostrand::ModuleStatus CVessoryModuleImpl::start() {
    constexpr char16_t kFunction[] = u"CVessoryModuleImpl::start";
    // The queue stays stopped after a stop, so the object serves one start only.
    if (lifecycle_ != Lifecycle::Created || downloadThread.joinable()) {
        ZEL_LOG(LevelError, kFunction, u"The vault module was started already");
        return MODULE_STATUS_INVALID_STATE;
    }
    stopRequested.exchange(false);
    try {
        // When the facade fails to initialize, no thread exists and the lifecycle stays Created,
        // so the checks above still let start be called again.
        const DWORD result = parts_.facade->Initialize();
        if (result != 0) {
            Report(kFunction, u"Error initializing CVessoryFacad. Code: %d", result);
            return MODULE_STATUS_UNSUCCESSFUL;
        }
        // Creating the thread can throw std::system_error, caught below. The lifecycle turns
        // Started only once the thread exists.
        downloadThread = std::thread([this] { downloadProcess(); });
        lifecycle_ = Lifecycle::Started;
        return 0;
    } catch (const std::system_error& error) {
        const char* what = error.what();
        Report(kFunction, u"Exception starting cache download thread. code: %d what: %hs",
               error.code().value(), what != nullptr && *what != '\0' ? what : "Unknown exception");
        return MODULE_STATUS_UNSUCCESSFUL;
    } catch (...) {
        Report(kFunction, u"Unknown Exception in CVessoryModuleImpl::start()");
        return MODULE_STATUS_UNKNOWN_EXCEPTION;
    }
}

Ostrand::ModuleStatus CVessoryModuleImpl::stop() {
    // The flag goes first: a download thread storing its next manager sees it (under the
    // manager lock) and starts no transfer; one already stored is aborted here, and the abort
    // holds for a transfer that has not begun yet.
    stopRequested.exchange(true);
    // Stopping the queue wakes a waitAndPop in progress with false and drops the digests still
    // queued.
    digestQueue.stop();
    {
        std::lock_guard<std::mutex> lock(managerMutex_);
        // The abort runs under the same lock UpdateFromDigest stores its manager with: either this
        // sees the new manager, or the thread sees the flag and returns.
        if (activeCacheManager) {
            activeCacheManager->AbortDownload();
        }
    }
    // The lifecycle is set before the join, so the destructor does not call stop a second time.
    lifecycle_ = Lifecycle::Stopped;
    if (downloadThread.joinable()) {
        downloadThread.join();
    }
    // After the join, so no update attaches a hive again once the registry was emptied.
    parts_.facade->Registry().detachAll();
    return 0;
}

void CVessoryModuleImpl::downloadProcess() {
    constexpr char16_t kFunction[] = u"CVessoryModuleImpl::downloadProcess";
    // The update asks Marl for the enrollment; this thread has no COM of its own otherwise.
    AutoCOMController com;
    // After stop, waitAndPop returns false and this check ends the loop.
    while (!stopRequested.load()) {
        QueuedDigest digest;
        if (!digestQueue.waitAndPop(digest)) {
            continue;
        }
        // An exception escaping one digest's update (an allocation failure, say) is reported and
        // the thread goes on with the next digest, as a failed update does.
        Ostrand::guardedCall(kFunction, [&]() -> Ostrand::ModuleStatus {
            UpdateFromDigest(digest);
            return 0;
        });
    }
}

void CVessoryModuleImpl::UpdateFromDigest(const QueuedDigest& digest) {
    constexpr char16_t kFunction[] = u"CVessoryModuleImpl::downloadProcess";
    // An optional hook, run on the download thread after each pop and before any manager is made.
    if (parts_.afterPop) {
        parts_.afterPop();
    }
    // The maker may return null. Storing it anyway replaces the previous digest's manager, so stop
    // never aborts a finished one.
    std::shared_ptr<Messaging::ZelCacheManager> manager = parts_.makeCacheManager(digest.text);
    {
        std::lock_guard<std::mutex> lock(managerMutex_);
        activeCacheManager = manager;
        // Checked under the lock after storing, so a stop that came before the store starts no
        // transfer.
        if (stopRequested.load()) {
            return;
        }
    }
    if (!manager) {
        return;
    }
    const std::u16string applicationId = manager->ApplicationId();
    // The key is lowercased UTF-8, so application ids differing only in case share one pending
    // retry.
    const std::string application = helper::ToLowerA(helper::ToUTF8(applicationId));
    if (!TakeTurn(application, digest)) {
        ZEL_LOG(LevelInformation, kFunction,
                u"The digest of %s queued again is dropped: a newer digest of it was taken since",
                applicationId);
        return;
    }
    const DWORD result = Ostrand::guardedCall(
        kFunction, [&]() -> Ostrand::ModuleStatus { return manager->UpgradeVault(); });
    // The version installed already is no failure: it answers 0, so every code is a failure.
    if (result != 0) {
        Report(kFunction, u"Failed to upgrade the vault. Code: %d", result);
    }
    // Temporary files are deleted whatever the result, before any retry is queued.
    manager->DeleteTempFiles();
    // Only a busy hive is tried again; every other failure ends with the report above.
    if (result == kErrorHiveBusy) {
        TryAgainLater(applicationId, application, digest);
    }
}

// For example, digest A finds the hive busy and goes back with retries 1, mark 5, and
// pending[app]=5. If A comes round first, 5 matches and it runs. If a new digest B of the same app
// arrives first, B runs and erases the entry, and A is then refused.
bool CVessoryModuleImpl::TakeTurn(const std::string& application, const QueuedDigest& digest) {
    const auto pending = pendingRetries_.find(application);
    const bool itsTurn = pending != pendingRetries_.end() && pending->second == digest.retryMark;
    // A digest as it arrived (retries 0) always runs.
    if (digest.retries > 0 && !itsTurn) {
        return false;
    }
    // This digest runs now: one of its application queued again earlier is older and goes.
    if (pending != pendingRetries_.end()) {
        pendingRetries_.erase(pending);
    }
    return true;
}

void CVessoryModuleImpl::TryAgainLater(const std::u16string& applicationId,
                                       const std::string& application, QueuedDigest digest) {
    constexpr char16_t kFunction[] = u"CVessoryModuleImpl::downloadProcess";
    // A limit of N allows N+1 tries in all, since retries counts the put-backs after the first
    // try.
    if (digest.retries >= kBusyVaultRetries) {
        Report(kFunction, u"The vault of %s stayed busy; its digest is given up after %d tries",
               applicationId, static_cast<DWORD>(digest.retries + 1));
        return;
    }
    ++digest.retries;
    // Marks come from a counter that only grows, so each put-back has its own mark and only the
    // latest one of an application is honoured.
    digest.retryMark = ++lastRetryMark_;
    // Copied before the move below, because the log and the pending entry still need them.
    const unsigned retries = digest.retries;
    const uint64_t mark = digest.retryMark;
    // The pending mark is recorded only once the digest is back in the queue; a stopped queue
    // records nothing.
    if (!digestQueue.pushBack(std::move(digest))) {
        return;  // stopped
    }
    pendingRetries_[application] = mark;
    ZEL_LOG(LevelError, kFunction,
            u"The vault of %s was busy; its digest is queued again (retry %d of %d)", applicationId,
            static_cast<DWORD>(retries), static_cast<DWORD>(kBusyVaultRetries));
}

bool CVessoryModuleImpl::Refused(const char16_t* function, const Ostrand::Message& message,
                                 Accept accept) const {
    Ostrand::OriginatorRule rule;
    if (accept == Accept::TrustedOrConsole) {
        // TrustedOrConsole also accepts the active console session; Trusted leaves the rule at its
        // default.
        rule.alsoSession = parts_.consoleSession();
    }
    return Ostrand::refuseOriginator(function, message, rule);
}

Ostrand::ModuleStatus CVessoryModuleImpl::Reply(const char16_t* function,
                                                const std::shared_ptr<Ostrand::Message>& message,
                                                const std::u16string& name,
                                                const std::u16string& payload) {
    // The reply is built from the request with kSender. When it cannot be made, DATA_ERROR is
    // returned and nothing is published.
    auto reply = message->createReply(name, kSender, payload);
    if (!reply) {
        Report(function, u"Error preparing reply %ls", name);
        return MODULE_STATUS_DATA_ERROR;
    }
    return publish(reply);
}

Ostrand::ModuleStatus CVessoryModuleImpl::onDigestAvailable(
    const std::shared_ptr<Ostrand::Message>& message) {
    constexpr char16_t kFunction[] = u"CVessoryModuleImpl::onDigestAvailable";
    if (!message) {
        ZEL_LOG(LevelError, kFunction, u"Invalid message handle is received");
        return MODULE_STATUS_DATA_ERROR;
    }
    const std::u16string& payload = message->getPayload();
    // The reply below is "Success" whether the digest was queued, empty, refused, or turned away
    // by a stopped queue.
    if (payload.empty()) {
        ZEL_LOG(LevelError, kFunction, u"Invalid data in message payload onDigestAvailable");
    } else if (!Refused(kFunction, *message, Accept::Trusted)) {
        digestQueue.push(payload);
    }
    return Reply(kFunction, message, Messaging::MessageName::kDigestReply, u"Success");
}

Ostrand::ModuleStatus CVessoryModuleImpl::ReplyWithCode(
    const char16_t* function, const char16_t* handler,
    const std::shared_ptr<Ostrand::Message>& message, const std::u16string& replyName,
    uint32_t result, const std::u16string& text) {
    // On success the reply is replyName.succeeded with text. Otherwise it is replyName.failed with
    // the status as a signed decimal, for example ERROR_ACCESS_DENIED gives "5".
    if (result == Messaging::kStatusSuccess) {
        ZEL_LOG(LevelInformation, function, u"%s response %s", handler, text);
        return Reply(function, message, replyName + u".succeeded", text);
    }
    const std::u16string code = helper::ToWString(std::to_string(static_cast<int32_t>(result)));
    ZEL_LOG(LevelInformation, function, u"%s error response %s", handler, code);
    return Reply(function, message, replyName + u".failed", code);
}

Ostrand::ModuleStatus CVessoryModuleImpl::onZELAbout(
    const std::shared_ptr<Ostrand::Message>& message) {
    constexpr char16_t kFunction[] = u"CVessoryModuleImpl::onZELAbout";
    if (!message) {
        ZEL_LOG(LevelError, kFunction, u"Invalid message handle is received");
        return MODULE_STATUS_DATA_ERROR;
    }
    std::u16string about;
    // A shim is made per request with the module's facilitator maker, and the call runs on the bus
    // thread.
    const uint32_t result = CVessoryFacadeShim(parts_.makeFacilitator).GetZELAbout(about);
    return ReplyWithCode(kFunction, u"onZELAbout", message, Messaging::MessageName::kAboutReply,
                         result, about);
}

Ostrand::ModuleStatus CVessoryModuleImpl::onZELCategoryStatus(
    const std::shared_ptr<Ostrand::Message>& message) {
    constexpr char16_t kFunction[] = u"CVessoryModuleImpl::onZELCategoryStatus";
    if (!message) {
        ZEL_LOG(LevelError, kFunction, u"Invalid message handle is received");
        return MODULE_STATUS_DATA_ERROR;
    }
    const std::u16string& payload = message->getPayload();
    // An empty request gets no reply at all, only DATA_ERROR, unlike the digest handler, which
    // always replies.
    if (payload.empty()) {
        ZEL_LOG(LevelError, kFunction, u"onZELCategoryStatus request payload is empty");
        return MODULE_STATUS_DATA_ERROR;
    }
    ZEL_LOG(LevelInformation, kFunction, u"onZELCategoryStatus request %s", payload);
    // COM is held only for the length of this request on the bus thread.
    AutoCOMController com;
    std::u16string status;
    const uint32_t result =
        CVessoryFacadeShim(parts_.makeFacilitator).GetCategoryStatus(payload, status);
    return ReplyWithCode(kFunction, u"onZELCategoryStatus", message,
                         Messaging::MessageName::kCategoryStatusReply, result, status);
}

Ostrand::ModuleStatus CVessoryModuleImpl::onZELGetLiveMessage(
    const std::shared_ptr<Ostrand::Message>& message) {
    constexpr char16_t kFunction[] = u"CVessoryModuleImpl::onZELGetLiveMessage";
    constexpr uint32_t kAccessDenied = ERROR_ACCESS_DENIED;
    if (!message) {
        ZEL_LOG(LevelError, kFunction, u"Invalid message handle is received");
        return MODULE_STATUS_DATA_ERROR;
    }
    const std::u16string& payload = message->getPayload();
    if (payload.empty()) {
        ZEL_LOG(LevelError, kFunction, u"onZELGetLiveMessage request payload is empty");
        return MODULE_STATUS_DATA_ERROR;
    }
    ZEL_LOG(LevelInformation, kFunction, u"onZELGetLiveMessage request %s", payload);
    // The sender is checked after the payload is logged. A refused sender gets a .failed reply
    // with the access-denied code rather than no answer.
    if (Refused(kFunction, *message, Accept::TrustedOrConsole)) {
        return ReplyWithCode(kFunction, u"onZELGetLiveMessage", message,
                             Messaging::MessageName::kLiveReply, kAccessDenied, u"");
    }
    AutoCOMController com;
    std::u16string live;
    const uint32_t result =
        CVessoryFacadeShim(parts_.makeFacilitator).GetLiveMessage(payload, live);
    return ReplyWithCode(kFunction, u"onZELGetLiveMessage", message,
                         Messaging::MessageName::kLiveReply, result, live);
}
