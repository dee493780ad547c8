/*
 * Holds off system sleep while the app needs it and shows desktop notifications while no app
 * window has focus. SleepInhibitor keeps what is wanted (wanted_, idle_, why_) apart from what is
 * held: on Windows it sets the thread execution state, elsewhere it asks the login manager over
 * the system bus and, if that is missing or refuses, the desktop portal over the session bus. The
 * D-Bus requests are asynchronous; requesting_ marks one in flight, and answered() reconciles the
 * grant with changes made meanwhile. DesktopNotifier sends Notify over the session bus, remembers
 * the ids it gets back, and brings the visible top-level windows forward when one of those is
 * clicked.
 */
#include "services/desktop_session.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <QPointer>
#include <QVariantMap>
#include <QWindow>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

#include "core/logging.h"

namespace quillmark {

namespace {

constexpr const char *kAppName = "Quillmark Recorder";
constexpr const char *kDesktopId = "io.quillmark.Recorder";

// Keeps the reply watcher and calls `done` with it once the reply is in.
template <typename Done>
void whenAnswered(QObject *context, const QDBusPendingCall &call, Done done) {
    // Parented to context and connected with context as receiver, so the watcher and its callback
    // go away with the context.
    auto *watcher = new QDBusPendingCallWatcher(call, context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [watcher, done = std::move(done)]() mutable {
                         done(*watcher);
                         // deleteLater because the watcher is still emitting finished when this
                         // runs.
                         watcher->deleteLater();
                     });
}

} // namespace

SleepInhibitor::SleepInhibitor(QObject *parent) : QObject(parent) {}

SleepInhibitor::~SleepInhibitor() {
    wanted_ = false;
    release();
}

void SleepInhibitor::setHeld(bool held, const QString &why, bool idleToo) {
    // Nothing changes when the held state matches and, while held, the idle kind matches; a new
    // reason alone does not re-request. Calling setHeld(true, why, false) twice returns early the
    // second time.
    if (held == wanted_ && (!held || idleToo == idle_)) return;
    // True only when held was already wanted, which after the early return means just the idle
    // kind changed.
    const bool kindChanged = held && wanted_;
    wanted_ = held;
    why_ = why;
    idle_ = idleToo;
    if (held) {
        // The new inhibitor replaces the old one (an upload's sleep-only one when a take starts).
        if (kindChanged && !requesting_) release();
        // While a request is in flight nothing new is sent; answered() compares requestedIdle_
        // with idle_ once it is granted and asks again if they differ.
        if (!requesting_ && !this->held()) request();
    } else {
        release();
    }
}

// After an inhibitor was granted: let go of it if it is no longer wanted, or replace it when the
// kind asked for changed while the request was on its way.
void SleepInhibitor::answered() {
    // Held stopped being wanted while the request was on its way, so the grant is given back at
    // once.
    if (!wanted_) {
        release();
    } else if (requestedIdle_ != idle_) {
        release();
        request();
    }
}

void SleepInhibitor::request() {
#ifdef Q_OS_WIN
    // Cleared by Windows when the thread ends, so it never outlives the program.
    requestedIdle_ = idle_;
    // ES_DISPLAY_REQUIRED is added only for the idle kind; a zero return means the call failed and
    // nothing is held.
    windowsHeld_ = SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED |
                                           (idle_ ? ES_DISPLAY_REQUIRED : 0)) != 0;
    Q_EMIT heldChanged(held());
#else
    QDBusConnection bus = QDBusConnection::systemBus();
    // Without a system bus the portal is tried directly.
    if (!bus.isConnected()) {
        requestFromPortal();
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    requestedIdle_ = idle_;
    // The arguments are what to inhibit, who, why and the mode; "block" holds sleep off until
    // released.
    call << (idle_ ? QStringLiteral("sleep:idle") : QStringLiteral("sleep"))
         << QString::fromLatin1(kAppName) << why_ << QStringLiteral("block");
    // On Windows no flag is set, since the request there completes before returning.
    requesting_ = true;
    whenAnswered(this, bus.asyncCall(call), [this](QDBusPendingCallWatcher &answer) {
        requesting_ = false;
        // A refused request falls through to the portal, which sets requesting_ again.
        QDBusPendingReply<QDBusUnixFileDescriptor> reply = answer;
        if (reply.isError()) {
            qCInfo(lcCore).noquote() << "The login manager does not hold off sleep:"
                                     << reply.error().message() << "- asking the desktop portal";
            requestFromPortal();
            return;
        }
        // The inhibitor lasts as long as this descriptor is open, and no longer than the process.
        loginInhibitor_ = reply.value();
        Q_EMIT heldChanged(held());
        answered();
    });
#endif
}

void SleepInhibitor::requestFromPortal() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        qCInfo(lcCore) << "Nothing can hold off sleep here (no system or session bus); recording goes on";
        return;
    }
    // Suspend (4), and idle (8) during a take.
    requestedIdle_ = idle_;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.portal.Inhibit"), QStringLiteral("Inhibit"));
    // With idle_ the flags are 4 | 8 = 12, else 4; the empty first argument names no parent
    // window.
    call << QString() << uint(idle_ ? 4 | 8 : 4) << QVariantMap{{QStringLiteral("reason"), why_}};
    requesting_ = true;
    whenAnswered(this, bus.asyncCall(call), [this](QDBusPendingCallWatcher &answer) {
        requesting_ = false;
        QDBusPendingReply<QDBusObjectPath> reply = answer;
        if (reply.isError()) {
            qCInfo(lcCore).noquote() << "The desktop portal does not hold off sleep either:"
                                     << reply.error().message() << "- recording goes on";
            // Nothing is held and requesting_ is cleared, so a later change of setHeld asks again
            // from the login manager.
            return;
        }
        // The portal drops the inhibitor when our connection to the bus closes.
        portalRequest_ = reply.value().path();
        Q_EMIT heldChanged(held());
        answered();
    });
}

void SleepInhibitor::release() {
    // Sampled before clearing, so heldChanged(false) is emitted only when something was actually
    // held.
    const bool was = held();
#ifdef Q_OS_WIN
    // ES_CONTINUOUS alone clears the flags set in request.
    if (windowsHeld_) SetThreadExecutionState(ES_CONTINUOUS);
    windowsHeld_ = false;
#endif
    // Dropping the descriptor is what ends the login manager's inhibitor.
    loginInhibitor_ = QDBusUnixFileDescriptor();
    if (portalRequest_) {
        // The Close reply is not awaited.
        QDBusConnection::sessionBus().asyncCall(QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.portal.Desktop"), *portalRequest_,
            QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Close")));
        portalRequest_.reset();
    }
    if (was) Q_EMIT heldChanged(false);
}

DesktopNotifier::DesktopNotifier(QObject *parent) : QObject(parent) {}

void DesktopNotifier::notifyInBackground(const QString &summary, const QString &body) {
    // Shown only when no window of this application has focus.
    if (QGuiApplication::focusWindow() != nullptr) return;
#ifndef Q_OS_WIN
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    const QString service = QStringLiteral("org.freedesktop.Notifications");
    const QString path = QStringLiteral("/org/freedesktop/Notifications");
    // Connects once; if connect fails, listening_ stays false and the next call tries again.
    if (!listening_) {
        listening_ = bus.connect(service, path, service, QStringLiteral("ActionInvoked"), this,
                                 SLOT(onActionInvoked(uint, QString)));
    }
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, service, QStringLiteral("Notify"));
    // Notify takes app name, id to replace (0 for a new one), icon, summary, body, actions as
    // key-label pairs, hints and an expiry where -1 leaves it to the server.
    call << QString::fromLatin1(kAppName) << uint(0) << QString::fromLatin1(kDesktopId) << summary << body
         << QStringList{QStringLiteral("default"), QStringLiteral("Open")}
         << QVariantMap{{QStringLiteral("desktop-entry"), QString::fromLatin1(kDesktopId)}} << int(-1);
    whenAnswered(this, bus.asyncCall(call), [this](QDBusPendingCallWatcher &answer) {
        QDBusPendingReply<uint> reply = answer;
        if (reply.isError()) {
            qCInfo(lcCore).noquote() << "No desktop notification:" << reply.error().message();
            return;
        }
        // Ids are kept so onActionInvoked can tell our notifications apart; the set only grows.
        shown_.insert(reply.value());
        Q_EMIT shown(reply.value());
    });
#else
    // On Windows nothing is shown.
    Q_UNUSED(summary);
    Q_UNUSED(body);
#endif
}

void DesktopNotifier::onActionInvoked(uint id, const QString &action) {
    // The signal reaches every program; only our notifications count.
    if (action != QStringLiteral("default") || !shown_.contains(id)) return;
    // Every visible top-level window is restored, raised and asked to take focus.
    for (QWindow *window : QGuiApplication::topLevelWindows()) {
        if (!window->isVisible()) continue;
        window->showNormal();
        window->raise();
        window->requestActivate();
    }
}

} // namespace quillmark
