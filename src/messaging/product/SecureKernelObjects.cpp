/*
 * Builds the one security descriptor the shared named objects use, and creates or opens a named
 * event or mutex with it. CreateSecurityDescriptor allocates two SIDs and an access list into a
 * NotQuiteNullDacl holder and points the attributes at a descriptor over them. CreateOrOpen keeps
 * attributes, descriptor and holder on its stack around the create call, and opens the object by
 * name when the create gives no handle. Each public creator maps the outcome, created, opened or
 * failed, to a return code, an out status and a log line.
 */
#include "messaging/product/SecureKernelObjects.h"

#include "diagnostics/ETWLogging.h"

namespace Messaging::Utilities {
namespace {

using ETWLogging::LevelError;
using ETWLogging::LevelInformation;
using ETWLogging::LevelNormal;

// One access-allowed entry per SID, used to size the list.
constexpr DWORD kSidEntries = 2;

// How a named object was reached: created new, opened as another run's, or not at all.
enum class Reached { Created, Opened, Failed };

// Builds the descriptor, or logs that the object is made with the process's default security.
LPSECURITY_ATTRIBUTES SecureAttributes(SECURITY_ATTRIBUTES& attributes,
                                       SECURITY_DESCRIPTOR& descriptor, NotQuiteNullDacl& holder,
                                       const char16_t* function) {
    // Any failing step falls back to null attributes, so the object still gets made, only with the
    // default security.
    if (CreateSecurityDescriptor(attributes, descriptor, holder) != ERROR_SUCCESS) {
        ZEL_LOG(LevelError, function,
                u"Creating security descriptor failed. Proceeding without security descriptor");
        return nullptr;
    }
    return &attributes;
}

// Creates through `create`, else opens through `open`. A create that handed back an existing
// object (possible only without a descriptor, last error 183) counts as opened: the object
// belongs to another run either way.
template <typename Create, typename Open>
Reached CreateOrOpen(HANDLE& handle, Create&& create, Open&& open) {
    // These outlive the create call, so the list the descriptor points at is still allocated while
    // the object is made; they are freed when this function returns.
    SECURITY_ATTRIBUTES attributes{};
    SECURITY_DESCRIPTOR descriptor{};
    NotQuiteNullDacl holder;
    HANDLE made = create(attributes, descriptor, holder);
    if (made != nullptr) {
        // Read straight after the create, before any other call can overwrite the last error.
        const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
        handle = made;
        return existed ? Reached::Opened : Reached::Created;
    }
    // The open runs only when the create gave no handle; its failure leaves the open's error as
    // the last error.
    made = open();
    if (made == nullptr) {
        return Reached::Failed;
    }
    handle = made;
    return Reached::Opened;
}

}  // namespace

void NotQuiteNullDacl::Reset() {
    // Freeing the list first and nulling each SID after FreeSid makes a second Reset, such as the
    // destructor after an explicit one, do nothing.
    acl_.reset();
    if (system_ != nullptr) {
        FreeSid(system_);
        system_ = nullptr;
    }
    if (administrators_ != nullptr) {
        FreeSid(administrators_);
        administrators_ = nullptr;
    }
}

DWORD CreateSecurityDescriptor(SECURITY_ATTRIBUTES& attributes, SECURITY_DESCRIPTOR& descriptor,
                               NotQuiteNullDacl& holder) {
    constexpr const char16_t* kFunction = u"Messaging::Utilities::CreateSecurityDescriptor";
    // The attributes start with no descriptor, so every early return below leaves them naming
    // none.
    attributes.nLength = sizeof(SECURITY_ATTRIBUTES);
    attributes.bInheritHandle = FALSE;
    attributes.lpSecurityDescriptor = nullptr;
    // Frees anything a previous build left in the holder before it is refilled.
    holder.Reset();

    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    // The && chain stops at the first step that fails, leaving its last error for the log and the
    // return value.
    bool built =
        AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0,
                                 &holder.system_) &&
        IsValidSid(holder.system_) &&
        AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0,
                                 0, 0, 0, 0, &holder.administrators_) &&
        IsValidSid(holder.administrators_);
    if (built) {
        // An entry's SidStart field is the SID's first DWORD, already counted by GetLengthSid.
        // With an 8-byte ACL header, 8 bytes per entry, a 12-byte LocalSystem SID and a 16-byte
        // Administrators SID, the size is 8 + 16 + 12 + 16 = 52.
        const DWORD entry = sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD);
        const DWORD size = sizeof(ACL) + kSidEntries * entry + GetLengthSid(holder.system_) +
                           GetLengthSid(holder.administrators_);
        // Rounds up to whole DWORDs, zero-filled: 52 bytes gives (52 + 3) / 4 = 13 DWORDs.
        holder.acl_.reset(new DWORD[(size + sizeof(DWORD) - 1) / sizeof(DWORD)]());
        built =
            InitializeAcl(holder.Acl(), size, ACL_REVISION) &&
            AddAccessAllowedAce(holder.Acl(), ACL_REVISION, GENERIC_ALL, holder.system_) &&
            AddAccessAllowedAce(holder.Acl(), ACL_REVISION, GENERIC_ALL, holder.administrators_);
    }
    if (!built) {
        const DWORD error = GetLastError();
        ZEL_LOG(LevelError, kFunction, u"Dacl create failed. Error %ld", static_cast<LONG>(error));
        // A failure that set no last error is reported as ERROR_INVALID_PARAMETER (87), so the
        // result is never 0 on failure.
        return error != ERROR_SUCCESS ? error : DWORD(ERROR_INVALID_PARAMETER);
    }
    if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION)) {
        const DWORD error = GetLastError();
        ZEL_LOG(LevelError, kFunction, u"InitializeSecurityDescriptor failed. Error %ld",
                static_cast<LONG>(error));
        return error != ERROR_SUCCESS ? error : DWORD(ERROR_INVALID_PARAMETER);
    }
    // The list is present (TRUE) and not defaulted (FALSE).
    if (!SetSecurityDescriptorDacl(&descriptor, TRUE, holder.Acl(), FALSE)) {
        const DWORD error = GetLastError();
        return error != ERROR_SUCCESS ? error : DWORD(ERROR_INVALID_PARAMETER);
    }
    attributes.lpSecurityDescriptor = &descriptor;
    return ERROR_SUCCESS;
}

DWORD CreateSecureEvent(const std::u16string& name, HANDLE& event, DWORD* status) {
    constexpr const char16_t* kFunction = u"Messaging::Utilities::CreateSecureEvent";
    const Reached reached = CreateOrOpen(
        event,
        [&](SECURITY_ATTRIBUTES& attributes, SECURITY_DESCRIPTOR& descriptor,
            NotQuiteNullDacl& holder) {
            // Manual reset (TRUE) and created not signalled (FALSE).
            return CreateEventW(SecureAttributes(attributes, descriptor, holder, kFunction), TRUE,
                                FALSE, name.c_str());
        },
        [&] { return OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, name.c_str()); });
    // Both created and opened return 0; only the out status, when asked for, tells them apart.
    switch (reached) {
        case Reached::Created:
            ZEL_LOG(LevelInformation, kFunction, u"%s Event created successfully", name);
            if (status != nullptr) {
                *status = ERROR_SUCCESS;
            }
            return ERROR_SUCCESS;
        case Reached::Opened:
            ZEL_LOG(LevelInformation, kFunction, u"%s Event Opened successfully", name);
            if (status != nullptr) {
                *status = kObjectOpened;
            }
            return ERROR_SUCCESS;
        case Reached::Failed:
            break;
    }
    // The logged error comes from the failed open.
    ZEL_LOG(LevelError, kFunction, u"Open event failed %ld", static_cast<LONG>(GetLastError()));
    return ERROR_OPEN_FAILED;
}

// `access` and `inherit` apply only to the open; a handle made by the create is not inheritable.
// `initiallyOwned` gives ownership only when this call makes the mutex.
DWORD CreateSecureMutex(const std::u16string& name, bool initiallyOwned, HANDLE& mutex,
                        DWORD& status, bool inherit, DWORD access) {
    constexpr const char16_t* kFunction = u"Messaging::Utilities::CreateSecureMutex";
    const Reached reached = CreateOrOpen(
        mutex,
        [&](SECURITY_ATTRIBUTES& attributes, SECURITY_DESCRIPTOR& descriptor,
            NotQuiteNullDacl& holder) {
            return CreateMutexW(SecureAttributes(attributes, descriptor, holder, kFunction),
                                initiallyOwned ? TRUE : FALSE, name.c_str());
        },
        [&] { return OpenMutexW(access, inherit ? TRUE : FALSE, name.c_str()); });
    switch (reached) {
        case Reached::Created:
            ZEL_LOG(LevelNormal, kFunction, u"%s Mutex created successfully ", name);
            // A newly created mutex leaves `status` as the caller set it.
            return ERROR_SUCCESS;
        case Reached::Opened:
            ZEL_LOG(LevelInformation, kFunction, u"%s Mutex Opened successfully", name);
            status = kObjectOpened;
            return ERROR_SUCCESS;
        case Reached::Failed:
            break;
    }
    // Taken before logging, from the failed open.
    status = GetLastError();
    ZEL_LOG(LevelError, kFunction, u"Open mutex failed %ld", static_cast<LONG>(status));
    return ERROR_OPEN_FAILED;
}

}  // namespace Messaging::Utilities
