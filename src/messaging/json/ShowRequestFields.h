#pragma once

// The field names of a show request's JSON payload. The runner writes the request; the sequencer
// reads it, stamps it when it queues it and counts its retries in it. Both spell the names from
// here so the two ends cannot drift apart.
namespace Messaging::ShowRequestField {

inline constexpr char16_t kPriority[] = u"priority";
inline constexpr char16_t kRequestTimeout[] = u"requesttimeout";
inline constexpr char16_t kRescheduleDelay[] = u"rescheduledelay";
inline constexpr char16_t kEnvCheckMask[] = u"envcheckmask";
inline constexpr char16_t kExtraParams[] = u"extraparams";
inline constexpr char16_t kWaitForEnv[] = u"waitforenv";
inline constexpr char16_t kIgnoreOnDuplicate[] = u"ignoreonduplicate";
inline constexpr char16_t kAmRetryDelay[] = u"amretrydelay";
inline constexpr char16_t kAmRetryMaxCount[] = u"amretrymaxcount";
// Added by the sequencer: when it queued the request, and how often it has retried it.
inline constexpr char16_t kRequestTimestamp[] = u"request_timestamp";
inline constexpr char16_t kRetryCount[] = u"retrycount";

}  // namespace Messaging::ShowRequestField
