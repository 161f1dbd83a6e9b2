/*
 * A module that publishes one environment-check document when started. start calls _PublishEvent,
 * which takes CanRun's JSON, wraps it in a bus message under the module's name and publishes it,
 * then calls unload. Every failure is only logged, so initialize and start always return 0.
 */
#include "modules/envstate/module/MoodwellPublisherImpl.h"

#include "diagnostics/ETWLogging.h"
#include "framework/bus/Message.h"

namespace Messaging {

namespace {

using ETWLogging::LevelError;
using ETWLogging::LevelNormal;

}  // namespace

CUserEnvironmentState& LibraryEnvironmentState() {
    // A function-local static, created on first use and shared by every publisher built without
    // its own state.
    static CUserEnvironmentState state;
    return state;
}

CMoodwellPublisherImpl::CMoodwellPublisherImpl(CUserEnvironmentState* state)
    : state_(state != nullptr ? *state : LibraryEnvironmentState()) {}

CMoodwellPublisherImpl::~CMoodwellPublisherImpl() = default;

Ostrand::ModuleStatus CMoodwellPublisherImpl::initialize() {
    ZEL_LOG(LevelNormal, u"Messaging::CMoodwellPublisherImpl::initialize",
            u"MoodwellPublisherImpl initialize");
    return 0;
}

Ostrand::ModuleStatus CMoodwellPublisherImpl::start() {
    constexpr char16_t kFunction[] = u"Messaging::CMoodwellPublisherImpl::start";
    ZEL_LOG(LevelNormal, kFunction, u"MoodwellPublisherImpl Start");
    _PublishEvent();
    ZEL_LOG(LevelNormal, kFunction, u"_PublishEvent called");
    ZEL_LOG(LevelNormal, kFunction, u"unload() called");
    unload();
    return 0;
}

void CMoodwellPublisherImpl::_PublishEvent() {
    constexpr char16_t kFunction[] = u"Messaging::CMoodwellPublisherImpl::_PublishEvent";
    const std::u16string document = state_.CanRun();
    ZEL_LOG(LevelNormal, kFunction, u"CanRun return value = %s", document);
    // An empty document publishes nothing.
    if (document.empty()) {
        return;
    }
    auto message = Ostrand::Message::create(kMessageName, getName(), document);
    if (!message) {
        ZEL_LOG(LevelError, kFunction, u"Could not create the message; nothing is published.");
        return;
    }
    ZEL_LOG(LevelNormal, kFunction, u"Publishing the event.");
    const Ostrand::ModuleStatus status = publish(message);
    ZEL_LOG(LevelNormal, kFunction, u"Published the Event result = %d", status);
    // A non-zero status is only logged; start still unloads afterwards.
    if (status != 0) {
        ZEL_LOG(LevelError, kFunction, u"publish failed with error: %ld",
                static_cast<long>(status));
    }
}

}  // namespace Messaging
