/*
 * Builds and sends analytics events for message retrieval, failed messaging calls, empty message
 * content and the vault events. Each method constructs a CEvent by name and opens it with
 * BeginMessaging or BeginVessory. It then adds its fields in a fixed order and ends with Send. The
 * two openers set category, sub-category and action in different orders. The failure events for
 * policy attributes and for the Marl call share one shape through SendCallFailure.
 */
#include "diagnostics/analytics/AnalyticsWrapper.h"

#include "diagnostics/names/ZelConstants.h"
#include "diagnostics/analytics/Tracker.h"

namespace {

namespace C = Messaging::Constants;
using Ostrand::Analytics::v2::CEvent;
using Text = AnalyticsWrapper::Text;

// Texts of the vault's events, which only this wrapper sends.
constexpr char16_t kEventMessageRetrieved[] = u"zel_message_retrieved";
constexpr char16_t kEventVessoryContentProvided[] = u"zel_vessory_content_provided";
constexpr char16_t kEventVessoryContentNotProvided[] = u"zel_vessory_content_not_provided";
constexpr char16_t kEventVessoryUpdated[] = u"zel_vessory_updated";
constexpr char16_t kSubCategoryVessory[] = u"Vessory";
constexpr char16_t kHitGuid[] = u"Hit.GUID";
constexpr char16_t kHitSource[] = u"Hit.Source";
constexpr char16_t kHitLabel6[] = u"Hit.Label.6";
constexpr char16_t kFeature[] = u"Feature";

// The opening of every messaging event: name, category, then sub-category and action in the
// order the event's group uses.
void BeginMessaging(CEvent& event, const char16_t* action) {
    event.SetCategory(C::kCategoryMessaging);
    // A messaging event uses the messaging category as its own sub-category.
    event.Add(C::kSubCategory, C::kCategoryMessaging);
    event.SetAction(action);
}

void BeginVessory(CEvent& event, const char16_t* action) {
    event.SetCategory(C::kCategoryMessaging);
    event.SetAction(action);
    // Unlike BeginMessaging, the action is set before the sub-category here.
    event.Add(C::kSubCategory, kSubCategoryVessory);
}

// "Hit.Label.1" ... in order; the sixth label has no shortcut of its own.
void AddLabels(CEvent& event, std::initializer_list<const Text*> labels) {
    // Position 0 maps to the first shortcut and so on. Every position past the end of kHitLabels
    // uses Hit.Label.6, so the sixth vault label lands there when kHitLabels holds five entries.
    size_t index = 0;
    for (const Text* label : labels) {
        event.Add(index < C::kHitLabels.size() ? C::kHitLabels[index] : kHitLabel6, *label);
        ++index;
    }
}

// Failures of the messaging calls share one shape: caller's label, "Hit.Label.1", "Hit.Result".
void SendCallFailure(const char16_t* name, const char16_t* action, const Text& label,
                     const Text& label1, const Text& result) {
    CEvent event(name);
    BeginMessaging(event, action);
    // The caller's label comes first, then Hit.Label.1 and the result.
    event.SetLabel(label);
    event.Add(C::kHitLabels[0], label1);
    event.Add(C::kHitResult, result);
    event.Send();
}

}  // namespace

void AnalyticsWrapper::LogMessageRetrieved(const Text& guid, const Text& sessionId,
                                           const Text& label1, const Text& label2,
                                           const Text& label3, const Text& label4,
                                           const Text& label5) {
    CEvent event(kEventMessageRetrieved);
    BeginMessaging(event, u"Message Retrieved");
    // The retrieved event always carries the fixed success label and result; the caller supplies
    // only identifiers and labels.
    event.SetLabel(C::kLabelRetrievalSuccess);
    event.Add(C::kHitResult, C::kResultSuccess);
    event.Add(kHitGuid, guid);
    event.Add(C::kHitSessionId, sessionId);
    // Five labels are passed here, against six in the vault events.
    AddLabels(event, {&label1, &label2, &label3, &label4, &label5});
    event.Send();
}

void AnalyticsWrapper::LogGetAttributeFromPolicyFailed(const Text& label, const Text& label1,
                                                       const Text& result) {
    SendCallFailure(C::kEventGetAttributeFromPolicyFailed, u"Get Attribute From Policy Failed",
                    label, label1, result);
}

void AnalyticsWrapper::LogMarlFailed(const Text& label, const Text& label1, const Text& result) {
    SendCallFailure(C::kEventMarlFailed, u"Marl Call Failed", label, label1, result);
}

void AnalyticsWrapper::LogMessagePublishFailed(const Text& label, const Text& guid,
                                               const Text& sessionId, const Text& result) {
    // Instead of Hit.Label.1, a publish failure carries the message GUID and session id before the
    // result.
    CEvent event(C::kEventMessagePublishFailed);
    BeginMessaging(event, u"Publishing a message failed");
    event.SetLabel(label);
    event.Add(kHitGuid, guid);
    event.Add(C::kHitSessionId, sessionId);
    event.Add(C::kHitResult, result);
    event.Send();
}

void AnalyticsWrapper::LogMessageContentEmpty(const Text& label) {
    CEvent event(C::kEventMessageContentEmpty);
    BeginMessaging(event, u"The message received from server is empty");
    event.SetLabel(label);
    // The result is always the fixed fail value, and the label is the only caller field.
    event.Add(C::kHitResult, C::kResultFail);
    event.Send();
}

void AnalyticsWrapper::LogVessoryContentProvided(const Text& source, const Text& guid,
                                                 const Text& sessionId, const Text& label1,
                                                 const Text& label2, const Text& label3,
                                                 const Text& label4, const Text& label5,
                                                 const Text& label6) {
    CEvent event(kEventVessoryContentProvided);
    BeginVessory(event, u"Provided");
    event.Add(kHitGuid, guid);
    event.Add(C::kHitSessionId, sessionId);
    // The label text is fixed; the caller's labels go to the numbered Hit.Label fields.
    event.SetLabel(u"Content provided");
    event.Add(kFeature, u"Vault");
    event.Add(kHitSource, source);
    AddLabels(event, {&label1, &label2, &label3, &label4, &label5, &label6});
    event.Send();
}

void AnalyticsWrapper::LogVessoryContentNotProvided(const Text& source, const Text& guid,
                                                    const Text& label1, const Text& label2,
                                                    const Text& label3, const Text& label4,
                                                    const Text& label5, const Text& label6,
                                                    const Text& result) {
    CEvent event(kEventVessoryContentNotProvided);
    BeginVessory(event, u"Not Provided");
    event.Add(kHitGuid, guid);
    event.SetLabel(u"Content not provided");
    event.Add(kFeature, u"Vault");
    event.Add(kHitSource, source);
    // Unlike the provided event, this one carries a result and no session id.
    event.Add(C::kHitResult, result);
    AddLabels(event, {&label1, &label2, &label3, &label4, &label5, &label6});
    event.Send();
}

void AnalyticsWrapper::LogVessoryUpdated(const Text& label1, const Text& duration,
                                         const Text& size) {
    CEvent event(kEventVessoryUpdated);
    BeginVessory(event, u"Update");
    event.SetLabel(u"Message vault updated");
    event.Add(kFeature, u"Updater");
    // The trigger is always "Scheduler"; duration and size arrive as text already formatted by the
    // caller.
    event.Add(u"Trigger", u"Scheduler");
    event.Add(C::kHitLabels[0], label1);
    event.Add(u"Duration.Seconds", duration);
    event.Add(u"Size.InBytes", size);
    event.Send();
}
