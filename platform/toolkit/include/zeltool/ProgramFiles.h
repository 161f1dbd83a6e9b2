// The files a program of the machine makes get their modes from the program, whatever umask it
// was started with (a shell of root's under "umask 000" would otherwise hand them to everyone).
#pragma once

#include <string>

namespace zeltool {

// The first step of every program's main: what the program creates is at most writable by its
// owner (umask 022), also where a mode given by the program or a library it uses would allow
// more. Programs that read other users' data give their private files 0600 themselves.
void SetProgramFileMask();

// Writes "<pid>\n" of the running program to the file, mode 0644 whatever the umask: first to
// "<path>.tmp" (never through a link put there), then renamed into place, so a reader sees the
// whole line or the file before. False when it could not be written.
bool WritePidFile(const std::string& path);

}  // namespace zeltool
