#pragma once

#include <cstdint>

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

// The bounds of the request's times, all in seconds. The sequencer keeps them as 32-bit
// milliseconds, so the runner never writes more than kLongestSeconds and the sequencer saturates
// a longer one rather than let it wrap into a short wait. A retry or reschedule waits at least
// kShortestRetrySeconds, so a delay of 0 cannot turn a refusal into a busy loop.
namespace Messaging::ShowRequestLimit {

inline constexpr uint32_t kLongestSeconds = 4294967;
inline constexpr uint32_t kShortestRetrySeconds = 1;

}  // namespace Messaging::ShowRequestLimit
