// The single instance on Windows, for the toolkit-based host: the named mutex and the hidden
// receiving window of host/windows/single_instance.h behind the interface the Linux side
// implements with a lock file and a local socket. Built only in the Windows build.

#include "host/single_instance.h"

#include <QGuiApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMetaObject>
#include <QWindow>

#include "host/host_log.h"
#include "host/windows/single_instance.h"

namespace quillmark::host {

namespace {

// The main window, which a link brings to the front.
HWND visibleMainWindow() {
    for (QWindow *window : QGuiApplication::topLevelWindows()) {
        if (window->handle() != nullptr)
            return reinterpret_cast<HWND>(window->winId());
    }
    return nullptr;
}

} // namespace

// Windows names its objects per session; there is no folder to agree on.
QString instanceDirectory() { return QString::fromLatin1(kSingleInstanceName); }

QString instanceSocketPath(const QString &directory) { return directory; }

InstanceLock::InstanceLock(const QString &) {
    auto *mutex = new windows::InstanceMutex();
    handle_ = reinterpret_cast<std::intptr_t>(mutex);
    otherInstanceRuns_ = mutex->otherInstanceRuns();
}

InstanceLock::~InstanceLock() { delete reinterpret_cast<windows::InstanceMutex *>(handle_); }

ForwardResult forwardLink(const QString &, const std::string &link, int attempts,
                          std::chrono::milliseconds interval) {
    switch (windows::forwardLink(link, {}, attempts, interval)) {
    case windows::ForwardResult::Accepted: return ForwardResult::Accepted;
    case windows::ForwardResult::Refused: return ForwardResult::Refused;
    case windows::ForwardResult::Blocked:
        // The launch ends as a refused one (exit 2), but a launch from the browser has no
        // console: the user sees a message box with what to do.
        qCWarning(lcHost) << "The running instance runs as administrator; Windows blocked the link";
        windows::showNotice(windows::kBlockedLinkNotice);
        return ForwardResult::Refused;
    case windows::ForwardResult::NoWindow: break;
    }
    return ForwardResult::NoWindow;
}

struct LinkReceiver::NativeReceiver {
    NativeReceiver(std::function<void(std::string)> onLink, HWND visibleWindow)
        : window(std::move(onLink), visibleWindow) {}
    windows::LinkReceiver window;
};

LinkReceiver::LinkReceiver(QString socketPath, std::function<void(std::string)> onLink,
                           QObject *parent)
    : QObject(parent), socketPath_(std::move(socketPath)), onLink_(std::move(onLink)) {}

LinkReceiver::~LinkReceiver() { stop(); }

bool LinkReceiver::isListening() const { return native_ && native_->window.handle() != nullptr; }

void LinkReceiver::start() {
    if (isListening()) return;
    // The window procedure runs inside the sender's SendMessage: the link is taken on from the
    // event loop, so the sender gets its answer at once.
    native_ = std::make_unique<NativeReceiver>(
        [this](std::string link) {
            QMetaObject::invokeMethod(
                this, [this, link = std::move(link)]() mutable { onLink_(std::move(link)); },
                Qt::QueuedConnection);
        },
        visibleMainWindow());
    if (!native_->window.start()) {
        qCWarning(lcHost) << "Cannot receive links from other launches: error" << ::GetLastError();
        native_.reset();
    }
}

void LinkReceiver::stop() { native_.reset(); }

// Only the Linux receiver has a socket to serve.
void LinkReceiver::acceptConnections() {}
void LinkReceiver::readFrom(QLocalSocket *) {}
void LinkReceiver::watchListener() {}

} // namespace quillmark::host
