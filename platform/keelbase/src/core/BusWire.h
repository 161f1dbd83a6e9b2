// How the bus library's messages look on D-Bus: one signal with the name, the header, the
// sender and payload texts and the options.
#pragma once

#include <dbus/dbus.h>

namespace tidewire {

inline constexpr const char* kPath = "/org/zel/Tidewire";
inline constexpr const char* kInterface = "org.zel.Tidewire";
inline constexpr const char* kMember = "Message";
inline constexpr dbus_uint32_t kOptionActiveSession = 1;

}  // namespace tidewire
