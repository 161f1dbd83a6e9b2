// The named kernel objects the runner and the retrieval module share, and the one security
// descriptor they are created with: full access for LocalSystem and the Administrators alone,
// no entry for everyone. With a descriptor the layer refuses a create of an object that already
// exists, so a successful create means the object is new and an object that had to be opened
// belongs to another run.
#pragma once

#include <memory>
#include <string>

#include <windows.h>

namespace Messaging::Utilities {

// The abort event: manual reset, created not signalled; a cleanup run signals it and nothing
// resets it.
inline constexpr char16_t kAbortEventName[] = u"Global\\{7EBB7602-164E-4446-B077-06D15EF5F7C6}";

// Out status of CreateSecureEvent and CreateSecureMutex for an object that already existed.
inline constexpr DWORD kObjectOpened = ERROR_CREATE_FAILED;  // 1631

// Owner of the two allocations behind the descriptor: the access-control list and the SIDs it
// names. Destroying (or Reset) frees them and empties the holder; a descriptor built over them
// must not be used afterwards.
class NotQuiteNullDacl {
public:
    NotQuiteNullDacl() = default;
    ~NotQuiteNullDacl() { Reset(); }
    NotQuiteNullDacl(const NotQuiteNullDacl&) = delete;
    NotQuiteNullDacl& operator=(const NotQuiteNullDacl&) = delete;

    void Reset();
    PACL Acl() const { return reinterpret_cast<PACL>(acl_.get()); }

private:
    friend DWORD CreateSecurityDescriptor(SECURITY_ATTRIBUTES&, SECURITY_DESCRIPTOR&,
                                          NotQuiteNullDacl&);

    // DWORD units keep the list aligned for its entries.
    std::unique_ptr<DWORD[]> acl_;
    PSID system_ = nullptr;
    PSID administrators_ = nullptr;
};

// Fills the attributes (length 24, not inheritable) and, when the descriptor is complete, points
// them at it. 0, or the Win32 error of the step that failed (the attributes then name no
// descriptor). The holder keeps the list alive; destroy it only after the object is created.
DWORD CreateSecurityDescriptor(SECURITY_ATTRIBUTES& attributes, SECURITY_DESCRIPTOR& descriptor,
                               NotQuiteNullDacl& holder);

// Creates the manual-reset event `name` (not signalled) or opens the existing one for
// SYNCHRONIZE and EVENT_MODIFY_STATE. 0 with the handle in `event`; 110 without one. `status`,
// when given, becomes 1631 when the event already existed and 0 when it was created.
DWORD CreateSecureEvent(const std::u16string& name, HANDLE& event, DWORD* status = nullptr);

// Creates the mutex `name` or opens the existing one with `access` and `inherit`. 0 with the
// handle in `mutex` (`status` becomes 1631 when the mutex already existed, else is left as it
// was); 110 without one (`status` becomes the last Win32 error).
DWORD CreateSecureMutex(const std::u16string& name, bool initiallyOwned, HANDLE& mutex,
                        DWORD& status, bool inherit, DWORD access);

}  // namespace Messaging::Utilities
