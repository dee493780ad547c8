// The host's Windows side for the toolkit-based program, over the Win32 layer in this folder:
// the console and COM at start, the strict command line, ShellExecuteW, the end of the
// session (host/windows/session_end.h) and the dark title bar. Built only in the Windows build.

#include "host/host_platform.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>
#include <QWindow>

#include <windows.h>

#include "host/capture/capture_platform.h"
#include "host/capture/windows/windows_capture_platform.h"
#include "host/host_log.h"
#include "host/windows/command_line.h"
#include "host/windows/session_end.h"
#include "host/windows/shell.h"
#include "host/windows/window_rules.h"

namespace quillmark::host {

namespace {

// Lives as long as the process: the console's handler may still ask for it at the very end.
windows::SessionEnd &sessionEnd() {
    static auto *instance = [] {
        auto *created = new windows::SessionEnd();
        windows::SessionEnd::setCurrent(created);
        return created;
    }();
    return *instance;
}

// Logging off, shutting down, an update's restart: the take is sealed before the message
// returns (the process may be ended right after). The app theme can change while running.
class SessionEndFilter final : public QAbstractNativeEventFilter {
public:
    explicit SessionEndFilter(QWindow &window) : window_(&window) {}

    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *) override {
        if (type != "windows_generic_MSG") return false;
        const MSG &msg = *static_cast<const MSG *>(message);
        if (msg.message == WM_QUERYENDSESSION || msg.message == WM_ENDSESSION)
            sessionEnd().onWindowMessage(msg.message, msg.wParam);
        if (msg.message == WM_SETTINGCHANGE && msg.lParam != 0 && window_ &&
            std::wstring_view(reinterpret_cast<const wchar_t *>(msg.lParam)) ==
                L"ImmersiveColorSet") {
            windows::updateTitleBarTheme(reinterpret_cast<HWND>(window_->winId()));
        }
        return false;
    }

private:
    QPointer<QWindow> window_;
};

// Runs the event loop (it seals the take) until `finished` or `bound`.
void runEventsUntil(const std::function<bool()> &finished, std::chrono::milliseconds bound) {
    if (finished()) return;
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (finished()) loop.quit();
    });
    check.start(10);
    QTimer::singleShot(bound, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

std::shared_ptr<void> prepareProcess() {
    sessionEnd(); // the console's handler has something to ask from the start
    windows::attachParentConsole();
    return std::make_shared<windows::ComApartment>();
}

LaunchArguments readLaunchArguments(int, char **) {
    const windows::LaunchArguments read = windows::readLaunchArguments(::GetCommandLineW());
    LaunchArguments launch;
    launch.arguments = read.arguments;
    launch.link = read.link;
    launch.malformedLink = read.malformedLink;
    if (const auto path = windows::modulePath())
        launch.program = windows::toUtf8(*path).value_or(std::string());
    return launch;
}

// A Windows program always runs in a desktop session.
std::optional<std::string> missingGraphicalSession() {
    return std::nullopt;
}

// The user's profile folder admits only its user; nothing to change.
void makeNewFilesPrivate() {}

QProcessEnvironment environmentForNewInstance() {
    return QProcessEnvironment::systemEnvironment();
}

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
    // The window closes once a take in progress is sealed (or at once without one).
    QObject::connect(&window, &QWindow::visibleChanged, &window, [](bool visible) {
        if (!visible) sessionEnd().sealed();
    });
    windows::SessionEnd::Program program;
    program.window = reinterpret_cast<HWND>(window.winId());
    program.begin = std::move(endSession);
    program.runEvents = runEventsUntil;
    program.post = [](std::function<void()> task) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task),
                                  Qt::QueuedConnection);
    };
    sessionEnd().connect(std::move(program));
    QCoreApplication::instance()->installNativeEventFilter(new SessionEndFilter(window));
}

void applyWindowRules(QWindow &window) {
    windows::updateTitleBarTheme(reinterpret_cast<HWND>(window.winId()));
}

} // namespace quillmark::host
