#pragma once

// What a desktop program owes its user beyond its window: the computer does not fall asleep
// during a take or while an upload is sending, and a background upload that finished or needs
// a retry is announced while the window is not in front.
//
// Linux: the login manager's inhibitor (org.freedesktop.login1, system bus; "sleep:idle" during
// a take, "sleep" while an upload sends; "block"), falling back to the desktop portal's
// (org.freedesktop.portal.Inhibit, session bus); freedesktop notifications
// (org.freedesktop.Notifications, session bus). Both are optional: where no service answers, the
// program goes on and the log says why. Windows: the UI thread's execution state; no notifications
// yet.

#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QSet>
#include <QString>

#include <optional>

namespace quillmark {

class SleepInhibitor : public QObject {
    Q_OBJECT
public:
    explicit SleepInhibitor(QObject *parent = nullptr);
    ~SleepInhibitor() override;

    // Idempotent; cheap when nothing changes. `why` is shown by the system while held. With
    // `idleToo` the screen is kept from idling (locking, blanking) as well; without, only the
    // system's sleep is held off. A change of kind while held replaces the inhibitor.
    void setHeld(bool held, const QString &why, bool idleToo = true);
    // What was last asked for.
    bool wanted() const { return wanted_; }
    // An inhibitor is in place now (the service accepted it).
    bool held() const { return loginInhibitor_.isValid() || portalRequest_.has_value() || windowsHeld_; }

Q_SIGNALS:
    // After each change of held(), for tests and the log.
    void heldChanged(bool held);

private:
    void request();
    void requestFromPortal();
    void release();

    void answered();

    QString why_;
    bool wanted_ = false;
    bool idle_ = true;
    bool requestedIdle_ = true;
    bool requesting_ = false;
    bool windowsHeld_ = false;
    QDBusUnixFileDescriptor loginInhibitor_;
    std::optional<QString> portalRequest_;
};

class DesktopNotifier : public QObject {
    Q_OBJECT
public:
    explicit DesktopNotifier(QObject *parent = nullptr);

    // Shows a notification unless one of our windows is active; clicking it brings the main
    // window to the front.
    void notifyInBackground(const QString &summary, const QString &body);

Q_SIGNALS:
    // The notification server accepted one (its id).
    void shown(uint id);

private Q_SLOTS:
    void onActionInvoked(uint id, const QString &action);

private:
    bool listening_ = false;
    QSet<uint> shown_;
};

} // namespace quillmark
