// The questions the sequencer asks about the user's session, each one bus request: whether a
// message may be shown now, and whether the alert manager and the sequencer are idle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "framework/ModuleStatus.h"
#include "framework/bus/Message.h"
#include "framework/bus/MessageBusClient.h"

class IUserEnvironmentDetector {
public:
    // Environment bits; the first five block a message when set, the last three are needed.
    static constexpr uint32_t kMetroMode = 0x1;
    static constexpr uint32_t kLocked = 0x2;
    static constexpr uint32_t kFullScreen = 0x4;
    static constexpr uint32_t kScreenSaver = 0x8;
    static constexpr uint32_t kRetailMode = 0x10;
    static constexpr uint32_t kNetworkConnected = 0x20000000;
    static constexpr uint32_t kAlertManagerIdle = 0x40000000;
    static constexpr uint32_t kSequencerIdle = 0x80000000;
    // The mask the dispatch thread and the environment query ask with.
    static constexpr uint32_t kDispatchMask = 0x2000001F;

    virtual ~IUserEnvironmentDetector() = default;
    virtual bool inMetroMode() = 0;
    virtual bool inLockedMode() = 0;
    virtual bool inRetailMode() = 0;
    virtual bool inConnectedMode() = 0;
    virtual bool inFullscreenMode() = 0;
    virtual bool inScreenSaverMode() = 0;
    virtual bool isAMIdle() = 0;
    virtual bool isGateIdle() = 0;
    // The environment word for the bits of the mask that have a query.
    virtual uint32_t GetEnvironmentState(uint32_t mask) = 0;
    virtual Ostrand::ModuleStatus RequestStatus(const std::u16string& requestName,
                                                std::u16string& replyName) = 0;
    virtual Ostrand::ModuleStatus RequestStatusEx(const std::u16string& requestName,
                                                  std::u16string& replyName,
                                                  std::u16string& replyPayload) = 0;
    virtual std::unique_ptr<Ostrand::MessageBus> getMessageBusClient() = 0;
    virtual std::shared_ptr<Ostrand::Message> createMessage(const std::u16string& name,
                                                            const std::u16string& sender,
                                                            const std::u16string& payload) = 0;
};
