// The sleep inhibitor and the notifications against stand-ins for the login manager, the
// desktop portal and the notification server, each on private buses of this test binary.

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QElapsedTimer>
#include <QProcess>
#include <QSocketNotifier>
#include <QStringList>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "services/desktop_session.h"

using namespace quillmark;

namespace {

bool waitFor(const std::function<bool()> &condition, int ms = 10000) {
    QElapsedTimer clock;
    clock.start();
    while (!condition() && clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return condition();
}

// A private bus daemon for the life of the binary.
class BusDaemon {
public:
    BusDaemon() {
        process_.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        if (!process_.waitForReadyRead(10000)) throw std::runtime_error("no bus daemon");
        address_ = QString::fromUtf8(process_.readLine().trimmed());
    }
    ~BusDaemon() {
        process_.kill();
        process_.waitForFinished();
    }
    const QString &address() const { return address_; }

private:
    QProcess process_;
    QString address_;
};

// What the stand-ins were asked, in order.
QStringList calls;

// org.freedesktop.login1.Manager: Inhibit hands out the write end of a pipe; the inhibitor
// lasts while any copy of it is open, which the read end shows.
class LoginManager : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    bool refuse = false;
    bool released() const { return released_; }

public Q_SLOTS:
    QDBusUnixFileDescriptor Inhibit(const QString &what, const QString &who, const QString &why,
                                    const QString &mode) {
        calls << QStringLiteral("login1 Inhibit %1 %2 %3 %4").arg(what, who, why, mode);
        if (refuse) {
            sendErrorReply(QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"),
                           QStringLiteral("not allowed here"));
            return {};
        }
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return {};
        released_ = false;
        reader_ = std::make_unique<QSocketNotifier>(ends[0], QSocketNotifier::Read);
        connect(reader_.get(), &QSocketNotifier::activated, this, [this, fd = ends[0]] {
            char byte;
            if (::read(fd, &byte, 1) == 0) {
                released_ = true;
                calls << QStringLiteral("login1 released");
                reader_.reset();
                ::close(fd);
            }
        });
        QDBusUnixFileDescriptor handed(ends[1]); // a copy goes to the caller
        ::close(ends[1]);
        return handed;
    }

private:
    std::unique_ptr<QSocketNotifier> reader_;
    bool released_ = false;
};

class Portal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Inhibit")
public Q_SLOTS:
    QDBusObjectPath Inhibit(const QString &window, uint flags, const QVariantMap &options) {
        calls << QStringLiteral("portal Inhibit '%1' %2 %3")
                     .arg(window)
                     .arg(flags)
                     .arg(options.value(QStringLiteral("reason")).toString());
        return QDBusObjectPath(QStringLiteral("/org/freedesktop/portal/desktop/request/1_1/q1"));
    }
};

class PortalRequest : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Request")
public Q_SLOTS:
    void Close() { calls << QStringLiteral("portal Close"); }
};

class Notifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public Q_SLOTS:
    uint Notify(const QString &app, uint replaces, const QString &icon, const QString &summary, const QString &body,
                const QStringList &actions, const QVariantMap &hints, int timeout) {
        calls << QStringLiteral("Notify %1|%2|%3|%4|%5|%6|%7|%8")
                     .arg(app)
                     .arg(replaces)
                     .arg(icon, summary, body, actions.join(QLatin1Char(',')),
                          hints.value(QStringLiteral("desktop-entry")).toString())
                     .arg(timeout);
        return 7;
    }
};

struct Buses {
    BusDaemon system;
    BusDaemon session;
    Buses() {
        // Read once, when the program first talks to each bus.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", system.address().toUtf8());
        qputenv("DBUS_SESSION_BUS_ADDRESS", session.address().toUtf8());
    }
};

Buses &buses() {
    static Buses instance;
    return instance;
}

// The stand-ins' own connections, apart from the program's.
QDBusConnection standInOn(const QString &address, const QString &name) {
    QDBusConnection connection = QDBusConnection::connectToBus(address, name);
    if (!connection.isConnected()) throw std::runtime_error("stand-in cannot connect");
    return connection;
}

} // namespace

TEST(SleepInhibitor, TheLoginManagerHoldsItUntilReleasedThenThePortalWhenTheManagerRefuses) {
    Buses &bus = buses();
    QDBusConnection system = standInOn(bus.system.address(), QStringLiteral("system stand-in"));
    QDBusConnection session = standInOn(bus.session.address(), QStringLiteral("session stand-in"));
    LoginManager login;
    Portal portal;
    PortalRequest request;
    ASSERT_TRUE(system.registerService(QStringLiteral("org.freedesktop.login1")));
    ASSERT_TRUE(system.registerObject(QStringLiteral("/org/freedesktop/login1"), &login,
                                      QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(session.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
    ASSERT_TRUE(session.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal,
                                       QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(session.registerObject(QStringLiteral("/org/freedesktop/portal/desktop/request/1_1/q1"), &request,
                                       QDBusConnection::ExportAllSlots));
    calls.clear();

    {
        SleepInhibitor inhibitor;
        inhibitor.setHeld(true, QStringLiteral("Recording a session"));
        ASSERT_TRUE(waitFor([&] { return inhibitor.held(); }));
        inhibitor.setHeld(true, QStringLiteral("Recording a session")); // no second request
        inhibitor.setHeld(false, {});
        EXPECT_FALSE(inhibitor.held());
        EXPECT_TRUE(waitFor([&] { return login.released(); })) << "the descriptor is closed";

        // Asked and let go before the answer came: released as soon as it comes.
        inhibitor.setHeld(true, QStringLiteral("Uploading a recording"));
        inhibitor.setHeld(false, {});
        EXPECT_TRUE(waitFor([&] { return calls.size() >= 4; }));
        EXPECT_TRUE(waitFor([&] { return login.released(); }));
        EXPECT_FALSE(inhibitor.held());

        login.refuse = true;
        inhibitor.setHeld(true, QStringLiteral("Recording a session"));
        ASSERT_TRUE(waitFor([&] { return inhibitor.held(); })) << calls.join(QLatin1Char('\n')).toStdString();
        inhibitor.setHeld(false, {});
        EXPECT_TRUE(waitFor([&] { return calls.last() == QStringLiteral("portal Close"); }));
    }
    EXPECT_EQ(calls, (QStringList{
                         QStringLiteral("login1 Inhibit sleep:idle Quillmark Recorder Recording a session block"),
                         QStringLiteral("login1 released"),
                         QStringLiteral("login1 Inhibit sleep:idle Quillmark Recorder Uploading a recording block"),
                         QStringLiteral("login1 released"),
                         QStringLiteral("login1 Inhibit sleep:idle Quillmark Recorder Recording a session block"),
                         QStringLiteral("portal Inhibit '' 12 Recording a session"),
                         QStringLiteral("portal Close"),
                     }));
}

TEST(DesktopNotifier, AnnouncesInTheBackgroundWithAnOpenAction) {
    Buses &bus = buses();
    QDBusConnection session = standInOn(bus.session.address(), QStringLiteral("notifications stand-in"));
    Notifications server;
    ASSERT_TRUE(session.registerService(QStringLiteral("org.freedesktop.Notifications")));
    ASSERT_TRUE(session.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &server,
                                       QDBusConnection::ExportAllSlots));
    calls.clear();

    DesktopNotifier notifier;
    uint shown = 0;
    QObject::connect(&notifier, &DesktopNotifier::shown, [&shown](uint id) { shown = id; });
    notifier.notifyInBackground(QStringLiteral("Upload finished"), QStringLiteral("Your chapter is ready."));
    ASSERT_TRUE(waitFor([&] { return shown != 0; }));
    EXPECT_EQ(shown, 7u);
    EXPECT_EQ(calls, QStringList{QStringLiteral("Notify Quillmark Recorder|0|io.quillmark.Recorder|Upload finished|"
                                                "Your chapter is ready.|default,Open|io.quillmark.Recorder|-1")});
}

#include "desktop_session_tests.moc"
