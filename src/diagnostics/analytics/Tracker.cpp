/*
 * Builds and sends one analytics event. CEvent collects properties through the fluent Add, which
 * keeps private "__" names out and routes the rest through the virtual SetProperty. CTracker::Send
 * then stamps the API version, the tracker type and both clock readings, and hands the set to a
 * fresh connector that connects, sends and disconnects within the call. No delivery result is
 * checked.
 */
#include "diagnostics/analytics/Tracker.h"

#include <chrono>

#include <windows.h>

#include "diagnostics/ETWLogging.h"
#include "diagnostics/analytics/SDKConnector.h"
#include "foundation/text/WideFormat.h"

namespace Ostrand::Analytics {
namespace internal {
namespace {

constexpr char16_t kFluentAdd[] =
    u"Ostrand::Analytics::internal::CFluentTracker<class Ostrand::Analytics::v2::CEvent,class "
    u"Ostrand::Analytics::internal::CTracker>::Add";
// The fluent operations live in the tracker's header; their log lines name it.
constexpr char16_t kTrackerHeader[] = u"diagnostics/analytics/Tracker.h";

// Writes a signed 64-bit decimal; for example, -5 becomes "-5".
std::u16string Decimal(int64_t value) {
    return Ambertide::text::Format(u"%I64d", value);
}

}  // namespace

// The level is checked first, so the message is formatted only when warnings are logged.
void LogRefusedDimension(const std::u16string& name, const std::u16string& value) {
    if (ETWLogging::IsLogLevelEnabled(ETWLogging::LevelWarning)) {
        ETWLogging::LogMessage(ETWLogging::LevelWarning, kTrackerHeader, kFluentAdd, 224,
                               u"Illegal request to add private dimension ('%s ='%s') - Ignored",
                               name, value);
    }
}

void LogNullDimensionName() {
    if (ETWLogging::IsLogLevelEnabled(ETWLogging::LevelWarning)) {
        ETWLogging::LogMessage(ETWLogging::LevelWarning, kTrackerHeader, kFluentAdd, 131,
                               u"Adding dimension with a [null] name - ignored.");
    }
}

void WriteRecordCreated(int64_t secondsSince1970, PropertySet& properties) {
    // Days are counted in 64 bits, so any count of seconds converts; only years of four digits
    // make a date the format can hold.
    const int64_t days = secondsSince1970 / 86400 - (secondsSince1970 % 86400 < 0 ? 1 : 0);
    constexpr int64_t kFirstDay = -719162;  // 0001-01-01
    constexpr int64_t kLastDay = 2932896;   // 9999-12-31
    if (days < kFirstDay || days > kLastDay) {
        properties[u"__record.created.raw"] = Decimal(secondsSince1970);
        return;
    }
    // Always in 0..86399, because days was floored.
    const int64_t secondOfDay = secondsSince1970 - days * 86400;
    const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};
    properties[u"__record.created"] = Ambertide::text::Format(
        u"%04d-%02u-%02u %02I64d:%02I64d:%02I64dZ", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), secondOfDay / 3600,
        secondOfDay / 60 % 60, secondOfDay % 60);
}

CTracker::_Impl::_Impl(std::u16string trackerType, std::shared_ptr<Ambertide::Clock> trackerClock)
    : type(std::move(trackerType)),
      clock(trackerClock ? std::move(trackerClock) : Ambertide::SystemClock()) {}

CTracker::_Impl::~_Impl() = default;

CTracker::CTracker(std::u16string type, std::shared_ptr<Ambertide::Clock> clock)
    : impl_(std::make_unique<_Impl>(std::move(type), std::move(clock))) {}

CTracker::~CTracker() = default;

void CTracker::Send() {
    PropertySet& properties = impl_->properties;
    // These are written at every Send after the caller's values, so a caller's own "Tracker.Type"
    // is overwritten.
    properties[u"__track.api.version"] = u"1.2.0";
    properties[u"Tracker.Type"] = impl_->type;
    // A wall clock before 1970 wraps in the clock and back here.
    WriteRecordCreated(static_cast<int64_t>(impl_->clock->UnixSeconds()), properties);
    // Whole seconds of the performance counter (the unbiased interrupt time); 0 when it cannot
    // be read.
    properties[u"__record.created.seconds"] =
        Decimal(static_cast<int64_t>(impl_->clock->InterruptTime() / 1000));

    // A new connector is made for each Send, so the transport is chosen afresh every time.
    CSDKConnector connector;
    connector.Connect();
    connector.Send(properties);
    connector.Disconnect();
}

void CTracker::SetProperty(const std::u16string& name, const std::u16string& value) {
    if (!name.empty()) {
        // An existing value is replaced. The bookkeeping names are written through this same map,
        // so a second Send overwrites them.
        impl_->properties[name] = value;
    }
}

const PropertySet& CTracker::Properties() const {
    return impl_->properties;
}

}  // namespace internal

namespace v2 {

CEvent::CEvent(const std::u16string& name, std::shared_ptr<Ambertide::Clock> clock)
    : CFluentTracker(u"event", std::move(clock)) {
    // Goes through Add, so the stored value passes through CEvent::SetProperty.
    Add(u"UniqueIdentifier", name);
}

CEvent::~CEvent() = default;

void CEvent::Send() {
    CTracker::Send();
}

void CEvent::SetProperty(const std::u16string& name, const std::u16string& value) {
    CTracker::SetProperty(name, value);
}

void CEvent::SetCategory(const std::u16string& category) {
    SetProperty(u"Event.Category", category);
}

void CEvent::SetCategory(const char16_t* category) {
    // A null category becomes an empty value instead of being dereferenced.
    Add(u"Event.Category", category);
}

void CEvent::SetAction(const std::u16string& action) {
    SetProperty(u"Event.Action", action);
}

void CEvent::SetAction(const char16_t* action) {
    Add(u"Event.Action", action);
}

void CEvent::SetLabel(const std::u16string& label) {
    SetProperty(u"Event.Label", label);
}

void CEvent::SetLabel(const char16_t* label) {
    Add(u"Event.Label", label);
}

void CEvent::SetValue(int32_t value) {
    // For example, -7 is stored as "-7".
    Add(u"Event.Value", Ambertide::text::Format(u"%d", value));
}

}  // namespace v2
}  // namespace Ostrand::Analytics
