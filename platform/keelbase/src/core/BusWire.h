// How the bus library's messages look on D-Bus: one signal with the name, the header, the
// sender and payload texts and the options. A reply that is also its own non-reply copy is
// broadcast with one more string argument, the requester's unique name, which every handle
// matches on (arg5) so that such a reply reaches its requester whether or not it subscribes.
#pragma once

#include <dbus/dbus.h>

namespace tidewire {

inline constexpr const char* kPath = "/org/zel/Tidewire";
// The path of a message marked kOptionAlsoOnRootBus (on both buses): a root process on the root
// bus asks the shared bus for messages of kPath alone, so the daemon never sends it root's
// messages a second time there.
inline constexpr const char* kAlsoOnRootBusPath = "/org/zel/Tidewire/AlsoOnRootBus";
inline constexpr const char* kInterface = "org.zel.Tidewire";
inline constexpr const char* kMember = "Message";
inline constexpr dbus_uint32_t kOptionActiveSession = 1;
// A reply broadcast to the subscribers of its name as its non-reply copy as well.
inline constexpr dbus_uint32_t kOptionReplyAndCopy = 2;
// A root process's message sent on the root bus as well: a root process on the root bus passes
// it over on the shared bus (another user's marked message is read as ever).
inline constexpr dbus_uint32_t kOptionAlsoOnRootBus = 4;

}  // namespace tidewire
