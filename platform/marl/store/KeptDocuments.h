// The platform's documents (an application's policy and context, the application information),
// kept between reads while their files are unchanged: they are read for nearly every request a
// messaging module answers, and are written rarely.
//
// A kept document is used only while the file looks exactly as it did before it was read (same
// file, size, modification and change times; every write renames a new file over the old, and
// any change of a file moves its change time). A document read while its file was changed very
// recently is not kept, since file times keep only the coarse clock's resolution and a change
// in the same tick could otherwise hide behind an unchanged stamp; a kept document is read again
// after a while at the latest. Documents are kept per file path (so per machine root) and per
// effective user.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include <rapidjson/document.h>

#include "Status.h"

namespace marl {

// The text of the document at the data folder's relative path: nullptr (and success) when there
// is none.
Status ReadKeptText(const std::string& relative, std::shared_ptr<const std::string>& text);

// The document parsed as JSON (`what` names it in the error for a text that is not JSON):
// nullptr (and success) when there is none.
Status ReadKeptJson(const std::string& relative, const char* what,
                    std::shared_ptr<const rapidjson::Document>& document);

// The application's stored policy, parsed: nullptr (and success) when none is stored; a clear
// error for a bad application id or a stored policy that is not JSON.
Status ReadPolicyDocument(const std::string& appId,
                          std::shared_ptr<const rapidjson::Document>& policy);

// Replaces the wall clock the settle rule reads (nullptr restores it). For tests.
void SetKeptDocumentsClockForTesting(std::function<timespec()> now);

}  // namespace marl
