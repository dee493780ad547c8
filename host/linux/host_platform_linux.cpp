// The host's Linux side: the opener (xdg-open), the capture platform (PulseAudio/PipeWire and
// FFmpeg), the end of the session (signals) and the window rules (none needed).

#include "host/host_platform.h"

#include <QProcess>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTimer>
#include <QWindow>

#include <csignal>
#include <cstdlib>
#include <memory>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/capture/linux/linux_capture_platform.h"
#include "host/host_log.h"
#include "host/link_text.h"
#include "host/linux/file_mask.h"

namespace quillmark::host {

namespace {

// A handler still running after this long was started in the foreground (xdg-open then waits
// for the browser to exit): it took the URL.
constexpr int kHandlerAcceptedAfterMs = 5000;

int signalPipe[2] = {-1, -1};

void onTerminationSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

} // namespace

std::shared_ptr<void> prepareProcess() {
    // First of all: every file and folder made from here on is the user's alone.
    makeNewFilesPrivate();
    return nullptr;
}

std::optional<std::string> missingGraphicalSession() {
    const auto isSet = [](const char *name) {
        const char *value = std::getenv(name);
        return value != nullptr && *value != '\0';
    };
    // A chosen platform (offscreen, vnc, eglfs ...) needs no display server.
    if (isSet("QT_QPA_PLATFORM") || isSet("DISPLAY") || isSet("WAYLAND_DISPLAY")) return std::nullopt;
    return "Quillmark Recorder needs a graphical session, and none was found (neither DISPLAY "
           "nor WAYLAND_DISPLAY is set). Start it from your desktop, or run it under a virtual "
           "display such as xvfb-run.";
}

LaunchArguments readLaunchArguments(int argc, char **argv) {
    LaunchArguments launch;
    if (argc > 0) launch.program = argv[0];
    for (int i = 1; i < argc; ++i)
        launch.arguments.emplace_back(argv[i]);
    launch.link = findLink(launch.arguments);
    launch.malformedLink = hasMalformedLink(launch.arguments);
    return launch;
}

void openWithDesktopHandler(const QString &url, std::function<void(bool opened)> done) {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (program.isEmpty()) {
        qCWarning(lcHost) << "Cannot open a URL: xdg-open is not installed";
        done(false);
        return;
    }
    // One argument, no shell: the text cannot become part of a command.
    auto *process = new QProcess;
    process->setProgram(program);
    process->setArguments({url});
    process->setStandardInputFile(QProcess::nullDevice());
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    // The browser it may start must not inherit our private umask.
    process->setChildProcessModifier([mask = userFileMask()] { ::umask(mask); });
    auto answer = std::make_shared<std::function<void(bool)>>(std::move(done));
    auto once = [answer](bool opened) {
        if (!*answer) return;
        auto callback = std::move(*answer);
        *answer = nullptr;
        callback(opened);
    };
    QObject::connect(process, &QProcess::finished, process,
                     [process, once](int code, QProcess::ExitStatus status) {
                         once(status == QProcess::NormalExit && code == 0);
                         process->deleteLater();
                     });
    QObject::connect(process, &QProcess::errorOccurred, process,
                     [process, once](QProcess::ProcessError error) {
                         if (error != QProcess::FailedToStart) return;
                         qCWarning(lcHost) << "Cannot open a URL: xdg-open did not start:"
                                           << process->errorString();
                         once(false);
                         process->deleteLater();
                     });
    QTimer::singleShot(kHandlerAcceptedAfterMs, process, [once] { once(true); });
    process->start();
}

std::unique_ptr<capture::CapturePlatform> createCapturePlatform() {
    return std::make_unique<capture::linux_audio::LinuxCapturePlatform>();
}

void watchForSessionEnd(QWindow &window, std::function<void()> endSession) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return;
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &window);
    QObject::connect(notifier, &QSocketNotifier::activated, &window,
                     [endSession = std::move(endSession)] {
                         char byte = 0;
                         [[maybe_unused]] const auto read = ::read(signalPipe[0], &byte, 1);
                         endSession();
                     });
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signal, &action, nullptr);
}

void applyWindowRules(QWindow &) {}

} // namespace quillmark::host
