/*
 * Answers FormatMessageW only for system error texts: the flags must include
 * FORMAT_MESSAGE_FROM_SYSTEM and may add nothing but FORMAT_MESSAGE_IGNORE_INSERTS. A listed error
 * number has its fixed English text copied into the caller's buffer. The source, language and
 * insert arguments are ignored, and the function never allocates a buffer for the caller. Every
 * outcome sets the thread's last error, including success, so a caller can always read the reason
 * after a zero return.
 */
#include <cstring>
#include <string>

#include "errhandlingapi.h"
#include "winbase_message.h"
#include "winerror.h"

namespace {

// One row of the table: an error number and its null-terminated UTF-16 text.
struct SystemText {
    // Compared exactly with dwMessageId; the table is scanned in order and the first equal row is
    // used.
    DWORD id;
    // Points into static storage; the text is copied out, and the pointer is never handed to a
    // caller.
    const char16_t* text;
};

// The system's texts for the error numbers this system reports, each ending in CR LF as
// Windows gives them.
constexpr SystemText kTexts[] = {
    {ERROR_SUCCESS, u"The operation completed successfully.\r\n"},
    {ERROR_INVALID_FUNCTION, u"Incorrect function.\r\n"},
    {ERROR_FILE_NOT_FOUND, u"The system cannot find the file specified.\r\n"},
    {ERROR_PATH_NOT_FOUND, u"The system cannot find the path specified.\r\n"},
    {ERROR_ACCESS_DENIED, u"Access is denied.\r\n"},
    {ERROR_INVALID_HANDLE, u"The handle is invalid.\r\n"},
    {ERROR_NOT_ENOUGH_MEMORY,
     u"Not enough memory resources are available to process this command.\r\n"},
    {ERROR_INVALID_DATA, u"The data is invalid.\r\n"},
    {ERROR_OUTOFMEMORY,
     u"Not enough memory resources are available to complete this operation.\r\n"},
    {ERROR_NOT_SUPPORTED, u"The request is not supported.\r\n"},
    {ERROR_FILE_EXISTS, u"The file exists.\r\n"},
    {ERROR_INVALID_PARAMETER, u"The parameter is incorrect.\r\n"},
    {ERROR_INSUFFICIENT_BUFFER, u"The data area passed to a system call is too small.\r\n"},
    {ERROR_ALREADY_EXISTS, u"Cannot create a file when that file already exists.\r\n"},
    {ERROR_MORE_DATA, u"More data is available.\r\n"},
    {WAIT_TIMEOUT, u"The wait operation timed out.\r\n"},
    {ERROR_NO_MORE_ITEMS, u"No more data is available.\r\n"},
    {ERROR_NOT_FOUND, u"Element not found.\r\n"},
    {ERROR_NO_SUCH_LOGON_SESSION,
     u"A specified logon session does not exist. It may already have been terminated.\r\n"},
    {ERROR_PRIVILEGE_NOT_HELD, u"A required privilege is not held by the client.\r\n"},
    {ERROR_BAD_LOGON_SESSION_STATE,
     u"The logon session is not in a state that is consistent with the requested operation.\r\n"},
    {ERROR_FUNCTION_FAILED, u"Function failed during execution.\r\n"},
    {ERROR_CREATE_FAILED, u"Failed to create the object.\r\n"},
    {ERROR_INVALID_STATE,
     u"The group or resource is not in the correct state to perform the requested operation.\r\n"},
    {ERROR_ENCRYPTION_FAILED, u"The specified file could not be encrypted.\r\n"},
    {ERROR_DECRYPTION_FAILED, u"The specified file could not be decrypted.\r\n"},
    {ERROR_TIMEOUT, u"This operation returned because the timeout period expired.\r\n"},
    {ERROR_CANCELLED, u"The operation was canceled by the user.\r\n"},
    {ERROR_OPERATION_ABORTED,
     u"The I/O operation has been aborted because of either a thread exit or an application "
     u"request.\r\n"},
    {ERROR_DIR_NOT_EMPTY, u"The directory is not empty.\r\n"},
    {ERROR_DIRECTORY, u"The directory name is invalid.\r\n"},
    {ERROR_DIRECTORY_NOT_SUPPORTED, u"An operation is not supported on a directory.\r\n"},
    {ERROR_BAD_FILE_TYPE, u"The file type being saved or retrieved has been blocked.\r\n"},
    {ERROR_INVALID_OWNER, u"This security ID may not be assigned as the owner of this object.\r\n"},
    {ERROR_INVALID_ACL, u"The access control list (ACL) structure is invalid.\r\n"},
    {ERROR_CANT_RESOLVE_FILENAME, u"The name of the file cannot be resolved by the system.\r\n"},
    {ERROR_BAD_ENVIRONMENT, u"The environment is incorrect.\r\n"},
    {ERROR_BAD_PATHNAME, u"The specified path is invalid.\r\n"},
    {ERROR_MOD_NOT_FOUND, u"The specified module could not be found.\r\n"},
    {ERROR_PROC_NOT_FOUND, u"The specified procedure could not be found.\r\n"},
    {ERROR_FILENAME_EXCED_RANGE, u"The filename or extension is too long.\r\n"},
    {ERROR_DISK_FULL, u"There is not enough space on the disk.\r\n"},
    {ERROR_BAD_FORMAT, u"An attempt was made to load a program with an incorrect format.\r\n"},
    {ERROR_SHARING_VIOLATION,
     u"The process cannot access the file because it is being used by another process.\r\n"},
    {ERROR_LOCK_VIOLATION,
     u"The process cannot access the file because another process has locked a portion of the "
     u"file.\r\n"},
    {ERROR_INVALID_NAME, u"The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {ERROR_BUSY, u"The requested resource is in use.\r\n"},
    {ERROR_CANTOPEN, u"The configuration registry key could not be opened.\r\n"},
    {ERROR_CANTREAD, u"The configuration registry key could not be read.\r\n"},
    {ERROR_CANTWRITE, u"The configuration registry key could not be written.\r\n"},
    {ERROR_REGISTRY_CORRUPT,
     u"The structure of one of the files containing registry data is corrupted, or the system's "
     u"memory image of the file is corrupted, or the file could not be recovered because the "
     u"alternate copy or log was absent or corrupted.\r\n"},
    {ERROR_KEY_DELETED,
     u"Illegal operation attempted on a registry key that has been marked for deletion.\r\n"},
    {ERROR_SERVICE_NOT_ACTIVE, u"The service has not been started.\r\n"},
    {ERROR_NOT_ENOUGH_QUOTA, u"Not enough quota is available to process this command.\r\n"},
    {ERROR_TRANSACTIONAL_CONFLICT,
     u"The function attempted to use a name that is reserved for use by another "
     u"transaction.\r\n"},
    {ERROR_CONNECTION_REFUSED, u"The remote computer refused the network connection.\r\n"},
    {ERROR_INTERNAL_ERROR, u"An internal error occurred.\r\n"},
    {ERROR_RESOURCE_DATA_NOT_FOUND,
     u"The specified image file did not contain a resource section.\r\n"},
    {ERROR_RESOURCE_TYPE_NOT_FOUND,
     u"The specified resource type cannot be found in the image file.\r\n"},
    {ERROR_RESOURCE_NAME_NOT_FOUND,
     u"The specified resource name cannot be found in the image file.\r\n"},
    {ERROR_REQ_NOT_ACCEP,
     u"No more connections can be made to this remote computer at this time because there are "
     u"already as many connections as the computer can accept.\r\n"},
    {ERROR_INVALID_CATEGORY, u"The IOCTL call made by the application program is not correct.\r\n"},
    {ERROR_CONNECTION_UNAVAIL,
     u"The device is not currently connected but it is a remembered connection.\r\n"},
    {ERROR_ALREADY_INITIALIZED,
     u"An attempt was made to perform an initialization operation when initialization has "
     u"already been completed.\r\n"},
    {ERROR_UNIDENTIFIED_ERROR,
     u"Insufficient information exists to identify the cause of failure.\r\n"},
    {ERROR_INVALID_MEMBER,
     u"A new member could not be added to or removed from the local group because the member "
     u"has the wrong account type.\r\n"},
    {ERROR_REQUEST_PAUSED, u"The operation was paused.\r\n"},
    {ERROR_EMPTY, u"The library, drive, or media pool is empty.\r\n"},
    {ERROR_DATABASE_FAILURE, u"Unable to read from or write to the database.\r\n"},
    {ERROR_RESOURCE_NOT_PRESENT, u"The resource required for this operation does not exist.\r\n"},
    {ERROR_OBJECT_ALREADY_EXISTS, u"The object already exists.\r\n"},
};

}  // namespace

// nSize counts char16_t units and must leave room for the terminator. The result is the number of
// characters written without the terminator, or 0 on any failure, with the buffer left untouched.
WINBASEAPI DWORD WINAPI FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId,
                                       DWORD dwLanguageId, LPWSTR lpBuffer, DWORD nSize,
                                       va_list* Arguments) {
    (void)lpSource;
    (void)dwLanguageId;
    (void)Arguments;
    // Any other flag, such as FORMAT_MESSAGE_ALLOCATE_BUFFER or FORMAT_MESSAGE_FROM_STRING, fails
    // the call. Refusing ALLOCATE_BUFFER means lpBuffer is always a plain output array here and
    // never a place to store a pointer.
    const DWORD supported = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    // Fails when FROM_SYSTEM is missing or when any bit outside the two supported flags is set.
    if ((dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || (dwFlags & ~supported) != 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return 0;
    }
    // The flags are checked first, so an unsupported flag reports ERROR_NOT_SUPPORTED even when
    // the buffer is null too.
    if (lpBuffer == nullptr || nSize == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    for (const auto& entry : kTexts) {
        if (entry.id == dwMessageId) {
            // The length excludes the terminator, and the CR LF counts toward it.
            const size_t len = std::char_traits<char16_t>::length(entry.text);
            // The text and its terminator must both fit. "Access is denied.\r\n" has 19
            // characters, so nSize must be at least 20; with 19 the call fails and nothing is
            // written.
            if (len + 1 > nSize) {
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return 0;
            }
            // Copies the terminator too, so the buffer is always a complete string; the trailing
            // CR LF is kept.
            std::memcpy(lpBuffer, entry.text, (len + 1) * sizeof(char16_t));
            // Success is set explicitly, so a stale error from an earlier call does not show
            // through.
            SetLastError(ERROR_SUCCESS);
            // Returns 19 for the example above, which is one less than the units written.
            return static_cast<DWORD>(len);
        }
    }
    // A number not in the table fails with no text written. This includes a number that has a
    // Windows message but no row here.
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
}
