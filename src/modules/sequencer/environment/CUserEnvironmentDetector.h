// Answers the environment questions over the bus, one request per question with a bus client
// of its own, waiting up to five seconds for each answer. Keeps nothing between calls, so any
// number may run at once. Replies are judged by the bus: a reply from a peer that is neither
// root nor this process's user never arrives, and the question then times out.
#pragma once

#include "modules/sequencer/environment/IUserEnvironmentDetector.h"

class CUserEnvironmentDetector : public IUserEnvironmentDetector {
public:
    static constexpr ULONGLONG kRequestTimeout = 5000;

    bool inMetroMode() override;
    bool inLockedMode() override;
    bool inRetailMode() override;
    bool inConnectedMode() override;
    bool inFullscreenMode() override;
    bool inScreenSaverMode() override;
    bool isAMIdle() override;
    bool isGateIdle() override;
    uint32_t GetEnvironmentState(uint32_t mask) override;
    Ostrand::ModuleStatus RequestStatus(const std::u16string& requestName,
                                        std::u16string& replyName) override;
    Ostrand::ModuleStatus RequestStatusEx(const std::u16string& requestName,
                                          std::u16string& replyName,
                                          std::u16string& replyPayload) override;
    std::unique_ptr<Ostrand::MessageBus> getMessageBusClient() override;
    std::shared_ptr<Ostrand::Message> createMessage(const std::u16string& name,
                                                    const std::u16string& sender,
                                                    const std::u16string& payload) override;

private:
    struct StateQuery;
    bool AskState(const StateQuery& query);
};
