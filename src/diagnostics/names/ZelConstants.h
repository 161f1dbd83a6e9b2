// Names that several deliverables exchange: payload members, application-context fields and
// the analytics dimensions that report them, analytics event fields, and the messaging
// analytics events. Every component takes these texts from here so all write the same ones.
#pragma once

#include <array>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace Messaging::Constants {

// Members under which a web-service exchange is handed on.
inline constexpr char16_t kServiceInput[] = u"service_input";
inline constexpr char16_t kServiceResponse[] = u"service_response";

// Application-context fields with their own use outside the dimension table.
inline constexpr char16_t kClientId[] = u"client_id";  // sent as a query parameter of its own
inline constexpr char16_t kAppId[] = u"app_id";        // application id; no analytics dimension

// The messaging application's id towards the service platform: policy queries, telemetry events,
// application-information requests and the local cache.
inline constexpr char16_t kMessagingApplicationId[] = u"5b0f3c2e-8a47-4d61-9c3e-2f7a1b6d4e90";

// The application id of the Brenmoor product line: its messages are shown as product
// "BrenmoorZEL" (compared with an application id lower-cased).
inline constexpr char16_t kBrenmoorApplicationId[] = u"c4e1a7d2-3b69-4f08-a5d3-7e2b9c6f1048";

struct ContextDimension {
    const char16_t* field;
    const char16_t* dimension;
};

// Application-context fields and the analytics dimensions that carry them, in reporting order.
inline constexpr std::array<ContextDimension, 22> kContextDimensions = {{
    {u"accnt_id", u"Account.ID"},
    {u"pkg_id", u"Package.ID"},
    {u"flex_pkg_id", u"Flex.Package.ID"},
    {u"aff_id", u"Affiliate.ID"},
    {u"lang_id", u"Culture"},
    {u"product_key", u"Product.Key"},
    {u"segment_id", u"Segment.ID"},
    {u"segment_type_id", u"Segment.Type.ID"},
    {u"segment_type_config_id", u"Segment.Type.Configuration.ID"},
    {u"expiry_date", u"Expiry.Date"},
    {u"ext_expiry_date", u"Extended.Expiry.Date"},
    {u"is_trial", u"Is.Trial"},
    {u"sku", u"Product.SKU"},
    {u"installed_date", u"Install.Date"},
    {u"eula_accept_date", u"Brenmoor.Eula.Accept.Date"},
    {u"is_zorb", u"Is.ZORB.Enabled"},
    {u"client_id", u"Device.ID"},
    {u"os_type", u"OS.Type"},
    {u"os_ver", u"OS.Version"},
    {u"hardware_id", u"Machine.ID"},
    {u"software_id", u"Software.ID"},
    {u"cohort_id", u"Cohort.Id"},
}};

// Parts of an analytics event.
inline constexpr char16_t kEventCategory[] = u"Event.Category";
inline constexpr char16_t kEventAction[] = u"Event.Action";
inline constexpr char16_t kEventLabel[] = u"Event.Label";
inline constexpr char16_t kSubCategory[] = u"Sub.Category";
inline constexpr char16_t kHitResult[] = u"Hit.Result";
inline constexpr char16_t kHitSessionId[] = u"Hit.Session.Id";
inline constexpr std::array<const char16_t*, 5> kHitLabels = {
    u"Hit.Label.1", u"Hit.Label.2", u"Hit.Label.3", u"Hit.Label.4", u"Hit.Label.5"};

// Messaging analytics events and values.
inline constexpr char16_t kEventMessageContentEmpty[] = u"zel_message_content_empty";
inline constexpr char16_t kEventMessagePublishFailed[] = u"zel_message_publish_failed";
inline constexpr char16_t kEventMarlFailed[] = u"ZEL.Messaging.MarlFailed";
inline constexpr char16_t kEventGetAttributeFromPolicyFailed[] =
    u"ZEL.Messaging.GetAttributeFromPolicyFailed";
inline constexpr char16_t kCategoryMessaging[] = u"Messaging";
inline constexpr char16_t kResultSuccess[] = u"success";
inline constexpr char16_t kResultFail[] = u"fail";
inline constexpr char16_t kLabelRetrievalSuccess[] = u"2001";

// Every dimension of the table, in order, with its field's value from the application context
// or an empty text when the context lacks the field.
std::vector<std::pair<std::u16string, std::u16string>> ContextToDimensions(
    const std::map<std::u16string, std::u16string>& context);

}  // namespace Messaging::Constants
