// The platform's files under the machine root (folder "marl"): the policy and the context of
// each application as JSON files, the application information and the token table as JSON, the
// local cache database and the telemetry outbox. Every write replaces a file whole (a new file
// renamed over the old), so a reader in another process sees the old or the new text, never a
// mix.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Status.h"

namespace marl {

// The kinds of per-application documents.
enum class AppDocument { Policy, Context };

// Application ids name files and cache rows, so only ids of letters, digits, '-', '_', '.', '{' and
// '}' of at most 128 characters, not starting with '.', are accepted (E_INVALIDARG otherwise).
Status ValidateAppId(const std::string& appId);

// "<root>/marl/<relative>"; fails when the machine root is unusable.
Status DataPath(const std::string& relative, std::string& path);

// Creates a folder with its missing parents.
Status MakeFolders(const std::string& folder);

// Reads a whole file; nullopt (and success) when it does not exist.
Status ReadFileText(const std::string& path, std::optional<std::string>& text);
// Replaces a file atomically with the given mode (creating its folder).
Status WriteFileText(const std::string& path, const std::string& text, unsigned mode);

// Per-application documents: nullopt when none is stored. A document is stored only when it is
// a JSON object; it is kept compact. A policy is readable by everyone; a context (enrollment data)
// only by its owner (mode 0600).
Status ReadAppDocument(AppDocument kind, const std::string& appId,
                       std::optional<std::string>& json);
// The document's file, relative to the data folder (the id checked first).
Status AppDocumentFile(AppDocument kind, const std::string& appId, std::string& relative);
Status WriteAppDocument(AppDocument kind, const std::string& appId, const std::string& json);
// The ids of the applications with a stored document of this kind, in name order.
Status ListAppDocuments(AppDocument kind, std::vector<std::string>& appIds);

// The application information: {"deviceid": text, "urls": [{"service_name": text,
// "primary_url": text}, ...]}.
Status ReadAppInfo(std::optional<std::string>& json);
extern const char kAppInfoFile[];
Status WriteAppInfo(const std::string& json);

// The token table, readable only by its owner (mode 0600): {"appkey": text, "sharedkey": text,
// "tokens": [[name, value], ...]}. The keys are those an application must present to get the
// tokens.
Status ReadTokenTable(std::optional<std::string>& json);
Status WriteTokenTable(const std::string& json);

}  // namespace marl
