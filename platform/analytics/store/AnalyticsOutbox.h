// The analytics outbox: every event the server takes, one JSON object per line, in the file
// "analytics/outbox.jsonl" under the machine root.
#pragma once

#include <string>

#include <windows.h>

namespace analytics {

// Appends the event (UTF-8) as one line, exactly as it was given: it must be a JSON object
// (E_INVALIDARG otherwise); line breaks between its tokens become spaces. Appends of several
// processes never interleave (one write under an exclusive file lock).
HRESULT AppendEvent(const std::string& eventJson, std::string* error = nullptr);
// The whole outbox, empty when nothing was stored.
HRESULT ReadOutbox(std::string& text, std::string* error = nullptr);
// Empties the outbox.
HRESULT ClearOutbox(std::string* error = nullptr);

}  // namespace analytics
