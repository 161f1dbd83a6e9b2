// The status codes the messaging calls answer, each defined here once: the runner-parameter
// parser, the text joiner, the policy lookups, the web-service retrieval, the facilitator's live
// message and the vault's questions about the messaging installation. The tools print their
// texts from a table of the platform's own (zeltool::CodeText, built without the system), tied
// to these by tests/framework/bus/HeaderContract_test.cpp.
#pragma once

#include <cstdint>

namespace Messaging {

inline constexpr uint32_t kStatusSuccess = 2001;
inline constexpr uint32_t kStatusNoApplicationId = 2011;   // the request names no application id
inline constexpr uint32_t kStatusCategoryDisabled = 2022;  // the category is off; nothing was sent
inline constexpr uint32_t kStatusFetchFailed = 2051;       // the live message was not fetched
inline constexpr uint32_t kStatusUnparsableAnswer = 2061;  // the service's message is not JSON
// A policy item lookup: the item path would be changed by the input, the value is empty, the
// service platform's call failed.
inline constexpr uint32_t kStatusPolicyInvalidInput = 2201;
inline constexpr uint32_t kStatusPolicyEmptyValue = 2202;
inline constexpr uint32_t kStatusPolicyMarlFailed = 2203;
inline constexpr uint32_t kStatusNoInstallFolder = 3101;  // no install folder to tell about
inline constexpr uint32_t kStatusRefused = 3201;          // the request's parameters were refused
inline constexpr uint32_t kStatusEmptyInput = 3204;       // no parameters (or none in JSON form)
// A live message asked of a facilitator made without an application id.
inline constexpr uint32_t kStatusFacilitatorNoApplicationId = 3301;
// A retrieval from the web service that ended before an answer: no service address or client
// id, an unusable URL (not split, or not https), no tokens, no connection, a failed exchange.
inline constexpr uint32_t kStatusNoAppInfo = 3302;
inline constexpr uint32_t kStatusBadUrl = 3303;
inline constexpr uint32_t kStatusNoTokens = 3304;
inline constexpr uint32_t kStatusNoConnection = 3305;
inline constexpr uint32_t kStatusExchangeFailed = 3306;
inline constexpr uint32_t kStatusUnknownAnswer = 3309;  // the service answered another HTTP status
inline constexpr uint32_t kStatusNoFacilitator = 3310;  // no facilitator could be made

// Every status above, for the test that finds each one's text in the tools' table.
inline constexpr uint32_t kEveryStatus[] = {
    kStatusSuccess,          kStatusNoApplicationId,  kStatusCategoryDisabled,
    kStatusFetchFailed,      kStatusUnparsableAnswer, kStatusPolicyInvalidInput,
    kStatusPolicyEmptyValue, kStatusPolicyMarlFailed, kStatusNoInstallFolder,
    kStatusRefused,          kStatusEmptyInput,       kStatusFacilitatorNoApplicationId,
    kStatusNoAppInfo,        kStatusBadUrl,           kStatusNoTokens,
    kStatusNoConnection,     kStatusExchangeFailed,   kStatusUnknownAnswer,
    kStatusNoFacilitator,
};

}  // namespace Messaging
