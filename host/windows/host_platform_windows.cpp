// The host's Windows side for the toolkit-based program, over the Win32 layer in this folder:
// the console and COM at start, the strict command line, ShellExecuteW, the end of the
// session and the dark title bar. Built only in the Windows build.

#include "host/host_platform.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>
#include <QWindow>

#include <windows.h>

#include "host/capture/capture_platform.h"
#include "host/capture/windows/windows_capture_platform.h"
#include "host/host_log.h"
#include "host/windows/command_line.h"
#include "host/windows/shell.h"
#include "host/windows/window_rules.h"

namespace quillmark::host {

namespace {

std::function<void()> *sessionEnd = nullptr;

// Logging off, shutting down, or the console the program was started from closing.
class SessionEndFilter final : public QAbstractNativeEventFilter {
public:
    explicit SessionEndFilter(QWindow &window) : window_(&window) {}

    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *) override {
        if (type != "windows_generic_MSG") return false;
        const MSG &msg = *static_cast<const MSG *>(message);
        if (msg.message == WM_ENDSESSION && msg.wParam != FALSE && sessionEnd) (*sessionEnd)();
        // The app theme can change while the program runs.
        if (msg.message == WM_SETTINGCHANGE && msg.lParam != 0 && window_ &&
            std::wstring_view(reinterpret_cast<const wchar_t *>(msg.lParam)) == L"ImmersiveColorSet") {
            windows::updateTitleBarTheme(reinterpret_cast<HWND>(window_->winId()));
        }
        return false;
    }

private:
    QPointer<QWindow> window_;
};

BOOL WINAPI onConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    // This runs on a thread of its own: the window is closed from the UI thread.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] { if (sessionEnd) (*sessionEnd)(); }, Qt::QueuedConnection);
    return TRUE;
}

} // namespace

std::shared_ptr<void> prepareProcess() {
    windows::attachParentConsole();
    return std::make_shared<windows::ComApartment>();
}

LaunchArguments readLaunchArguments(int, char **) {
    const windows::LaunchArguments read = windows::readLaunchArguments(::GetCommandLineW());
    LaunchArguments launch;
    launch.arguments = read.arguments;
    launch.link = read.link;
    launch.malformedLink = read.malformedLink;
    if (const auto path = windows::modulePath()) launch.program = windows::toUtf8(*path).value_or(std::string());
    return launch;
}

// A Windows program always runs in a desktop session.
std::optional<std::string> missingGraphicalSession() { return std::nullopt; }

// The user's profile folder admits only its user; nothing to change.
void makeNewFilesPrivate() {}

QProcessEnvironment environmentForNewInstance() { return QProcessEnvironment::systemEnvironment(); }

void openWithDesktopHandler(const QString &url, std::function<void(bool opened)> done) {
    const bool opened = windows::openUrl(url.toStdString());
    if (!opened) qCWarning(lcHost) << "Cannot open a URL: the shell refused it";
    // The outcome is reported later, as the caller expects.
    QTimer::singleShot(0, [done = std::move(done), opened] { done(opened); });
}

std::unique_ptr<capture::CapturePlatform> createCapturePlatform() {
    return std::make_unique<capture::windows_audio::WindowsCapturePlatform>();
}

void watchForSessionEnd(QWindow &window, std::function<void()> endSession) {
    sessionEnd = new std::function<void()>(std::move(endSession));
    QCoreApplication::instance()->installNativeEventFilter(new SessionEndFilter(window));
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void applyWindowRules(QWindow &window) {
    windows::updateTitleBarTheme(reinterpret_cast<HWND>(window.winId()));
}

} // namespace quillmark::host
