// The app channel against a real message bus, the link hand-over between a forwarding launch
// and a receiving window, and where the instance lock lives.

#include <gtest/gtest.h>

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtEndian>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "engine/channel_errors.h"
#include "engine/event_channel.h"
#include "engine/method_channel.h"
#include "host/app_channel.h"
#include "host/host_platform.h"
#include "host/linux/file_mask.h"
#include "host/single_instance.h"
#include "support/test_support.h"

using namespace quillmark;
using namespace quillmark::host;

namespace {

// Outcome of one call. value is set only on success, code and message come from a
// PlatformException, and missing is set when no handler took the method; each call sets just one
// of these.
struct Reply {
    std::optional<Value> value;
    std::string code;
    std::string message;
    bool missing = false;
};

// Puts the host AppChannel on one end of a MessageBus and app-side method and event channels on
// the other, so tests talk to it as the app would.
struct Channel {
    explicit Channel(AppChannelPlatform platform = {},
                     std::optional<std::string> link = std::nullopt)
        : host(bus.host(), withDefaults(std::move(platform)), std::move(link)) {}

    // Fills only the hooks a test left empty. Restart and close do nothing by default, while
    // openUrl falls back to the real desktop handler, which the tests steer through FakeOpener.
    static AppChannelPlatform withDefaults(AppChannelPlatform platform) {
        if (!platform.openUrl) platform.openUrl = openWithDesktopHandler;
        if (!platform.executablePath) platform.executablePath = [] { return QString(); };
        if (!platform.startDetached) platform.startDetached = [](const QString &) { return false; };
        if (!platform.closeWindow) platform.closeWindow = [] {};
        return platform;
    }

    // Sorts the call's outcome into a Reply; exceptions of any other type propagate to the test.
    Reply call(const std::string &method, Value arguments = {}) {
        Reply reply;
        try {
            reply.value = test::run(app.invokeMethod(method, std::move(arguments)));
        } catch (const PlatformException &e) {
            reply.code = e.code();
            reply.message = e.message().value_or("");
        } catch (const MissingPluginException &) {
            reply.missing = true;
        }
        return reply;
    }

    // Subscribes and collects events; a call's reply afterwards proves earlier events arrived.
    void listen() {
        // Clearing first leaves received holding only events of the new subscription.
        received.clear();
        // Assigning destroys any earlier subscription object held here.
        subscription = events.listen();
        QObject::connect(subscription.get(), &EventSubscription::event, subscription.get(),
                         [this](const Value &event) { received.push_back(event); });
    }
    static Value event(const std::string &link) {
        return Value::map({{"type", "auth_callback"}, {"url", link}});
    }

    // Members are built in declaration order, so bus must stay above host, app and events, whose
    // initialisers take its ends.
    MessageBus bus;
    AppChannel host;
    MethodChannel app{kAppChannel, bus.app()};
    EventChannel events{kAppEventsChannel, bus.app()};
    std::unique_ptr<EventSubscription> subscription;
    std::vector<Value> received;
};

// A folder on PATH holding a fake xdg-open.
class FakeOpener {
public:
    // PATH is replaced, not extended, so the only xdg-open found is the fake one, or none when the
    // script is empty. The destructor puts the old PATH back.
    explicit FakeOpener(const QByteArray &script) : previousPath_(qgetenv("PATH")) {
        if (!script.isEmpty()) {
            const QString path = dir_.filePath(QStringLiteral("xdg-open"));
            // @DIR@: the fake's own folder (PATH holds nothing else, not even dirname).
            test::writeFile(path, "#!/bin/sh\n" + QByteArray(script).replace(
                                                      "@DIR@", QFile::encodeName(dir_.path())));
            // Without the owner's execute bit, the fake could not be run as xdg-open.
            QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        qputenv("PATH", QFile::encodeName(dir_.path()));
    }
    ~FakeOpener() { qputenv("PATH", previousPath_); }
    QString file(const QString &name) const { return dir_.filePath(name); }

private:
    QTemporaryDir dir_;
    QByteArray previousPath_;
};

} // namespace

// Arguments that are not a map, or lack the url key, get one message. A url key holding a number,
// an empty string or null gets the other.
TEST(AppChannel, OpenExternalUrlRefusesArgumentsWithoutANonEmptyUrl) {
    struct Case {
        Value arguments;
        std::string message;
    };
    const std::vector<Case> cases{
        {Value(), "Expected a url argument."},
        {Value::list({Value("https://example.invalid")}), "Expected a url argument."},
        {Value::map({{"link", "https://example.invalid"}}), "Expected a url argument."},
        {Value::map({{"url", 42}}), "Expected a non-empty url argument."},
        {Value::map({{"url", ""}}), "Expected a non-empty url argument."},
        {Value::map({{"url", Value()}}), "Expected a non-empty url argument."},
    };
    // Set by the handler, so it shows whether any refused call still reached it.
    bool opened = false;
    AppChannelPlatform platform;
    platform.openUrl = [&opened](const QString &, std::function<void(bool)> done) {
        opened = true;
        done(true);
    };
    Channel channel(platform);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments.toString());
        const Reply reply = channel.call("openExternalUrl", c.arguments);
        EXPECT_EQ(reply.code, "bad_args");
        EXPECT_EQ(reply.message, c.message);
    }
    EXPECT_FALSE(opened);
}

TEST(AppChannel, OpenExternalUrlRepliesWithTheDesktopHandlersOutcome) {
    // Spaces and shell characters reach the handler as one untouched argument.
    const std::string url = "https://example.invalid/chapter?id=1&x=a b;echo pwned";
    {
        // The script records its arguments joined, and their count. A count of 1 shows the URL
        // arrived as exactly one argument, not split at the space, the ampersand or the semicolon.
        FakeOpener opener("printf '%s' \"$*\" > @DIR@/argument; echo $# >> @DIR@/count\n");
        Channel channel;
        const Reply reply = channel.call("openExternalUrl", Value::map({{"url", url}}));
        EXPECT_TRUE(reply.value && reply.value->isNull()) << reply.code << reply.message;
        EXPECT_EQ(test::readFile(opener.file(QStringLiteral("argument"))).toStdString(), url);
        EXPECT_EQ(test::readFile(opener.file(QStringLiteral("count"))).trimmed(), "1");
    }
    // An exit status of 1 or 4, and no xdg-open at all, each end in the same open_failed reply.
    for (const QByteArray &script :
         {QByteArray("exit 1\n"), QByteArray("exit 4\n"), QByteArray()}) {
        SCOPED_TRACE(script.isEmpty() ? "no xdg-open" : script.toStdString());
        FakeOpener opener(script);
        Channel channel;
        const Reply reply = channel.call("openExternalUrl", Value::map({{"url", url}}));
        EXPECT_EQ(reply.code, "open_failed");
        EXPECT_EQ(reply.message, "Unable to open external URL.");
    }
}

TEST(AppChannel, OurFilesArePrivateButTheBrowserGetsTheUsersUmaskBack) {
    // Keeps the caller's mask to restore later, and sets 022 as the user's mask for this test.
    const mode_t before = ::umask(022);
    makeNewFilesPrivate();
    // umask returns the mask it replaces, so setting 077 reads back what makeNewFilesPrivate left
    // in place.
    const mode_t ours = ::umask(077);
    EXPECT_EQ(ours, mode_t(077));
    EXPECT_EQ(userFileMask(), mode_t(022));
    // A restarted instance starts under our mask, so it is told the user's.
    EXPECT_EQ(environmentForNewInstance().value(QStringLiteral("QUILLMARK_USER_UMASK")), QStringLiteral("22"));
    {
        // The fake prints the mask it runs under. 0022 shows the browser is started with the
        // user's mask, not 077.
        FakeOpener opener("umask > @DIR@/umask\n");
        Channel channel;
        const Reply reply = channel.call("openExternalUrl", Value::map({{"url", "https://example.invalid"}}));
        EXPECT_TRUE(reply.value) << reply.code << reply.message;
        EXPECT_EQ(test::readFile(opener.file(QStringLiteral("umask"))).trimmed(), "0022");
    }
    ::umask(before);
}

TEST(AppChannel, RestartAppStartsTheExecutableThenClosesTheWindow) {
    struct Case {
        QString executable;
        bool starts;
        std::string code, message;
    };
    // With no executable path, nothing is started, even though startDetached would succeed. The
    // second case is a refused start; the third succeeds.
    const std::vector<Case> cases{
        {QString(), true, "restart_failed", "Unable to locate executable."},
        {QStringLiteral("/opt/quillmark/quillmark_recorder"), false, "restart_failed",
         "Unable to relaunch the app."},
        {QStringLiteral("/opt/quillmark/quillmark_recorder"), true, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        QStringList started;
        int closes = 0;
        AppChannelPlatform platform;
        platform.executablePath = [&c] { return c.executable; };
        platform.startDetached = [&](const QString &program) {
            started << program;
            return c.starts;
        };
        platform.closeWindow = [&closes] { ++closes; };
        Channel channel(platform);
        // The unrelated key still lets the last case succeed, so extra arguments are not refused.
        const Reply reply = channel.call("restartApp", Value::map({{"ignored", true}}));
        EXPECT_EQ(reply.code, c.code);
        EXPECT_EQ(reply.message, c.message);
        const bool succeeded = c.code.empty();
        EXPECT_EQ(reply.value.has_value(), succeeded);
        // The window closes exactly once, and only after a successful start.
        EXPECT_EQ(closes, succeeded ? 1 : 0);
        EXPECT_EQ(started, c.executable.isEmpty() ? QStringList() : QStringList{c.executable});
    }
}

TEST(AppChannel, ALaunchLinkIsConsumedOnceAndUnknownMethodsAreNotImplemented) {
    Channel channel({}, "quillmark-recorder://auth/callback?code=1");
    EXPECT_EQ(channel.call("consumePendingAuthCallback").value,
              Value("quillmark-recorder://auth/callback?code=1"));
    // A second consume gives null, since the launch link was taken by the first.
    EXPECT_EQ(channel.call("consumePendingAuthCallback").value, Value());
    // Method names are matched case-sensitively; a name differing only in case is not implemented.
    EXPECT_TRUE(channel.call("consumependingauthcallback").missing);
    EXPECT_TRUE(channel.call("openUrl", Value::map({{"url", "x"}})).missing);
}

TEST(AppChannel, LinksGoToAListenerAtOnceAndWaitWhileNobodyListens) {
    Channel channel;
    channel.listen();
    channel.host.setPendingAuthCallback("quillmark-recorder://one");
    // With a listener present, the link goes out as an event and nothing stays pending, so the
    // method returns null.
    EXPECT_EQ(channel.call("consumePendingAuthCallback").value, Value());
    EXPECT_EQ(channel.received, std::vector<Value>{Channel::event("quillmark-recorder://one")});

    // After a cancel the link stays pending for the next listener or the method.
    channel.subscription->cancel();
    EXPECT_EQ(channel.call("consumePendingAuthCallback").value, Value()); // the cancel has arrived
    // Two links while nobody listens: the later replaces the earlier, so only three is delivered
    // to the next listener.
    channel.host.setPendingAuthCallback("quillmark-recorder://two");
    channel.host.setPendingAuthCallback("quillmark-recorder://three");
    EXPECT_EQ(channel.host.pendingAuthCallback(), "quillmark-recorder://three");
    channel.listen();
    EXPECT_EQ(channel.call("consumePendingAuthCallback").value, Value());
    EXPECT_EQ(channel.received, std::vector<Value>{Channel::event("quillmark-recorder://three")});
}

namespace {

// Runs the blocking forwarder on a thread of its own while this thread serves the receiver.
ForwardResult forwardFromAnotherThread(const QString &socket, const std::string &link,
                                       int attempts = kForwardAttempts,
                                       std::chrono::milliseconds interval = kForwardInterval) {
    // forwardLink blocks, so it runs on its own thread while this thread's event loop serves the
    // receiver. The loop quits when that thread finishes.
    ForwardResult result = ForwardResult::NoWindow;
    QThread *thread =
        QThread::create([&] { result = forwardLink(socket, link, attempts, interval); });
    QEventLoop loop;
    QObject::connect(thread, &QThread::finished, &loop, &QEventLoop::quit);
    thread->start();
    loop.exec();
    // Waiting ensures the thread has fully ended before it is deleted and result, captured by
    // reference, is returned.
    thread->wait();
    delete thread;
    return result;
}

// Sends raw bytes as a forwarding launch would and returns the answer byte (-1: none).
int sendRaw(const QString &socketPath, const QByteArray &bytes) {
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(5000)) return -1;
    socket.write(bytes);
    QEventLoop loop;
    QObject::connect(&socket, &QLocalSocket::readyRead, &loop, &QEventLoop::quit);
    QObject::connect(&socket, &QLocalSocket::disconnected, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    // The loop runs only if no answer is buffered yet. It ends on data, on a disconnect, or after
    // ten seconds.
    if (socket.bytesAvailable() == 0) loop.exec();
    char answer = 0;
    // -1 stands for no connection or no byte. Otherwise the answer byte comes back; in these
    // tests, 1 means accepted and 0 refused.
    return socket.read(&answer, 1) == 1 ? answer : -1;
}

// An 8-byte header, the tag and then the payload length as little-endian 32-bit integers, followed
// by the payload. For example, a 25-byte payload gives length bytes 19 00 00 00.
QByteArray message(quint32 tag, const QByteArray &payload) {
    QByteArray bytes(8, '\0');
    qToLittleEndian<quint32>(tag, bytes.data());
    qToLittleEndian<quint32>(quint32(payload.size()), bytes.data() + 4);
    return bytes + payload;
}

} // namespace

TEST(LinkHandOver, TheRunningWindowAcceptsOnlyTaggedLinksOfItsScheme) {
    QTemporaryDir dir;
    const QString socket = instanceSocketPath(dir.path());
    std::vector<std::string> links;
    LinkReceiver receiver(socket, [&links](std::string link) { links.push_back(std::move(link)); });
    receiver.start();
    ASSERT_TRUE(receiver.isListening());

    EXPECT_EQ(forwardFromAnotherThread(socket, "quillmark-recorder://auth/callback?code=1"),
              ForwardResult::Accepted);

    struct Case {
        QByteArray bytes;
        int answer;
    };
    // The trailing zero byte is optional, since no-terminator is accepted. A wrong tag, another
    // scheme, other letter case, invalid UTF-8 and an empty payload are all answered 0.
    const std::vector<Case> cases{
        {message(kForwardTag, QByteArray("quillmark-recorder://two\0", 25)), 1},
        {message(kForwardTag, "quillmark-recorder://no-terminator"), 1},
        {message(kForwardTag + 1, QByteArray("quillmark-recorder://wrong-tag\0", 31)), 0},
        {message(kForwardTag, QByteArray("https://example.invalid\0", 24)), 0},
        {message(kForwardTag, QByteArray("Quillmark-Recorder://case\0", 26)), 0},
        {message(kForwardTag, QByteArray("quillmark-recorder://\xff\xfe\0", 24)), 0},
        {message(kForwardTag, QByteArray()), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes.toHex().toStdString());
        EXPECT_EQ(sendRaw(socket, c.bytes), c.answer);
    }
    // Only accepted links reach the callback, in the order they were sent.
    EXPECT_EQ(links, (std::vector<std::string>{"quillmark-recorder://auth/callback?code=1",
                                               "quillmark-recorder://two",
                                               "quillmark-recorder://no-terminator"}));

    // A window that stopped listening (a restart handing over) no longer takes links.
    receiver.stop();
    // Three attempts one millisecond apart keep the test short; with nobody listening, the result
    // is NoWindow.
    EXPECT_EQ(forwardFromAnotherThread(socket, "quillmark-recorder://late", 3,
                                       std::chrono::milliseconds(1)),
              ForwardResult::NoWindow);
}

TEST(LinkHandOver, AWindowThatAnswersNoRefusesTheLink) {
    QTemporaryDir dir;
    const QString socket = instanceSocketPath(dir.path());
    QLocalServer server;
    ASSERT_TRUE(server.listen(socket));
    const QByteArray expected = message(kForwardTag, QByteArray("quillmark-recorder://a?b\0", 25));
    QByteArray received;
    // This server answers a single zero byte once the whole message has arrived, which forwardLink
    // reports as Refused.
    QObject::connect(&server, &QLocalServer::newConnection, &server, [&] {
        QLocalSocket *peer = server.nextPendingConnection();
        QObject::connect(peer, &QLocalSocket::readyRead, peer, [&, peer] {
            received += peer->readAll();
            if (received.size() >= expected.size()) peer->write(QByteArray(1, '\0'));
        });
    });
    EXPECT_EQ(forwardFromAnotherThread(socket, "quillmark-recorder://a?b"), ForwardResult::Refused);
    // The bytes equal message(), so forwardLink sends the link under kForwardTag with one trailing
    // zero byte.
    EXPECT_EQ(received, expected);
}

TEST(LinkHandOver, ASecondReceiverTakesOverWhenTheFirstGoes) {
    QTemporaryDir dir;
    const QString socket = instanceSocketPath(dir.path());
    std::vector<std::string> first, second;
    auto firstReceiver =
        std::make_unique<LinkReceiver>(socket, [&first](std::string l) { first.push_back(l); });
    firstReceiver->start();
    LinkReceiver secondReceiver(socket, [&second](std::string l) { second.push_back(l); });
    secondReceiver.start();
    // Only one receiver listens on the path at a time; the second waits while the first holds it.
    EXPECT_TRUE(firstReceiver->isListening());
    EXPECT_FALSE(secondReceiver.isListening());

    firstReceiver.reset();
    // The watch connection's end is an event; the second receiver listens once it is handled.
    EXPECT_EQ(forwardFromAnotherThread(socket, "quillmark-recorder://x"), ForwardResult::Accepted);
    EXPECT_TRUE(secondReceiver.isListening());
    // The first receiver, destroyed before the link was sent, received nothing.
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(second, std::vector<std::string>{"quillmark-recorder://x"});
}

TEST(SingleInstance, TheLockIsKeptInAPrivateRuntimeFolderOnly) {
    QTemporaryDir runtime;
    const QByteArray previous = qgetenv("XDG_RUNTIME_DIR");
    // The runtime folder starts owner-only, so it qualifies as the instance directory.
    QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    EXPECT_EQ(instanceDirectory(), runtime.path());
    {
        const InstanceLock first(runtime.path());
        EXPECT_FALSE(first.otherInstanceRuns());
        // A second lock in the same folder sees the first one held.
        const InstanceLock second(runtime.path());
        EXPECT_TRUE(second.otherInstanceRuns());
    }
    // Both locks are released when they leave the scope above, so a new lock finds no other
    // instance.
    EXPECT_FALSE(InstanceLock(runtime.path()).otherInstanceRuns());

    // Open to others: not used; the private fallback in the temporary folder is.
    QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                              QFile::WriteOther | QFile::ReadOther |
                                              QFile::ExeOther);
    // Once the runtime folder is open to others, the instance directory moves to a per-user folder
    // in the temporary directory, named with the effective user id.
    const QString fallback = instanceDirectory();
    EXPECT_EQ(fallback, QDir::tempPath() + QStringLiteral("/quillmark-recorder-") +
                            QString::number(::geteuid()));
    // The fallback folder grants no read or write to group or others.
    EXPECT_EQ(QFileInfo(fallback).permissions() &
                  (QFile::ReadOther | QFile::WriteOther | QFile::ReadGroup | QFile::WriteGroup),
              QFile::Permissions());
    // Restores XDG_RUNTIME_DIR; the temporary folder itself is removed when runtime goes out of
    // scope.
    qputenv("XDG_RUNTIME_DIR", previous);
}

TEST(SingleInstance, OnlyTheFirstArgumentWithTheExactPrefixIsTheLink) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::string> link;
    };
    // The prefix must match exactly, in case and slashes and with nothing before it. An argument
    // with invalid UTF-8 is skipped for a later one, and among valid ones the first wins.
    const std::vector<Case> cases{
        {{}, std::nullopt},
        {{"QUILLMARK-RECORDER://a"}, std::nullopt},
        {{" quillmark-recorder://a"}, std::nullopt},
        {{"quillmark-recorder:/a"}, std::nullopt},
        {{"quillmark-recorder://\xff", "quillmark-recorder://b"}, "quillmark-recorder://b"},
        {{"x", "quillmark-recorder://a", "quillmark-recorder://b"}, "quillmark-recorder://a"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(findLink(c.arguments), c.link);
}

TEST(SingleInstance, OnlyStrictUtf8CountsAsText) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"", true},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\x99", true}, // 2, 3 and 4 bytes
        {"\xf4\x8f\xbf\xbf", true},                         // U+10FFFF
        {"\xc3", false},                                     // cut short
        {"\xc0\xaf", false},                                 // overlong '/'
        {"\xe0\x80\xaf", false},                             // overlong, 3 bytes
        {"\xed\xa0\x80", false},                             // a surrogate
        {"\xf4\x90\x80\x80", false},                         // above U+10FFFF
        {"\x80", false},                                     // a continuation alone
        {"\xe2\x28\xa1", false},                             // a bad continuation
    };
    for (const auto &[text, valid] : cases)
        EXPECT_EQ(isUtf8(text), valid) << testing::PrintToString(text);
}
