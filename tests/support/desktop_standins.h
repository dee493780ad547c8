#pragma once

// Stand-ins for the desktop's services on private buses of a test binary: the login manager's
// sleep inhibitor, the desktop portal's and the notification server. Each records what it was
// asked in desktopCalls(), in order.

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QProcess>
#include <QSocketNotifier>
#include <QStringList>
#include <QVariantMap>

#include <memory>

namespace quillmark::test {

QStringList &desktopCalls();

// A private bus daemon.
class BusDaemon {
public:
    BusDaemon();
    ~BusDaemon();
    const QString &address() const { return address_; }

private:
    QProcess process_;
    QString address_;
};

// org.freedesktop.login1.Manager: Inhibit hands out the write end of a pipe; the inhibitor
// lasts while any copy of it is open, which the read end shows ("login1 released").
class LoginManagerStandIn : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    bool refuse = false;
    bool released() const { return released_; }

public Q_SLOTS:
    QDBusUnixFileDescriptor Inhibit(const QString &what, const QString &who, const QString &why,
                                    const QString &mode);

private:
    std::unique_ptr<QSocketNotifier> reader_;
    bool released_ = false;
};

class PortalStandIn : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Inhibit")
public Q_SLOTS:
    QDBusObjectPath Inhibit(const QString &window, uint flags, const QVariantMap &options);
};

class PortalRequestStandIn : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Request")
public Q_SLOTS:
    void Close();
};

class NotificationsStandIn : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public Q_SLOTS:
    uint Notify(const QString &app, uint replaces, const QString &icon, const QString &summary,
                const QString &body, const QStringList &actions, const QVariantMap &hints,
                int timeout);
};

// The stand-ins' own connection to a bus, apart from the program's.
QDBusConnection standInConnection(const QString &address, const QString &name);

} // namespace quillmark::test
