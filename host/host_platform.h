#pragma once

// What the host takes from the operating system besides the single instance
// (host/single_instance.h): one implementation per system, in host/linux/ and host/windows/.

#include <QProcessEnvironment>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QWindow;

namespace quillmark::capture {
class CapturePlatform;
}

namespace quillmark::host {

// Called first in main(); what it returns is kept until main() returns. Linux: new files are
// private (below). Windows: output reaches the console the program was started from, and the
// UI thread is a single-threaded COM apartment.
std::shared_ptr<void> prepareProcess();

// What this launch was given.
struct LaunchArguments {
    std::string program;
    // Every argument after the program name, as UTF-8 (one that is not valid text is empty).
    std::vector<std::string> arguments;
    // The first argument that begins exactly with the link scheme.
    std::optional<std::string> link;
    // An argument begins with the link scheme but is not valid text, so it cannot be handed on.
    bool malformedLink = false;
};

// Linux: argv as it is. Windows: the wide command line, converted strictly (Qt's argv there
// went through the ANSI code page).
LaunchArguments readLaunchArguments(int argc, char **argv);

// Why no window can be opened here (Linux: no display server named, and no platform chosen),
// told plainly before the toolkit would abort; nullopt when a window can be tried.
std::optional<std::string> missingGraphicalSession();

// Everything this program writes (the database, settings, recordings,
// the assembled uploads, the diagnostics log) is the user's alone. Linux: the process's umask
// becomes 077, the one guarantee that also covers files FFmpeg and SQLite write. Windows: the
// per-user application data folder already admits only its user.
void makeNewFilesPrivate();

// The environment for a new instance of this program (the restart).
QProcessEnvironment environmentForNewInstance();

// Opens `url` with the desktop's handler and calls `done` once, later, with the outcome.
// Linux: xdg-open, whose exit status is the outcome (a handler still running after a few
// seconds was started in the foreground and counts as opened). Windows: ShellExecuteW.
void openWithDesktopHandler(const QString &url, std::function<void(bool opened)> done);

// The capture engine's platform, or null where this build has none.
std::unique_ptr<capture::CapturePlatform> createCapturePlatform();

// Calls `endSession` on the UI thread when the system ends the program's session: SIGTERM,
// SIGINT, SIGHUP on Linux; the end of the Windows session or a console's close on Windows.
void watchForSessionEnd(QWindow &window, std::function<void()> endSession);

// The system's window rules the toolkit does not apply by itself (Windows: the dark title bar
// when the user chose dark apps). Called once the native window exists.
void applyWindowRules(QWindow &window);

} // namespace quillmark::host
