#pragma once

// Everything this program writes (the database, settings, recordings, the assembled uploads,
// the diagnostics log) is the user's alone. The one guarantee that also covers files written
// by FFmpeg and SQLite is the process's umask: main() sets it to 077 before anything else.
// Programs started for the user (the browser through xdg-open) get the user's own mask back,
// so files they create are not made private by us.

#include <sys/types.h>

#include "host/host_platform.h"

namespace quillmark::host {

// makeNewFilesPrivate() sets the umask to 077 and remembers the user's: the one the process
// started with, or the one a restarting instance passed on in the environment
// (QUILLMARK_USER_UMASK, octal). environmentForNewInstance() tells a new instance the user's
// mask, since it starts under our private one (QProcess::startDetached cannot change it).

// The user's umask (the current one when makeNewFilesPrivate never ran).
mode_t userFileMask();

} // namespace quillmark::host
