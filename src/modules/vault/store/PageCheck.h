// Shows the pages of a file from outside sound before any statement reads a row of it. The
// library's quick_check walks every b-tree of the schema from its root and visits each page
// once (a page met a second time, or never met, is reported and not walked again), so its work
// is bounded by the file's size whatever its pages claim; afterwards a scan of a table visits
// each of its pages once. A b-tree whose pages lie (an interior page pointing every child at
// the same page, a loop, a page two objects share) would otherwise make a single step of the
// library walk it again and again, with nothing to stop it.
//
// The check needs the schema built, so it runs after the schema's allow-list (VaultSchema.h),
// whose own reading is held to a step budget; nothing else is read before it.
#pragma once

#include <string>

#include <windows.h>

struct sqlite3;

namespace vault {

// A file whose pages are not sound: refused.
inline constexpr DWORD kErrorPagesUnsound = ERROR_FILE_CORRUPT;

// Runs quick_check on the connection's main database and stops at its first finding (the tables'
// rows are then never scanned): 0 when every page is sound; 1392 with the finding as the cause;
// 13 when a row holds a value longer than the connection reads (no reader could get it); 4313
// when the check fails (a page that does not decrypt, or a statement the progress check or an
// interrupt ended). Its progress is asked of the connection's progress handler as it goes, page
// by page, and it ends at sqlite3_interrupt.
DWORD CheckPagesSound(sqlite3* db, std::string& cause);

}  // namespace vault
