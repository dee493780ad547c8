#include "support/desktop_standins.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

namespace quillmark::test {

QStringList &desktopCalls() {
    static QStringList calls;
    return calls;
}

BusDaemon::BusDaemon() {
    process_.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    // --print-address=1 makes the daemon write its address to standard output, so the first line
    // read is the address; no output within 10 s throws.
    if (!process_.waitForReadyRead(10000)) throw std::runtime_error("no bus daemon");
    address_ = QString::fromUtf8(process_.readLine().trimmed());
}

BusDaemon::~BusDaemon() {
    process_.kill();
    process_.waitForFinished();
}

QDBusUnixFileDescriptor LoginManagerStandIn::Inhibit(const QString &what, const QString &who, const QString &why,
                                                     const QString &mode) {
    desktopCalls() << QStringLiteral("login1 Inhibit %1 %2 %3 %4").arg(what, who, why, mode);
    if (refuse) {
        sendErrorReply(QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"), QStringLiteral("not allowed here"));
        // sendErrorReply turns the reply into the AccessDenied error, so this empty return value
        // is never sent.
        return {};
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return {};
    released_ = false;
    reader_ = std::make_unique<QSocketNotifier>(ends[0], QSocketNotifier::Read);
    connect(reader_.get(), &QSocketNotifier::activated, this, [this, fd = ends[0]] {
        char byte;
        // read returns 0 only at end of file, which comes once every copy of the write end is
        // closed; a byte written instead is consumed and ignored.
        if (::read(fd, &byte, 1) == 0) {
            released_ = true;
            desktopCalls() << QStringLiteral("login1 released");
            reader_.reset();
            ::close(fd);
        }
    });
    QDBusUnixFileDescriptor handed(ends[1]); // a copy goes to the caller
    ::close(ends[1]);
    return handed;
}

QDBusObjectPath PortalStandIn::Inhibit(const QString &window, uint flags, const QVariantMap &options) {
    desktopCalls() << QStringLiteral("portal Inhibit '%1' %2 %3")
                          .arg(window)
                          .arg(flags)
                          .arg(options.value(QStringLiteral("reason")).toString());
    return QDBusObjectPath(QStringLiteral("/org/freedesktop/portal/desktop/request/1_1/q1"));
}

void PortalRequestStandIn::Close() { desktopCalls() << QStringLiteral("portal Close"); }

uint NotificationsStandIn::Notify(const QString &app, uint replaces, const QString &icon, const QString &summary,
                                  const QString &body, const QStringList &actions, const QVariantMap &hints,
                                  int timeout) {
    desktopCalls() << QStringLiteral("Notify %1|%2|%3|%4|%5|%6|%7|%8")
                          .arg(app)
                          .arg(replaces)
                          .arg(icon, summary, body, actions.join(QLatin1Char(',')),
                               hints.value(QStringLiteral("desktop-entry")).toString())
                          .arg(timeout);
    // Every call is answered with notification id 7, whatever it replaces.
    return 7;
}

QDBusConnection standInConnection(const QString &address, const QString &name) {
    QDBusConnection connection = QDBusConnection::connectToBus(address, name);
    if (!connection.isConnected()) throw std::runtime_error("stand-in cannot connect");
    return connection;
}

} // namespace quillmark::test
