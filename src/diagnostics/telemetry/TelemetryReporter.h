// Turns one telemetry event (a type and a flat map of text fields) into the compact JSON
// document the service platform takes and hands it to the Marl client's ReportEvent:
// {"event":{"ApplicationID":..,"EventType":..,"Timestamp":"<seconds>","event_data":{..}}}.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "foundation/time/Clock.h"
#include "platformclient/MarlClientAPI.h"

namespace Ostrand {

using TelemetryEventData = std::unordered_map<std::u16string, std::u16string>;

class TelemetryReporter {
public:
    TelemetryReporter(std::shared_ptr<MarlClientAPI> client, std::u16string applicationId);
    // As above, reading the time from clock's wall clock (null: the system's clock).
    TelemetryReporter(std::shared_ptr<MarlClientAPI> client, std::u16string applicationId,
                      std::shared_ptr<Ambertide::Clock> clock);
    virtual ~TelemetryReporter() = default;

    virtual bool ReportException(const TelemetryEventData& data);
    virtual bool ReportLog(const TelemetryEventData& data);

    // True when the service accepted the event. Refusals are logged at level 4.
    bool Report(const std::u16string& eventType, const TelemetryEventData& data);

    // The event document (exposed for the reporter's own checks).
    static std::u16string BuildDocument(const std::u16string& applicationId,
                                        const std::u16string& eventType, int64_t seconds,
                                        const TelemetryEventData& data);

private:
    std::u16string applicationId_;
    std::shared_ptr<MarlClientAPI> client_;
    std::shared_ptr<Ambertide::Clock> clock_;
};

}  // namespace Ostrand
