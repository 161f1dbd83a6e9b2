// Runs the sequencer's show-request builder on arbitrary payloads of "zel.message.show". The first
// byte chooses how the rest becomes UTF-16 (bit 0 as in FuzzSupport.h). A built request must
// name an application, carry its payload as JSON with the creation time, and answer its
// scheduling questions (times in milliseconds) without overflowing.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "diagnostics/exception/ExceptionReporter.h"
#include "messaging/json/JSONFormatter.h"
#include "modules/sequencer/request/CMsgRequestBuilder.h"

using zelfuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zelfuzz::QuietLogs();
    // Refusals are reported as exceptions; the report ends at the missing telemetry client.
    static const bool reportsDropped = [] {
        ExceptionReporting::SetReportFactories({[] { return nullptr; }, {}});
        return true;
    }();
    (void)reportsDropped;
    if (size == 0) {
        return 0;
    }
    static const auto services = std::make_shared<const RequestServices>();
    const std::u16string payload = zelfuzz::Utf16Of(data + 1, size - 1, (data[0] & 1) != 0);
    RequestPtr request = CMsgRequestBuilder(services).PrepareRequest(payload);
    if (!request) {
        return 0;
    }
    Check(!request->getMessagingParams().GetAppID().empty());
    Quillon::JSONFormatter stored;
    Check(stored.Parse(request->getPayload()));
    uint64_t stamp = 0;
    Check(stored.GetUInt64(u"request_timestamp", stamp) && stamp == request->getCreationTime());
    (void)request->getTimeToDue();
    (void)request->isDue();
    (void)request->isExpired();
    (void)request->getRescheduleDelay();
    (void)request->getAmretryDelay();
    (void)request->getAmretryMaxCount();
    return 0;
}
