// Where a run refused to a user other than root leaves its record for the operator. The trace
// and the service platform's outbox take no line of another user's process (their files are
// root's), so the refused run appends one line to "hobrin-refused.log" in that user's own folder
// of the users' log folder (ProgramData "\Quillon\QNLOGS\Users\<user>": a folder only its user
// writes and root reads, which root makes; RunProgram makes it on every run of root's).
//
// A user can make its own runs append without end, so the record has a bound: a line that would
// take the file past kMaxRefusalRecordBytes first moves it to "hobrin-refused.old.log" (replacing
// the older one), so the two files hold at most twice the bound, the newest lines kept.
#pragma once

#include <string>

#include <windows.h>

namespace Quillon::ZEL {

inline constexpr DWORD kMaxRefusalRecordBytes = 64 * 1024;
// The longest line kept, in characters of its text (the command line is cut to fit).
inline constexpr size_t kMaxRefusalLineChars = 1024;
inline constexpr char16_t kRefusalRecordName[] = u"hobrin-refused.log";
inline constexpr char16_t kOldRefusalRecordName[] = u"hobrin-refused.old.log";

// One line of the record: the UTC time, the refusal and the command line, with control
// characters shown as '?' (the line is another user's input, read by an operator's terminal),
// cut to kMaxRefusalLineChars, ended by a line break.
std::u16string RefusalLine(const SYSTEMTIME& utc, const std::u16string& refusal,
                           const std::u16string& commandLine);

// Appends the line to the record in `folder`, moving a full record aside first (see above);
// ERROR_SUCCESS or the Win32 error of the step that failed.
DWORD AppendRefusalRecord(const std::u16string& folder, const std::u16string& line,
                          DWORD maxBytes = kMaxRefusalRecordBytes);

// The caller's own folder in the users' log folder (made when the users' folder is there), or
// the HRESULT of why there is none (0x80070003 when root never made the users' folder).
HRESULT OwnRefusalFolder(std::u16string& folder);

// Makes the users' log folder (root only: a user's process cannot, and need not).
void MakeUsersLogFolder();

// Records the refusal for the operator; the file's path, or empty after a warning naming why it
// could not be kept (a warning: the run's failure reason stays the refusal).
std::u16string RecordRefusal(const std::u16string& refusal, const std::u16string& commandLine);

}  // namespace Quillon::ZEL
