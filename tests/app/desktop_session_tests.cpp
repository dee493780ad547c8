// The sleep inhibitor and the notifications against stand-ins for the login manager, the
// desktop portal and the notification server, each on private buses of this test binary.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QStringList>

#include <gtest/gtest.h>

#include <functional>

#include "services/desktop_session.h"
#include "support/desktop_standins.h"

using namespace quillmark;
using namespace quillmark::test;

namespace {

bool waitFor(const std::function<bool()> &condition, int ms = 10000) {
    QElapsedTimer clock;
    clock.start();
    while (!condition() && clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return condition();
}

// Two private bus daemons, one playing the system bus and one the session bus; building them
// exports their addresses so the code under test connects to them.
struct Buses {
    BusDaemon system;
    BusDaemon session;
    Buses() {
        // Read once, when the program first talks to each bus.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", system.address().toUtf8());
        qputenv("DBUS_SESSION_BUS_ADDRESS", session.address().toUtf8());
    }
};

// A function-local static, so the daemons start once for the whole binary and both tests share
// them. The environment is set before either test's code first talks to a bus.
Buses &buses() {
    static Buses instance;
    return instance;
}

} // namespace

TEST(SleepInhibitor, TheLoginManagerHoldsItUntilReleasedThenThePortalWhenTheManagerRefuses) {
    Buses &bus = buses();
    QDBusConnection system = standInConnection(bus.system.address(), QStringLiteral("system stand-in"));
    QDBusConnection session = standInConnection(bus.session.address(), QStringLiteral("session stand-in"));
    LoginManagerStandIn login;
    PortalStandIn portal;
    PortalRequestStandIn request;
    ASSERT_TRUE(system.registerService(QStringLiteral("org.freedesktop.login1")));
    ASSERT_TRUE(system.registerObject(QStringLiteral("/org/freedesktop/login1"), &login,
                                      QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(session.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
    ASSERT_TRUE(session.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal,
                                       QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(session.registerObject(QStringLiteral("/org/freedesktop/portal/desktop/request/1_1/q1"), &request,
                                       QDBusConnection::ExportAllSlots));
    desktopCalls().clear();

    {
        SleepInhibitor inhibitor;
        inhibitor.setHeld(true, QStringLiteral("Recording a session"));
        ASSERT_TRUE(waitFor([&] { return inhibitor.held(); }));
        inhibitor.setHeld(true, QStringLiteral("Recording a session")); // no second request
        inhibitor.setHeld(false, {});
        EXPECT_FALSE(inhibitor.held());
        EXPECT_TRUE(waitFor([&] { return login.released(); })) << "the descriptor is closed";

        // Asked and let go before the answer came: released as soon as it comes. An upload holds
        // off sleep only: the screen may still lock.
        inhibitor.setHeld(true, QStringLiteral("Uploading a recording"), false);
        inhibitor.setHeld(false, {});
        // Four entries means the first Inhibit and release plus the second Inhibit and its
        // release. The release that follows an answer nobody still wanted has happened.
        EXPECT_TRUE(waitFor([&] { return desktopCalls().size() >= 4; }));
        EXPECT_TRUE(waitFor([&] { return login.released(); }));
        EXPECT_FALSE(inhibitor.held());

        // An upload's inhibitor, then a take starts: replaced by one that holds off idling too.
        const qsizetype before = desktopCalls().size();
        inhibitor.setHeld(true, QStringLiteral("Uploading a recording"), false);
        ASSERT_TRUE(waitFor([&] { return inhibitor.held(); }));
        inhibitor.setHeld(true, QStringLiteral("Recording a session"), true);
        EXPECT_TRUE(waitFor([&] {
            return desktopCalls().lastIndexOf(QStringLiteral(
                       "login1 Inhibit sleep:idle Quillmark Recorder Recording a session block")) >=
                   before;
        }));
        ASSERT_TRUE(waitFor([&] { return inhibitor.held(); }));
        inhibitor.setHeld(false, {});
        EXPECT_TRUE(waitFor([&] { return login.released(); }));
        while (desktopCalls().size() > before)
            desktopCalls().removeLast();

        // With the login manager refusing, the refused login1 attempt is still logged, and then
        // the inhibitor asks the portal instead, as the expected list's last three entries show.
        login.refuse = true;
        inhibitor.setHeld(true, QStringLiteral("Recording a session"));
        ASSERT_TRUE(waitFor([&] { return inhibitor.held(); })) << desktopCalls().join(QLatin1Char('\n')).toStdString();
        inhibitor.setHeld(false, {});
        EXPECT_TRUE(waitFor([&] { return desktopCalls().last() == QStringLiteral("portal Close"); }));
    }
    // Checked after the inhibitor is destroyed, so nothing is still pending in the log.
    EXPECT_EQ(
        desktopCalls(),
        (QStringList{
            QStringLiteral(
                "login1 Inhibit sleep:idle Quillmark Recorder Recording a session block"),
            QStringLiteral("login1 released"),
            QStringLiteral("login1 Inhibit sleep Quillmark Recorder Uploading a recording block"),
            QStringLiteral("login1 released"),
            QStringLiteral(
                "login1 Inhibit sleep:idle Quillmark Recorder Recording a session block"),
            QStringLiteral("portal Inhibit '' 12 Recording a session"),
            QStringLiteral("portal Close"),
        }));
}

TEST(DesktopNotifier, AnnouncesInTheBackgroundWithAnOpenAction) {
    Buses &bus = buses();
    QDBusConnection session = standInConnection(bus.session.address(), QStringLiteral("notifications stand-in"));
    NotificationsStandIn server;
    ASSERT_TRUE(session.registerService(QStringLiteral("org.freedesktop.Notifications")));
    ASSERT_TRUE(session.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &server,
                                       QDBusConnection::ExportAllSlots));
    desktopCalls().clear();

    DesktopNotifier notifier;
    uint shown = 0;
    QObject::connect(&notifier, &DesktopNotifier::shown, [&shown](uint id) { shown = id; });
    notifier.notifyInBackground(QStringLiteral("Upload finished"), QStringLiteral("Your chapter is ready."));
    ASSERT_TRUE(waitFor([&] { return shown != 0; }));
    EXPECT_EQ(shown, 7u);
    EXPECT_EQ(desktopCalls(), QStringList{QStringLiteral("Notify Quillmark Recorder|0|io.quillmark.Recorder|Upload finished|"
                                                "Your chapter is ready.|default,Open|io.quillmark.Recorder|-1")});
}

