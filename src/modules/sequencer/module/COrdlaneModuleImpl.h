// The main object of the Ordlane module library: it subscribes the six messages the sequencer
// answers, owns the sequencer and its request host, starts and stops the library's dispatch
// machinery (SequencerSingletons) and answers the show request and the two queries.
//
// Unsolicited messages are judged by the sender the bus stamped: a show request from a peer
// that is neither root nor this process's user gets "Failed" and queues nothing, queries from
// such a peer get no answer, and acknowledgments and queue-idle notifications from it change
// nothing. The unload request counts only from this process (the dispatch thread sends it).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/time/Clock.h"
#include "framework/module/BaseModule.h"
#include "modules/sequencer/SequencerSingletons.h"
#include "modules/sequencer/environment/IUserEnvironmentDetector.h"
#include "modules/sequencer/sequence/Ordlane.h"

class COrdlaneModuleImpl : public Ostrand::BaseModule {
public:
    using Handler = std::function<Ostrand::ModuleStatus(const std::shared_ptr<Ostrand::Message>&)>;

    // What the object is built from; empty members make the real ones.
    struct Parts {
        SequencerSingletons* singletons = nullptr;
        std::shared_ptr<Ambertide::Clock> clock;
        std::function<std::shared_ptr<Messaging::IMsgRequestHost>()> makeHost;
        std::function<std::shared_ptr<Messaging::IOrdlane>(
            std::shared_ptr<Messaging::IMsgRequestHost>)>
            makeSequencer;
        std::function<std::unique_ptr<IUserEnvironmentDetector>()> makeDetector;
        // The web request of each execution; unset: the real one.
        std::function<std::unique_ptr<Messaging::IZelWebRequest>(IMsgRequest&)> createWebRequest;
    };

    static constexpr char16_t kSender[] = u"zelSequencer";
    static constexpr uint32_t kEnvironmentQueryMask = 0x2000001F;
    static constexpr DWORD kStartPause = 500;

    COrdlaneModuleImpl();
    explicit COrdlaneModuleImpl(Parts parts);
    ~COrdlaneModuleImpl() override;

    Ostrand::ModuleStatus initialize() override;
    Ostrand::ModuleStatus start() override;
    Ostrand::ModuleStatus stop() override;
    Ostrand::ModuleStatus uninitialize() override;

    Ostrand::ModuleStatus onZelMessageShow(const std::shared_ptr<Ostrand::Message>& message);
    Ostrand::ModuleStatus onQueryUserEnvironment(const std::shared_ptr<Ostrand::Message>& message);
    Ostrand::ModuleStatus onZELPluginContentAcknowledgment(
        const std::shared_ptr<Ostrand::Message>& message);
    Ostrand::ModuleStatus onQuerySequencerState(const std::shared_ptr<Ostrand::Message>& message);
    Ostrand::ModuleStatus onModuleUnload(const std::shared_ptr<Ostrand::Message>& message);
    Ostrand::ModuleStatus onAlertManagerQueueIdle(const std::shared_ptr<Ostrand::Message>& message);

    const std::shared_ptr<Messaging::IOrdlane>& sequencer() const { return sequencer_; }

private:
    // Drops the subscriptions made (the module's bus unsubscribe waits for their handlers
    // still running); results are ignored.
    void Unsubscribe();
    // Creates the reply on `message` and publishes it; failures are reported and returned.
    Ostrand::ModuleStatus Reply(const char16_t* function,
                                const std::shared_ptr<Ostrand::Message>& message,
                                const std::u16string& name, const std::u16string& payload);
    // Whose messages a handler accepts: a trusted user's (root or this process's user), or only
    // this process's own.
    enum class Accept { TrustedUser, ThisProcess };
    // Logs (level 4) a message refused for its stamped sender; true when refused.
    static bool Refused(const char16_t* function, const Ostrand::Message& message,
                        Accept accept = Accept::TrustedUser);

    Parts parts_;
    SequencerSingletons& singletons_;
    std::shared_ptr<Messaging::IOrdlane> sequencer_;
    std::shared_ptr<Messaging::IMsgRequestHost> host_;
    std::map<std::u16string, Handler> handlers_;
    // The names subscribed and not yet unsubscribed.
    std::vector<std::u16string> subscribed_;
};
