// The request URL of one message request: the service's base address, the route chosen by the
// request's event codes and category, and the query (client id, application context,
// environment event, retry count, environment state). Every name and value is percent-encoded
// (RFC 3986 unreserved characters stay), so no value can add a parameter or change the path.
// The URL is built twice at once: as sent, and in a form for logs and reports in which every
// application-context value is "*" (the context carries enrollment data).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace Messaging {

// The text as UTF-8 with every byte that is not an unreserved character written as "%XX"
// (upper-case digits). An unpaired surrogate is written as U+FFFD.
std::u16string PercentEncode(std::u16string_view text);

struct MessageUrl {
    std::u16string url;       // what is sent
    std::u16string redacted;  // what logs and reports show
};

struct MessageQuery {
    std::unordered_set<std::u16string> eventCodes;
    std::u16string category;
    std::u16string clientId;
    std::unordered_map<std::u16string, std::u16string> context;  // "client_id" is never sent
    std::u16string environmentEvent;
    int32_t retryCount = 0;  // sent when above 0
    std::u16string environmentState;
};

// The base address followed by "messages/" and the route and query of the request:
//   from-event?event_code=<code>,<code>&   when there are event codes
//   from-category?category_code=<category>&  when there is a category (after the event part)
//   from-current-context?                  when there is neither
// then client_id=<id>&, each context entry as <key>=<value>& (the last '&' dropped when there
// was an entry), and &environment_event=, &retry_count= and &env_state= when given.
MessageUrl BuildMessageUrl(const std::u16string& baseUrl, const MessageQuery& query);

}  // namespace Messaging
