// The error-level lines the system logs on an ordinary run, as tracelog print marks them.
//
// The system logs an absent optional option, an item the policy leaves out, a first run's empty
// cache, a legacy cadence run with a category and a run without a category mutex at error
// level, inside a scope of its logger (ETWLogging::ExpectedFailures) that makes standard error
// show them as "[Error, expected]".
// A trace event carries no such flag and its stored form stays as it is, so tracelog knows the
// lines by their function and text. The list is the tool's, as kEnvironmentBits is: the
// machine's tools are built without the system's code (scripts/check-layers), and a test of the
// runner (tests/integration/runner) runs ordinary runs with ZEL_LOG_STDERR=all and checks that
// every "[Error, expected]" line is in this list and every "[Error]" line is not.
//
// Four policy items log the same text when the service platform gives no answer at all (an
// error in its own right); the function and text cannot tell that line from the expected one,
// so tracelog marks it too.
#pragma once

#include <string_view>

namespace tracelog {

// The level the system logs errors at (its LevelError).
constexpr unsigned kErrorLevel = 4;

struct ExpectedError {
    const char* function;
    const char* text;  // the whole formatted text
};

constexpr ExpectedError kExpectedErrors[] = {
    // Optional options of the runner's command line that a run leaves out.
    {"Messaging::MessagingParams::ParseCmdParam",
     "The /mode: param not found in command line argument."},
    {"Messaging::MessagingParams::ParseCmdParam",
     "The /message_id: param not found in command line argument."},
    {"Messaging::MessagingParams::ParseCmdParam",
     "The /product_event: param not found in command line argument."},
    {"Messaging::MessagingParams::ParseCmdParam",
     "The /category_name: param not found in command line argument."},
    {"Messaging::MessagingParams::ParseCmdParam",
     "The /environment_event: param not found in command line argument."},
    // An application's first run: nothing is in the local cache yet.
    {"Messaging::Utilities::UpdateLastCadenceCallStatus",
     "Ignoring read failure as in case if it does not exist in the marl cache"},
    // Policy items the policy leaves out: their defaults apply.
    {"Messaging::PolicyManager::GetRetryDelay", "retry_frequency settings from Marl is empty."},
    {"Messaging::PolicyManager::GetRetries", "retry_max_attempts settings from Marl is empty."},
    {"Messaging::PolicyManager::GetAMRetryDelay", "amretrydelay settings from Marl is empty."},
    {"Messaging::PolicyManager::GetAMRetries", "amretrymaxcount settings from Marl is empty."},
    {"Messaging::PolicyManager::GetRequestTimeout", "request_timeout settings from Marl is empty."},
    {"Messaging::PolicyManager::GetMessageTrack", "Track settings from policy is empty"},
    {"Messaging::PolicyManager::GetMessagePriority", "Priority settings from policy is empty"},
    {"Messaging::PolicyManager::GetTtlCallFrequency",
     "ttl_call_frequency settings from policy is empty"},
    // A legacy-track run with a category and no event is a plain cadence run.
    {"Quillon::ZEL::GathwickImpl::GetGathwickInstance",
     "Unexpected cmd line param. Proceeding as cadence msggetter"},
    // A run that is neither a context change nor a policy refresh has no category mutex.
    {"Quillon::ZEL::CLegacyMessagePath::IsSameCategoryInstanceRunning",
     "Category mutex not configured. Ignoring samecategory check"},
};

// The entry an error-level line of `function` with `text` matches; null for any other line.
inline const ExpectedError* FindExpectedError(unsigned level, std::string_view function,
                                              std::string_view text) {
    if (level != kErrorLevel) {
        return nullptr;
    }
    for (const ExpectedError& entry : kExpectedErrors) {
        if (function == entry.function && text == entry.text) {
            return &entry;
        }
    }
    return nullptr;
}

// The mark tracelog print puts after such a line, as standard error marks it.
constexpr char kExpectedMark[] = " [Error, expected]";

}  // namespace tracelog
