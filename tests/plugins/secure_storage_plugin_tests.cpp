// The secure-storage plug-in against a real Secret Service: a private D-Bus session with an
// unlocked gnome-keyring, started once for this binary and stopped by its process id.

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "engine/binary_messenger.h"
#include "engine/channel_errors.h"
#include "plugins/secure_storage/secure_storage_plugin.h"
#include "services/secure_session_store.h"
#include "support/test_support.h"

using namespace quillmark;
using namespace quillmark::plugins;

namespace {

// Sets up the environment before any test runs: it points HOME and the XDG directories into a
// temporary home, starts a session dbus-daemon, and starts gnome-keyring-daemon on that bus. The
// first test sends a session through SecureSessionStore, the SecureStorage client and the plug-in
// to the keyring and back. The second test swaps in HangingStore so a read never finishes, then
// checks that the plug-in answers with a timeout, still serves the next call, and refuses bad
// arguments and unknown methods.
class PrivateKeyring : public testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(home_.isValid());
        const QString runtime = home_.filePath(QStringLiteral("run"));
        QDir().mkpath(runtime);
        // Owner-only access matches the 0700 mode that the XDG base directory rules require of a
        // runtime directory.
        QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv("HOME", home_.path().toUtf8());
        qputenv("XDG_RUNTIME_DIR", runtime.toUtf8());
        qputenv("XDG_DATA_HOME", home_.filePath(QStringLiteral("data")).toUtf8());

        // With --print-address=1 the daemon writes its bus address to standard output, which is
        // the line read below.
        bus_.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                   QStringLiteral("--print-address=1")});
        ASSERT_TRUE(bus_.waitForReadyRead(10000)) << "dbus-daemon did not start";
        const QByteArray address = bus_.readLine().trimmed();
        ASSERT_FALSE(address.isEmpty());
        // This must be set before the keyring starts, so that the keyring registers on this bus
        // and the plug-in later finds it there.
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);

        // Without --foreground the daemon's first process returns once the keyring is unlocked
        // and serving; it leaves with the bus.
        QProcess keyring;
        keyring.start(QStringLiteral("gnome-keyring-daemon"),
                      {QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
        // With --unlock the keyring reads its password from standard input, and closing the
        // channel ends that input.
        keyring.write("test-password");
        keyring.closeWriteChannel();
        ASSERT_TRUE(keyring.waitForFinished(20000)) << "gnome-keyring-daemon did not start";
    }

    void TearDown() override {
        bus_.terminate();
        bus_.waitForFinished(5000);
    }

private:
    QTemporaryDir home_;
    QProcess bus_;
};

// The returned pointer is kept only so that registration happens during static initialisation.
// gtest owns the environment.
const auto *const keyring = testing::AddGlobalTestEnvironment(new PrivateKeyring);

TEST(SecureStoragePlugin, KeepsSessionsInTheKeyringAndDeleteAllRemovesEveryEntryOfOurs) {
    test::ScratchAppSupport dir;
    MessageBus bus;
    SecureStoragePlugin plugin(bus.host(), createPlatformSecretStore());
    SecureStorage storage(bus.app());
    SecureSessionStore store(storage);

    const AuthSession session{"http://api.test", "http://auth.test", "tok-1", std::string("ref-1"), "u-1", "a@b.test"};
    test::run(store.write(session));
    EXPECT_EQ(test::run(store.read()), session);
    EXPECT_FALSE(QFile::exists(store.fallbackFile())) << "the keyring worked, so no file";

    AuthSession withoutRefresh = session;
    // With the refresh token reset, the store drops that entry instead of writing an empty one, as
    // the read below shows.
    withoutRefresh.refreshToken.reset();
    test::run(store.write(withoutRefresh));
    EXPECT_EQ(test::run(storage.read("quillmark.refresh_token")), std::nullopt);
    EXPECT_EQ(test::run(store.read()), withoutRefresh);

    // This key is not part of any session. It is gone after clear(), so clearing removes more than
    // the session's own entries.
    test::run(storage.write("quillmark.something_else", "x"));
    test::run(store.clear());
    EXPECT_EQ(test::run(store.read()), std::nullopt);
    EXPECT_EQ(test::run(storage.read("quillmark.something_else")), std::nullopt);
}

// A store whose calls hang until cancelled, like a keyring waiting on an unlock prompt.
class HangingStore final : public SecretStore {
public:
    std::optional<std::string> read(const std::string &) override {
        std::unique_lock lock(mutex_);
        // The predicate guards against spurious wakeups. Resetting the flag makes a later read
        // hang again until the next cancelCurrent.
        cancelled_.wait(lock, [this] { return cancelled; });
        cancelled = false;
        throw SecretStoreError("cancelled");
    }
    void write(const std::string &, const std::string &) override {}
    void remove(const std::string &) override {}
    void removeAll() override {}
    void cancelCurrent() override {
        std::lock_guard lock(mutex_);
        cancelled = true;
        cancelled_.notify_all();
    }
    bool cancelled = false;

private:
    std::mutex mutex_;
    std::condition_variable cancelled_;
};

TEST(SecureStoragePlugin, AnswersAHangingCallWithATimeoutAndRefusesBadCalls) {
    MessageBus bus;
    // A 100 ms timeout keeps the wait for the hanging read short.
    SecureStoragePlugin plugin(bus.host(), std::make_unique<HangingStore>(), std::chrono::milliseconds(100));
    MethodChannel channel(kSecureStorageChannel, bus.app());

    try {
        test::run(channel.invokeMethod("read", Value::map({{"key", "k"}})));
        FAIL() << "expected a timeout";
    } catch (const PlatformException &e) {
        EXPECT_EQ(e.code(), "timeout");
    }
    // The worker is free again: the next call is answered.
    test::run(channel.invokeMethod("write", Value::map({{"key", "k"}, {"value", "v"}})));

    try {
        // The value is missing, which gives bad_arguments.
        test::run(channel.invokeMethod("write", Value::map({{"key", "k"}})));
        FAIL() << "expected bad arguments";
    } catch (const PlatformException &e) {
        EXPECT_EQ(e.code(), "bad_arguments");
    }
    // A method the plug-in does not handle surfaces as MissingPluginException, not as a
    // PlatformException.
    EXPECT_THROW(test::run(channel.invokeMethod("format")), MissingPluginException);
}

} // namespace
