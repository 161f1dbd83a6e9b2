/*
 * Implements the sequencer module's life cycle over the base module's bus calls. initialize binds
 * six handlers by message name, subscribes them and records each success in subscribed_, then
 * builds the request host and the sequencer from it. start runs the sequencer and the shared
 * dispatch machinery, and stop and the destructor undo these. Handlers first check the stamped
 * sender with Refused, then either queue a show request, answer a query through Reply, or prompt
 * the sequencer.
 */
#include "modules/sequencer/module/COrdlaneModuleImpl.h"

#include <processthreadsapi.h>

#include "diagnostics/exception/QnException.h"
#include "diagnostics/ETWLogging.h"
#include "foundation/HelperFunctions.h"
#include "framework/Guard.h"
#include "framework/bus/MessageOriginator.h"
#include "modules/sequencer/environment/CUserEnvironmentDetector.h"
#include "modules/sequencer/request/CMsgRequestBuilder.h"
#include "modules/sequencer/sequence/CMsgRequestHost.h"
#include "modules/sequencer/web/CZelWebRequest.h"
#include "foundation/logging/FormatAt.h"
#include "messaging/json/MessageNames.h"

using ETWLogging::LevelError;
using ETWLogging::LevelInformation;

namespace {

// Logs an error under this module's name, taking the line and text from the FormatAt argument.
template <typename... Args>
void Report(const char16_t* function, Ambertide::FormatAt format, const Args&... args) {
    LogException(u"COrdlaneModuleImpl", function, format.line, u"12000008", u"Error", format.text,
                 args...);
}

std::u16string Decimal(uint64_t value) {
    return helper::ToWString(std::to_string(value));
}

}  // namespace

// An empty Parts makes every collaborator the real one.
COrdlaneModuleImpl::COrdlaneModuleImpl() : COrdlaneModuleImpl(Parts{}) {}

COrdlaneModuleImpl::COrdlaneModuleImpl(Parts parts)
    : parts_(std::move(parts)),
      singletons_(parts_.singletons != nullptr ? *parts_.singletons
                                               : SequencerSingletons::Instance()) {
    if (!parts_.clock) {
        // The clock is filled in first because the default sequencer factory below captures
        // parts_.clock by value; were this step later, it would capture an empty pointer.
        parts_.clock = Ambertide::SystemClock();
    }
    if (!parts_.makeHost) {
        parts_.makeHost = [] { return std::make_shared<Messaging::CMsgRequestHost>(); };
    }
    if (!parts_.makeSequencer) {
        parts_.makeSequencer = [clock = parts_.clock](auto host) {
            return std::make_shared<Messaging::Ordlane>(std::move(host), clock);
        };
    }
    if (!parts_.makeDetector) {
        // Each call makes a fresh detector; onQueryUserEnvironment builds one per query and drops
        // it afterwards.
        parts_.makeDetector = [] { return std::make_unique<CUserEnvironmentDetector>(); };
    }
    if (!parts_.createWebRequest) {
        parts_.createWebRequest = [](IMsgRequest& request) {
            return Messaging::createZelWebRequest(&request);
        };
    }
}

COrdlaneModuleImpl::~COrdlaneModuleImpl() {
    // The manager stops only a module that started, and the bus client outlives this object:
    // subscriptions left by a failed initialise or start go first, so no handler reaches what
    // is released below (or this object once it is gone).
    Ostrand::guardedCall(u"COrdlaneModuleImpl::~COrdlaneModuleImpl", [this] {
        Unsubscribe();
        return Ostrand::ModuleStatus(0);
    });
    // A failed start leaves the thread running: stop it before the sequencer joins it.
    if (sequencer_) {
        sequencer_->Stop();
    }
    handlers_.clear();
    sequencer_.reset();
    host_.reset();
    // A show queued before a start that failed: nothing serves it now, and its report must not
    // wait for the library's objects to go at unload. A queue that runs (another module object
    // of the library started it) keeps its requests.
    if (!singletons_.started()) {
        singletons_.abortQueued();
    }
}

void COrdlaneModuleImpl::Unsubscribe() {
    // Each recorded name is unsubscribed and the list emptied, so stop followed by the destructor
    // unsubscribes only once.
    for (const auto& name : subscribed_) {
        unsubscribe(name);
    }
    subscribed_.clear();
}

Ostrand::ModuleStatus COrdlaneModuleImpl::initialize() {
    constexpr char16_t kFunction[] = u"COrdlaneModuleImpl::initialize";
    ZEL_LOG(LevelInformation, kFunction, u"Initializing Sequencer module");
    // Each handler captures the message name, which also serves as guardedCall's function label,
    // and the member function to call.
    auto bind = [this](const char16_t* name, auto method) {
        handlers_[name] = [this, name, method](const std::shared_ptr<Ostrand::Message>& message) {
            return Ostrand::guardedCall(name, [&] { return (this->*method)(message); });
        };
    };
    bind(Messaging::MessageName::kShow, &COrdlaneModuleImpl::onZelMessageShow);
    bind(Messaging::MessageName::kQueryUserEnvironment,
         &COrdlaneModuleImpl::onQueryUserEnvironment);
    bind(Messaging::MessageName::kContentAcknowledgment,
         &COrdlaneModuleImpl::onZELPluginContentAcknowledgment);
    bind(Messaging::MessageName::kQuerySequencerState, &COrdlaneModuleImpl::onQuerySequencerState);
    bind(Messaging::MessageName::kSequencerUnload, &COrdlaneModuleImpl::onModuleUnload);
    bind(u"AlertManager.ActiveSession.QueueStatus.Idle",
         &COrdlaneModuleImpl::onAlertManagerQueueIdle);
    // handlers_ is a std::map, so subscription runs in name order, not the order bound above. The
    // first failure returns its status, and names already subscribed stay in subscribed_ for stop
    // or the destructor to undo.
    for (const auto& [name, handler] : handlers_) {
        const Ostrand::ModuleStatus status = subscribe(name, handler);
        if (status != 0) {
            Report(kFunction, u"Failed to subscribe for message %ls. Code %ld", name, status);
            return status;
        }
        subscribed_.push_back(name);
    }
    // The host is made before the sequencer because the sequencer is built from it and shares it.
    host_ = parts_.makeHost();
    if (!host_) {
        Report(kFunction, u"Failed to create requestHost instance");
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    sequencer_ = parts_.makeSequencer(host_);
    if (!sequencer_) {
        Report(kFunction, u"Failed to create sequencer instance");
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    // The web request factory reaches the shared singletons only after every step above succeeded.
    singletons_.setWebRequestFactory(parts_.createWebRequest);
    ZEL_LOG(LevelInformation, kFunction, u"Sequencer module initialized");
    return 0;
}

Ostrand::ModuleStatus COrdlaneModuleImpl::start() {
    ZEL_LOG(LevelInformation, u"COrdlaneModuleImpl::start", u"Starting Sequencer module");
    // Without a sequencer, initialize failed or never ran.
    if (!sequencer_) {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    // The sequencer runs before the dispatch machinery starts; when singletons_.start fails, the
    // sequencer is left running for the destructor to stop.
    sequencer_->Start();
    if (!singletons_.start(host_)) {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    // Pauses kStartPause (500) on the injected clock before reporting success.
    parts_.clock->Sleep(kStartPause);
    return 0;
}

Ostrand::ModuleStatus COrdlaneModuleImpl::stop() {
    ZEL_LOG(LevelInformation, u"COrdlaneModuleImpl::stop", u"Stopping Sequencer module");
    // Unsubscribing waits for handlers still running, so none reaches what stops below.
    Unsubscribe();
    // The dispatch machinery stops before the sequencer is stopped and joined.
    singletons_.stop();
    if (sequencer_) {
        sequencer_->Stop();
        sequencer_->Join();
    }
    // A request the sequencer was executing may have been rescheduled into the stopped queue:
    // it is aborted now, with its report, while the module still runs (not when the library's
    // objects go at unload or process exit).
    singletons_.abortQueued();
    return 0;
}

Ostrand::ModuleStatus COrdlaneModuleImpl::uninitialize() {
    ZEL_LOG(LevelInformation, u"COrdlaneModuleImpl::uninitialize", u"Unloading Sequencer module");
    return 0;
}

bool COrdlaneModuleImpl::Refused(const char16_t* function, const Ostrand::Message& message,
                                 Accept accept) {
    Ostrand::OriginatorRule rule;
    // Accept::TrustedUser leaves the rule's default; only ThisProcess narrows it to this process's
    // own messages.
    rule.thisProcessOnly = accept == Accept::ThisProcess;
    return Ostrand::refuseOriginator(function, message, rule);
}

Ostrand::ModuleStatus COrdlaneModuleImpl::Reply(const char16_t* function,
                                                const std::shared_ptr<Ostrand::Message>& message,
                                                const std::u16string& name,
                                                const std::u16string& payload) {
    // Replies carry kSender as their sender; a reply that cannot be created yields
    // MODULE_STATUS_DATA_ERROR and nothing is published.
    auto reply = message->createReply(name, kSender, payload);
    if (!reply) {
        Report(function, u"Error preparing reply");
        return MODULE_STATUS_DATA_ERROR;
    }
    const Ostrand::ModuleStatus status = publish(reply);
    if (status != 0) {
        Report(function, u"Error publishing reply. Error: %d", status);
    }
    return status;
}

Ostrand::ModuleStatus COrdlaneModuleImpl::onZelMessageShow(
    const std::shared_ptr<Ostrand::Message>& message) {
    constexpr char16_t kFunction[] = u"COrdlaneModuleImpl::onZelMessageShow";
    ZEL_LOG(LevelInformation, kFunction, u"Received onZelMessageShow");
    // A missing or empty payload gets no reply at all, unlike a refused sender or an unbuildable
    // request, which both get "Failed".
    if (!message || message->getPayload().empty()) {
        Report(kFunction, u"Invalid data in message payload of onZelMessageShow");
        return MODULE_STATUS_DATA_ERROR;
    }
    std::u16string answer = u"Failed";
    if (!Refused(kFunction, *message)) {
        RequestPtr request =
            CMsgRequestBuilder(singletons_.requestServices()).PrepareRequest(message->getPayload());
        if (request) {
            // "Success" means queued on the dispatch thread, not shown; the request is moved into
            // the queue.
            answer = u"Success";
            singletons_.dispatchThread().Enqueue(std::move(request));
        }
    }
    return Reply(kFunction, message, Messaging::MessageName::kShowQueued, answer);
}

Ostrand::ModuleStatus COrdlaneModuleImpl::onQueryUserEnvironment(
    const std::shared_ptr<Ostrand::Message>& message) {
    constexpr char16_t kFunction[] = u"COrdlaneModuleImpl::onQueryUserEnvironment";
    ZEL_LOG(LevelInformation, kFunction, u"Received onQueryUserEnvironment");
    if (!message || Refused(kFunction, *message)) {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    // A null detector answers 0, which reads as no bits set.
    std::unique_ptr<IUserEnvironmentDetector> detector = parts_.makeDetector();
    const uint32_t environment =
        detector ? detector->GetEnvironmentState(kEnvironmentQueryMask) : 0;
    return Reply(kFunction, message, Messaging::MessageName::kQueryUserEnvironmentDone,
                 u"{\"Moodwell\": " + Decimal(environment) + u" }");
}

Ostrand::ModuleStatus COrdlaneModuleImpl::onZELPluginContentAcknowledgment(
    const std::shared_ptr<Ostrand::Message>& message) {
    constexpr char16_t kFunction[] = u"COrdlaneModuleImpl::onZELPluginContentAcknowledgment";
    ZEL_LOG(LevelInformation, kFunction, u"Received onZELPluginContentAcknowledgment");
    // Restarts the sequence; the handler returns 0 whether or not the message was acted on.
    if (message && !Refused(kFunction, *message) && sequencer_) {
        sequencer_->ResetSequence();
    }
    return 0;
}

Ostrand::ModuleStatus COrdlaneModuleImpl::onQuerySequencerState(
    const std::shared_ptr<Ostrand::Message>& message) {
    constexpr char16_t kFunction[] = u"COrdlaneModuleImpl::onQuerySequencerState";
    ZEL_LOG(LevelInformation, kFunction, u"Received onQuerySequencerState");
    // Checked before the sender, so without a sequencer even a trusted query gets no answer.
    if (!sequencer_) {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    if (!message || Refused(kFunction, *message)) {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    const bool idle = sequencer_->isIdle();
    return Reply(kFunction, message,
                 idle ? Messaging::MessageName::kSequencerStateIdle
                      : Messaging::MessageName::kSequencerStateBusy,
                 idle ? u"{\"idle\": 1 }" : u"{\"idle\": 0 }");
}

Ostrand::ModuleStatus COrdlaneModuleImpl::onModuleUnload(
    const std::shared_ptr<Ostrand::Message>& message) {
    constexpr char16_t kFunction[] = u"COrdlaneModuleImpl::onModuleUnload";
    ZEL_LOG(LevelInformation, kFunction, u"onModuleUnload called");
    // Only this process's own messages unload the module; any other sender's are refused.
    if (message && !Refused(kFunction, *message, Accept::ThisProcess)) {
        unload();
    }
    return 0;
}

Ostrand::ModuleStatus COrdlaneModuleImpl::onAlertManagerQueueIdle(
    const std::shared_ptr<Ostrand::Message>& message) {
    constexpr char16_t kFunction[] = u"COrdlaneModuleImpl::onAlertManagerQueueIdle";
    ZEL_LOG(LevelInformation, kFunction, u"Received onAlertManagerQueueIdle");
    if (message && !Refused(kFunction, *message) && sequencer_) {
        // Prompts the sequencer's retry when the alert manager reports its queue idle.
        sequencer_->wakeRetry();
    }
    return 0;
}
