/*
 * Turns the runner's command line, or a map of named values, into the stored request fields.
 * ParseCmdLine stores the line, then reads each option through ParseCmdParam and FindOptionValue;
 * only the application id is required, and the other options log when absent. ParseParamMap builds
 * such a line from map entries after refusing values that could change its meaning, then hands it
 * to ParseCmdLine. IsCleanupLine and CategoryEventOf read a line without touching the object's
 * state.
 */
#include "messaging/params/MessagingParams.h"

#include <array>

#include "diagnostics/ETWLogging.h"
#include "messaging/MessagingStatus.h"
#include "messaging/text/TextHelpers.h"

namespace Messaging {
namespace {

using ETWLogging::LevelError;
using ETWLogging::LevelNormal;

constexpr DWORD kErrorEmpty = ERROR_EMPTY;  // there is no command line to search

constexpr char16_t kCleanup[] = u"cleanup";

// The mode a "/mode:" value names.
int32_t ModeOfValue(std::u16string value) {
    // Lowercased first, so "GET" is get and "Cleanup" is cleanup; any other value, empty included,
    // gives show.
    text::ToLowerInPlace(value);
    if (value == u"get") {
        return MessagingParams::kModeGet;
    }
    if (value == kCleanup) {
        return MessagingParams::kModeCleanup;
    }
    return MessagingParams::kModeShow;
}

// True when a value copied into a built command line could change what the line says: make it
// a cleanup line, end the value early, or bring an option of its own.
bool CouldAlterCommandLine(const std::u16string& value) {
    // Each entry is searched as a substring anywhere in the value; e.g. "tips /x" is refused for "
    // /" and "my_cleanup" for "cleanup".
    static constexpr std::array<const char16_t*, 8> kForbidden = {
        kCleanup,
        u" /",
        MessagingParams::kApplicationIdOption,
        MessagingParams::kModeOption,
        MessagingParams::kMessageIdOption,
        MessagingParams::kProductEventOption,
        MessagingParams::kCategoryOption,
        MessagingParams::kEnvironmentEventOption,
    };
    for (const char16_t* text : kForbidden) {
        if (value.find(text) != std::u16string::npos) {
            return true;
        }
    }
    return text::ContainsControlCharacter(value);
}

}  // namespace

bool MessagingParams::ParseCmdLine(const std::u16string& line) {
    constexpr const char16_t* kFunction = u"Messaging::MessagingParams::ParseCmdLine";
    if (line.empty()) {
        ZEL_LOG(LevelError, kFunction,
                u"List of Parameters is empty. This is not a valid ZEL call.");
        return false;
    }
    // A cleanup line returns before it is stored, so commandLine_ and every field keep what an
    // earlier line set.
    if (IsCleanupLine(line)) {
        return true;
    }
    // Stored first because ParseCmdParam reads commandLine_, not the argument.
    commandLine_ = line;
    if (!ParseAppID()) {
        ZEL_LOG(LevelError, kFunction,
                u"Error: Failed to parse application ID. AppID is a mandatory parameter. Stopping "
                u"execution.");
        return false;
    }
    // These results are not checked: each of them returns true, whether or not its option is
    // present.
    ParseMode();
    ParseMessageID();
    ParseEventName();
    ParseCategoryName();
    ParseEnvironmentEventName();
    return true;
}

DWORD MessagingParams::ParseCmdParam(const std::u16string& name, std::u16string& value) const {
    constexpr const char16_t* kFunction = u"Messaging::MessagingParams::ParseCmdParam";
    // Empty only before a non-cleanup line has been parsed, since ParseCmdLine stores only
    // non-empty lines.
    if (commandLine_.empty()) {
        ZEL_LOG(LevelError, kFunction, u"Empty command line argument.");
        return kErrorEmpty;
    }
    if (name.empty()) {
        ZEL_LOG(LevelError, kFunction, u"Empty input param.");
        return ERROR_INVALID_PARAMETER;
    }
    auto found = FindOptionValue(commandLine_, name);
    if (!found) {
        ZEL_LOG(LevelError, kFunction, u"The %s param not found in command line argument.", name);
        return ERROR_NOT_FOUND;
    }
    // Assigned only on success, so a caller's value survives every error return.
    value = std::move(*found);
    return ERROR_SUCCESS;
}

std::optional<std::u16string> MessagingParams::FindOptionValue(const std::u16string& line,
                                                               const std::u16string& option) {
    // An empty option would match at position 0, so it is refused here.
    if (option.empty()) {
        return std::nullopt;
    }
    // Only the first occurrence is used, even when it sits inside another option's value.
    const size_t start = line.find(option);
    if (start == std::u16string::npos) {
        return std::nullopt;
    }
    // The search for the end starts one past the option's start, as the runner always has; an
    // end inside the option name itself leaves the rest of the line as the value.
    const size_t valueStart = start + option.size();
    // For "/mode:get /application_id:x" and "/mode:", start is 0, the value starts at 6, the next
    // " /" is at 9, and the value is "get".
    const size_t end = line.find(u" /", start + 1);
    std::u16string found = end == std::u16string::npos || end < valueStart
                               ? line.substr(valueStart)
                               : line.substr(valueStart, end - valueStart);
    return std::move(text::TrimWhitespace(found));
}

bool MessagingParams::IsCleanupLine(const std::u16string& line) {
    // Trimmed on a copy, so a line of "  cleanup " counts while the caller's line is left as
    // given.
    std::u16string whole = line;
    if (text::TrimWhitespace(whole) == kCleanup) {
        return true;
    }
    const auto mode = FindOptionValue(line, kModeOption);
    // The /mode: value is compared after trimming and without lowering case.
    return mode && *mode == kCleanup;
}

std::u16string MessagingParams::CategoryEventOf(const std::u16string& line) {
    // For "/environment_event:policy_refresh,context_change" both words match, and policy_refresh,
    // tried first, is returned.
    const auto event = FindOptionValue(line, kEnvironmentEventOption);
    if (event) {
        // The runner's table lists "context_change" before "policy_refresh" and a later row
        // wins, so the words are tried in reverse.
        for (const char16_t* word : {u"policy_refresh", u"context_change"}) {
            if (event->find(word) != std::u16string::npos) {
                return word;
            }
        }
    }
    return {};
}

bool MessagingParams::ParseAppID() {
    std::u16string value;
    if (ParseCmdParam(kApplicationIdOption, value) != ERROR_SUCCESS) {
        ZEL_LOG(LevelError, u"Messaging::MessagingParams::ParseAppID",
                u"Application ID is a mandatory Parameter. Halting execution.");
        return false;
    }
    // An option present with no text, as in "/application_id: /mode:get", yields an empty value
    // and fails without a log line here.
    if (value.empty()) {
        return false;
    }
    applicationId_ = std::move(value);
    return true;
}

bool MessagingParams::ParseMode() {
    std::u16string value;
    if (LookUpOptional(kModeOption, value) != ERROR_SUCCESS) {
        ZEL_LOG(LevelNormal, u"Messaging::MessagingParams::ParseMode",
                u"No Calling Mode found. Using default \"Show\".");
        // Unlike the string fields, mode is reset to show when a later line lacks /mode:.
        mode = kModeShow;
        return true;
    }
    mode = ModeOfValue(std::move(value));
    return true;
}

DWORD MessagingParams::LookUpOptional(const char16_t* option, std::u16string& value) const {
    // An absent optional option is logged at the lookup's level, but it is no failure.
    const ETWLogging::ExpectedFailures expected;
    return ParseCmdParam(option, value);
}

bool MessagingParams::ParseOptional(const char16_t* option, std::u16string& member,
                                    const char16_t* function, const char16_t* missingText) {
    std::u16string value;
    if (LookUpOptional(option, value) != ERROR_SUCCESS) {
        ZEL_LOG(LevelNormal, function, missingText);
        // An absent option leaves the member as an earlier line set it; the result is true either
        // way.
        return true;
    }
    member = std::move(value);
    return true;
}

bool MessagingParams::ParseMessageID() {
    return ParseOptional(
        kMessageIdOption, messageId_, u"Messaging::MessagingParams::ParseMessageID",
        u"No Client Id found. Client ID is an optional parameter. Continuing Execution.");
}

bool MessagingParams::ParseEventName() {
    return ParseOptional(
        kProductEventOption, productEvent_, u"Messaging::MessagingParams::ParseEventName",
        u"No Event Name found. Event Name is an optional parameter. Continuing Execution.");
}

bool MessagingParams::ParseCategoryName() {
    return ParseOptional(
        kCategoryOption, category_, u"Messaging::MessagingParams::ParseCategoryName",
        u"No Category Name found. Category Name is an optional parameter. Continuing Execution.");
}

bool MessagingParams::ParseEnvironmentEventName() {
    return ParseOptional(kEnvironmentEventOption, environmentEvent_,
                         u"Messaging::MessagingParams::ParseEnvironmentEventName",
                         u"No environment_event found. environment_event is an optional "
                         u"parameter. Continuing Execution.");
}

DWORD MessagingParams::ParseParamMap(const std::map<std::u16string, std::u16string>& params) {
    constexpr const char16_t* kFunction = u"Messaging::MessagingParams::ParseParamMap";
    if (params.empty()) {
        return kStatusEmptyInput;
    }
    const auto appId = params.find(u"AppId");
    if (appId == params.end()) {
        return kStatusNoApplicationId;
    }
    const auto modeId = params.find(u"ModeId");
    if (modeId == params.end()) {
        return kStatusRefused;
    }
    // Key, option, in the order the options go into the line.
    static constexpr std::array<std::pair<const char16_t*, const char16_t*>, 4> kOptions = {{
        {u"AppId", kApplicationIdOption},
        {u"ModeId", kModeOption},
        {u"EventType", kProductEventOption},
        {u"CategoryId", kCategoryOption},
    }};
    std::u16string line;
    // An absent EventType or CategoryId is left out of the line; e.g. {AppId: app, ModeId: get}
    // builds "/application_id:app /mode:get " and parses to application id "app" and mode get.
    for (const auto& [key, option] : kOptions) {
        const auto entry = params.find(key);
        if (entry == params.end()) {
            continue;
        }
        // The first offending value stops the build, so nothing is parsed or stored.
        if (CouldAlterCommandLine(entry->second)) {
            ZEL_LOG(LevelError, kFunction,
                    u"The value of %s is refused: it may not contain \"cleanup\", \" /\", an "
                    u"option name or control characters.",
                    entry->first);
            return kStatusRefused;
        }
        // The trailing blank makes the next option start with " /", which ends the previous value;
        // the final blank is trimmed away.
        line.append(option).append(entry->second).append(u" ");
    }
    // Since "cleanup" is refused in every value, a line built here is never a cleanup line, so a
    // true result means the fields were stored.
    return ParseCmdLine(line) ? kStatusSuccess : kStatusRefused;
}

}  // namespace Messaging
