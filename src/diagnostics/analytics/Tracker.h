// Analytics events: one event collects named text properties ("dimensions"), adds the
// bookkeeping properties every event carries and hands the set to a transport (Transports.h).
// Names starting "__" are private: only the tracker and the connector write them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "diagnostics/analytics/PropertySet.h"
#include "foundation/time/Clock.h"

namespace Ostrand::Analytics {
namespace internal {

// A tracker of one type ("event", "screen", "exception" or "timing") and its properties.
class CTracker {
public:
    class _Impl {
    public:
        _Impl(std::u16string type, std::shared_ptr<Ambertide::Clock> clock);
        virtual ~_Impl();

        std::u16string type;
        PropertySet properties;
        // Gives the event's creation time and the machine's seconds since start.
        std::shared_ptr<Ambertide::Clock> clock;
    };

    // Without a clock, the system's.
    explicit CTracker(std::u16string type, std::shared_ptr<Ambertide::Clock> clock = nullptr);
    virtual ~CTracker();
    CTracker(const CTracker&) = delete;
    CTracker& operator=(const CTracker&) = delete;

    // Adds the bookkeeping properties and sends the set through a connector. Nothing is
    // reported back: an event that cannot be delivered is dropped.
    virtual void Send();
    // Sets (or replaces) one property; an empty name is ignored.
    virtual void SetProperty(const std::u16string& name, const std::u16string& value);

    // The properties as they stand (for tests and transports that look at an event).
    const PropertySet& Properties() const;

private:
    std::unique_ptr<_Impl> impl_;
};

// Writes "__record.created" (UTC, "YYYY-MM-DD hh:mm:ssZ") for the seconds since 1970, or
// "__record.created.raw" with the seconds in decimal when they give no calendar date of four-digit
// year.
void WriteRecordCreated(int64_t secondsSince1970, PropertySet& properties);

// Logs a refused private dimension or a null dimension name at level 2.
void LogRefusedDimension(const std::u16string& name, const std::u16string& value);
void LogNullDimensionName();

// The fluent operations of a tracker; each answers the tracker for chaining.
template <typename Derived, typename Base>
class CFluentTracker : public Base {
public:
    using Base::Base;

    // Private names ("__...") are refused with a log line; others become properties.
    Derived& Add(const std::u16string& name, const std::u16string& value) {
        if (name.starts_with(u"__")) {
            LogRefusedDimension(name, value);
        } else {
            this->SetProperty(name, value);
        }
        return Self();
    }
    // A null name is logged and ignored; a null value counts as empty.
    Derived& Add(const char16_t* name, const char16_t* value) {
        if (name == nullptr) {
            LogNullDimensionName();
            return Self();
        }
        return Add(std::u16string(name), std::u16string(value != nullptr ? value : u""));
    }

    Derived& AddHitLabel1(const std::u16string& value) { return Add(u"Hit.Label.1", value); }
    Derived& AddHitLabel2(const std::u16string& value) { return Add(u"Hit.Label.2", value); }
    Derived& AddHitLabel3(const std::u16string& value) { return Add(u"Hit.Label.3", value); }
    Derived& AddHitLabel4(const std::u16string& value) { return Add(u"Hit.Label.4", value); }
    Derived& AddHitLabel5(const std::u16string& value) { return Add(u"Hit.Label.5", value); }
    Derived& AddHitGUID(const std::u16string& value) { return Add(u"Hit.GUID", value); }

private:
    Derived& Self() { return static_cast<Derived&>(*this); }
};

}  // namespace internal

namespace v2 {

// One analytics event (tracker type "event"), named by its "UniqueIdentifier".
class CEvent : public internal::CFluentTracker<CEvent, internal::CTracker> {
public:
    explicit CEvent(const std::u16string& name, std::shared_ptr<Ambertide::Clock> clock = nullptr);
    ~CEvent() override;

    void Send() override;
    void SetProperty(const std::u16string& name, const std::u16string& value) override;
    // The text forms write the property directly; the character forms go through Add.
    virtual void SetCategory(const std::u16string& category);
    virtual void SetCategory(const char16_t* category);
    virtual void SetAction(const std::u16string& action);
    virtual void SetAction(const char16_t* action);
    virtual void SetLabel(const std::u16string& label);
    virtual void SetLabel(const char16_t* label);
    // "Event.Value" in decimal.
    virtual void SetValue(int32_t value);
};

}  // namespace v2
}  // namespace Ostrand::Analytics
