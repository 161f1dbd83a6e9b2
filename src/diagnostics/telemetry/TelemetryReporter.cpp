/*
 * Reports telemetry events through the client API as a JSON document. The document holds an event
 * object with the application id, the event type and a Unix-seconds timestamp, plus an event_data
 * object with each name-value pair of the data as strings. Report checks the application id, the
 * client and the event type, reads the clock, builds the document, logs it and hands it to the
 * client as a BSTR. Each failed step is logged and returns false; only a failed BSTR allocation
 * throws.
 */
#include "diagnostics/telemetry/TelemetryReporter.h"

#include <new>

#include "diagnostics/ETWLogging.h"
#include "foundation/com/UniqueBstr.h"

namespace Ostrand {
namespace {

constexpr char16_t kFunction[] = u"Ostrand::TelemetryReporter::Report";

void AppendString(std::u16string& out, const std::u16string& text) {
    static constexpr char16_t kHex[] = u"0123456789abcdef";
    out.push_back(u'"');
    for (const char16_t c : text) {
        switch (c) {
            case u'"':
                out += u"\\\"";
                break;
            case u'\\':
                out += u"\\\\";
                break;
            case u'\n':
                out += u"\\n";
                break;
            case u'\r':
                out += u"\\r";
                break;
            case u'\t':
                out += u"\\t";
                break;
            case u'\b':
                out += u"\\b";
                break;
            case u'\f':
                out += u"\\f";
                break;
            default:
                if (c < 0x20) {
                    out += u"\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back(u'"');
}

void AppendMember(std::u16string& out, const std::u16string& name, const std::u16string& value) {
    AppendString(out, name);
    out.push_back(u':');
    AppendString(out, value);
}

}  // namespace

TelemetryReporter::TelemetryReporter(std::shared_ptr<MarlClientAPI> client,
                                     std::u16string applicationId)
    : TelemetryReporter(std::move(client), std::move(applicationId), nullptr) {}

// The two-argument constructor passes a null clock, which this constructor replaces with the
// system clock.
TelemetryReporter::TelemetryReporter(std::shared_ptr<MarlClientAPI> client,
                                     std::u16string applicationId,
                                     std::shared_ptr<Ambertide::Clock> clock)
    : applicationId_(std::move(applicationId)),
      client_(std::move(client)),
      clock_(clock ? std::move(clock) : Ambertide::SystemClock()) {}

bool TelemetryReporter::ReportException(const TelemetryEventData& data) {
    return Report(u"Exception", data);
}

bool TelemetryReporter::ReportLog(const TelemetryEventData& data) {
    return Report(u"Log", data);
}

std::u16string TelemetryReporter::BuildDocument(const std::u16string& applicationId,
                                                const std::u16string& eventType, int64_t seconds,
                                                const TelemetryEventData& data) {
    std::u16string out = u"{\"event\":{";
    AppendMember(out, u"ApplicationID", applicationId);
    out.push_back(u',');
    AppendMember(out, u"EventType", eventType);
    out.push_back(u',');
    // The timestamp is written as a quoted decimal string, so 1700000000 becomes "1700000000", not
    // a JSON number.
    AppendMember(out, u"Timestamp", Ambertide::text::Format(u"%lld", seconds));
    out += u",\"event_data\":{";
    bool first = true;
    // Members follow the iteration order of data. Only the first has no leading comma, and empty
    // data gives "event_data":{}.
    for (const auto& [name, value] : data) {
        if (!first) {
            out.push_back(u',');
        }
        first = false;
        AppendMember(out, name, value);
    }
    // Closes event_data, then event, then the outer object.
    out += u"}}}";
    return out;
}

bool TelemetryReporter::Report(const std::u16string& eventType, const TelemetryEventData& data) {
    // The three checks run before the clock is read, so an invalid call never reaches the client.
    if (applicationId_.empty()) {
        ZEL_LOG(ETWLogging::LevelError, kFunction, u"Supplied app_id is empty");
        return false;
    }
    if (!client_ || !client_->IsInitialized()) {
        ZEL_LOG(ETWLogging::LevelError, kFunction, u"Supplied marl client api is invalid");
        return false;
    }
    if (eventType.empty()) {
        ZEL_LOG(ETWLogging::LevelError, kFunction, u"No event type supplied.");
        return false;
    }
    // Seconds are 64-bit, so the reporter keeps working after 2038; only a clock before 1970
    // (its seconds wrapped past the top) cannot be given.
    const int64_t seconds = static_cast<int64_t>(clock_->UnixSeconds());
    if (seconds < 0) {
        ZEL_LOG(ETWLogging::LevelError, kFunction, u"Failed to get timestamp.");
        return false;
    }
    const std::u16string document = BuildDocument(applicationId_, eventType, seconds, data);
    ZEL_LOG(ETWLogging::LevelNormal, kFunction, u"Telemetry json: %s", document);
    // SysAllocString returns null when it cannot allocate; that is raised as bad_alloc instead of
    // being reported as a false result.
    Ambertide::com::UniqueBstr text(SysAllocString(document.c_str()));
    if (!text) {
        throw std::bad_alloc();
    }
    // The client gets the whole document as one BSTR. A failing HRESULT is logged in hex and gives
    // false, while any success code counts as reported.
    const HRESULT hr = client_->ReportEvent(text.Get());
    if (FAILED(hr)) {
        ZEL_LOG(ETWLogging::LevelError, kFunction, u"ReportEvent failed with result 0x%08X", hr);
        return false;
    }
    return true;
}

}  // namespace Ostrand
