// The runner's command line parsed into one request: application id, mode, message id, product
// event, category and environment event.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <windows.h>

namespace Messaging {

// Options are found by exact (case-sensitive) name, anywhere in the line and in any order; the
// first occurrence counts. A value runs from the end of its option name to the next blank
// followed by a slash (" /"), or to the end of the line, and is trimmed of white space. A value
// changes only when its option is in a parsed line, so parsing a second line keeps what the
// first set for options the second lacks. One thread at a time.
class MessagingParams {
public:
    static constexpr int32_t kModeGet = 0;
    static constexpr int32_t kModeShow = 1;
    static constexpr int32_t kModeCleanup = 2;

    static constexpr char16_t kApplicationIdOption[] = u"/application_id:";
    static constexpr char16_t kModeOption[] = u"/mode:";
    static constexpr char16_t kMessageIdOption[] = u"/message_id:";
    static constexpr char16_t kProductEventOption[] = u"/product_event:";
    static constexpr char16_t kCategoryOption[] = u"/category_name:";
    static constexpr char16_t kEnvironmentEventOption[] = u"/environment_event:";

    MessagingParams() = default;

    // False for an empty line or one without a non-empty application id. A cleanup line
    // (IsCleanupLine) is true, and nothing is stored or parsed.
    bool ParseCmdLine(const std::u16string& line);

    // The one decision whether a command line asks for a cleanup run, for every reader of the
    // line: its trimmed text is exactly "cleanup", or its "/mode:" value is exactly "cleanup"
    // (case-sensitive, as the word always was; "/mode:Cleanup" is parsed, with mode 2). The
    // word inside another value ("/category_name:cleanup_tips") does not count.
    static bool IsCleanupLine(const std::u16string& line);

    // The category event a run of this line belongs to, read from its "/environment_event:"
    // value: "context_change" or "policy_refresh" when the value contains that word (a value
    // holding both gives "policy_refresh"), else empty. The words elsewhere in the line do not
    // count.
    static std::u16string CategoryEventOf(const std::u16string& line);

    // The trimmed value of `option` in `line` by the rules above; none when the option is not
    // in the line.
    static std::optional<std::u16string> FindOptionValue(const std::u16string& line,
                                                         const std::u16string& option);
    // 0 and the value; 4306 without a stored line, 87 for an empty name, 1168 when the option
    // is not in the line. The value is left as it was on failure.
    DWORD ParseCmdParam(const std::u16string& name, std::u16string& value) const;

    bool ParseAppID();
    bool ParseMode();
    bool ParseMessageID();
    bool ParseEventName();
    bool ParseCategoryName();
    bool ParseEnvironmentEventName();

    std::u16string GetAppID() const { return applicationId_; }
    std::u16string GetMessageID() const { return messageId_; }
    std::u16string GetEventName() const { return productEvent_; }
    std::u16string GetCategoryName() const { return category_; }
    std::u16string GetEnvironmentEventName() const { return environmentEvent_; }
    std::u16string GetCmdLine() const { return commandLine_; }

    // Builds a command line from "AppId", "ModeId", "EventType" and "CategoryId" and parses it:
    // 2001 parsed, 3204 empty map, 2011 no "AppId", 3201 no "ModeId" or the line was refused.
    // A value is refused (3201, nothing parsed) when it could change what the line says: when
    // it holds "cleanup", " /", an option name or a control character.
    DWORD ParseParamMap(const std::map<std::u16string, std::u16string>& params);

    // 0 get, 1 show, 2 cleanup.
    int32_t mode = kModeShow;

private:
    // ParseCmdParam for an option that may be absent.
    DWORD LookUpOptional(const char16_t* option, std::u16string& value) const;
    // Parses an optional option into its member; a missing option logs `missingText` at level 1.
    bool ParseOptional(const char16_t* option, std::u16string& member, const char16_t* function,
                       const char16_t* missingText);

    std::u16string applicationId_;
    std::u16string messageId_;
    std::u16string productEvent_;
    std::u16string category_;
    std::u16string environmentEvent_;
    std::u16string commandLine_;
};

}  // namespace Messaging
