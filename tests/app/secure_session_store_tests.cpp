// The session store against fake plug-in handlers on the host side of a real message bus.

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <map>

#include "engine/binary_messenger.h"
#include "engine/channel_errors.h"
#include "engine/method_channel.h"
#include "services/secure_session_store.h"
#include "support/test_support.h"

using namespace quillmark;

namespace {

// Stands in for the plug-in's native side: a map, or a store that fails every call.
class FakeStoragePlugin {
public:
    // Registers a handler on the host end of the named channel. When failing is set, every method
    // gets the same error before its name is even checked, which drives the store onto its
    // fallback paths.
    FakeStoragePlugin(BinaryMessenger &host, bool failing) : channel_("quillmark/secure_storage", host) {
        channel_.setMethodCallHandler([this, failing](const MethodCall &call, std::unique_ptr<MethodResult> result) {
            if (failing) {
                result->error("secure_storage_error", "keyring unavailable");
                return;
            }
            const ValueMap none;
            // A call whose arguments are not a map is served from an empty map.
            const ValueMap &args = call.arguments.isMap() ? call.arguments.asMap() : none;
            if (call.method == "read") {
                const auto it = values.find(args.get("key").asString());
                // A missing key answers success with an empty Value, not an error.
                result->success(it == values.end() ? Value() : Value(it->second));
            } else if (call.method == "write") {
                values[args.get("key").asString()] = args.get("value").asString();
                result->success();
            } else if (call.method == "delete") {
                values.erase(args.get("key").asString());
                result->success();
            } else if (call.method == "deleteAll") {
                // deleteAll empties every entry, including keys the store never wrote.
                values.clear();
                result->success();
            } else {
                result->notImplemented();
            }
        });
    }
    // Public so tests can seed entries and inspect what the store wrote.
    std::map<std::string, std::string> values;

private:
    // The handler captures this, so the fake must stay alive while calls can reach the bus.
    MethodChannel channel_;
};

// Collects Qt log text into a static list for the object's lifetime. The list is cleared on
// construction and the previous handler is restored on destruction. The lambda captures nothing so
// it converts to a handler function pointer, which is why it reaches the list through the static
// lines().
struct DebugLines {
    DebugLines() {
        lines().clear();
        previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) { lines() << text; });
    }
    ~DebugLines() { qInstallMessageHandler(previous); }
    static QStringList &lines() {
        static QStringList all;
        return all;
    }
    QtMessageHandler previous;
};

// The fourth field, the refresh token, is empty in this shared session.
const AuthSession kSession{"http://api.test", "http://auth.test", "tok-123", std::nullopt, "u-1", "ada@example.test"};

// With every plug-in call failing, write, read, clear and read must each log exactly one line, in
// that order. Each line must carry the plug-in's error text and none may contain the token.
TEST(SecureSessionStore, FailingSecureStorageFallsBackToAnOwnerOnlyFileAndSaysSoWithoutSecrets) {
    test::ScratchAppSupport dir;
    MessageBus bus;
    FakeStoragePlugin plugin(bus.host(), /*failing=*/true);
    SecureStorage storage(bus.app());
    SecureSessionStore store(storage);
    DebugLines debug;

    test::run(store.write(kSession));
    const QString file = dir.file(QStringLiteral("quillmark_session.json"));
    // The fallback file is compact JSON in a fixed key order, and the empty refresh token is left
    // out rather than written as null.
    EXPECT_EQ(test::readFile(file), QByteArray(R"({"baseUrl":"http://api.test","axionAuthBaseUrl":"http://auth.test",)"
                                               R"("token":"tok-123","userId":"u-1","email":"ada@example.test"})"));
    // Ignores the current-user bits and requires the rest to be exactly owner read and write, so
    // group and others get no access.
    EXPECT_EQ(QFileInfo(file).permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    EXPECT_EQ(test::run(store.read()), kSession);
    test::run(store.clear());
    // clear removes the fallback file even though clearing secure storage failed.
    EXPECT_FALSE(QFileInfo::exists(file));
    EXPECT_EQ(test::run(store.read()), std::nullopt);

    const QStringList expectedPrefixes{
        QStringLiteral("Quillmark Recorder secure storage write failed, falling back to file: "),
        QStringLiteral("Quillmark Recorder secure storage read failed, falling back to file: "),
        QStringLiteral("Quillmark Recorder secure storage clear failed: "),
        QStringLiteral("Quillmark Recorder secure storage read failed, falling back to file: ")};
    ASSERT_EQ(debug.lines().size(), expectedPrefixes.size()) << debug.lines().join(u'\n').toStdString();
    for (int i = 0; i < expectedPrefixes.size(); ++i) {
        EXPECT_TRUE(debug.lines()[i].startsWith(expectedPrefixes[i])) << debug.lines()[i].toStdString();
        EXPECT_TRUE(debug.lines()[i].contains(QStringLiteral("keyring unavailable")));
        EXPECT_FALSE(debug.lines()[i].contains(QStringLiteral("tok-123")));
    }
}

// With working storage, a write stores each present field under its own key. It also deletes a
// leftover refresh token, because the session has none, and deletes any fallback file.
TEST(SecureSessionStore, WritesEveryKeyDeletesAStaleRefreshTokenAndRemovesTheFallbackFile) {
    test::ScratchAppSupport dir;
    MessageBus bus;
    FakeStoragePlugin plugin(bus.host(), false);
    SecureStorage storage(bus.app());
    SecureSessionStore store(storage);
    plugin.values["quillmark.refresh_token"] = "old-refresh";
    test::writeFile(dir.file(QStringLiteral("quillmark_session.json")), "{}");

    test::run(store.write(kSession));
    // Comparing the whole map also proves the stale refresh token key is gone.
    EXPECT_EQ(plugin.values, (std::map<std::string, std::string>{{"quillmark.axion_auth_base_url", "http://auth.test"},
                                                                 {"quillmark.base_url", "http://api.test"},
                                                                 {"quillmark.email", "ada@example.test"},
                                                                 {"quillmark.token", "tok-123"},
                                                                 {"quillmark.user_id", "u-1"}}));
    EXPECT_FALSE(QFileInfo::exists(dir.file(QStringLiteral("quillmark_session.json"))));
    EXPECT_EQ(test::run(store.read()), kSession);

    // A missing sign-in address reads back empty; a refresh token comes back when stored.
    plugin.values.erase("quillmark.axion_auth_base_url");
    plugin.values["quillmark.refresh_token"] = "r-9";
    AuthSession expected = kSession;
    expected.axionAuthBaseUrl = "";
    expected.refreshToken = "r-9";
    EXPECT_EQ(test::run(store.read()), expected);

    // The store must clear through deleteAll, since deleting its own keys one by one would leave
    // this unrelated key behind.
    plugin.values["other.key"] = "x";
    test::run(store.clear());
    EXPECT_TRUE(plugin.values.empty());
}

// The secure entries below lack email and the sign-in address, so read treats them as incomplete
// and uses the file instead. Each damaged file must be moved aside and read as no session.
TEST(SecureSessionStore, IncompleteSecureEntriesUseTheFileAndADamagedFileMeansSignedOut) {
    test::ScratchAppSupport dir;
    MessageBus bus;
    FakeStoragePlugin plugin(bus.host(), false);
    SecureStorage storage(bus.app());
    SecureSessionStore store(storage);
    const QString file = dir.file(QStringLiteral("quillmark_session.json"));
    plugin.values = {{"quillmark.base_url", "http://other"}, {"quillmark.token", "t"}, {"quillmark.user_id", "u"}};

    // A plain JSON file, as an older version left it, with a null member.
    test::writeFile(file, R"({"baseUrl":"http://api.test","axionAuthBaseUrl":null,"token":"tok-123",)"
                          R"("refreshToken":"r","userId":"u-1","email":"ada@example.test"})");
    AuthSession expected = kSession;
    expected.axionAuthBaseUrl = "";
    expected.refreshToken = "r";
    EXPECT_EQ(test::run(store.read()), expected);

    test::writeFile(file, R"({"baseUrl":"http://api.test","token":"tok-123"})");
    EXPECT_EQ(test::run(store.read()), std::nullopt) << "an incomplete file is no session";

    // Damaged: set aside, never trusted, and the start goes on signed out.
    const struct {
        std::string content;
        const char *reason;
    } bad[] = {
        {"[]", "is not a subtype of type 'Map<String, dynamic>'"},
        {"not json", "The session file is not JSON"},
        {R"({"baseUrl":1})", "is not a subtype of type 'String?' (baseUrl)"},
        {std::string(2 * 1024 * 1024, ' '), "too large to be a session"},
    };
    for (const auto &c : bad) {
        // Failure messages show only the first 20 characters, which keeps the large case readable.
        const std::string shown = c.content.substr(0, 20);
        test::writeFile(file, QByteArray::fromStdString(c.content));
        // Each case gets a fresh capture, so the reason check sees only this read's lines.
        DebugLines log;
        EXPECT_EQ(test::run(store.read()), std::nullopt) << shown;
        EXPECT_FALSE(QFileInfo::exists(file)) << shown;
        // The damaged content must survive byte for byte beside the original path, under a
        // .damaged suffix.
        QFile aside(file + QStringLiteral(".damaged"));
        ASSERT_TRUE(aside.open(QIODevice::ReadOnly)) << shown;
        EXPECT_EQ(aside.readAll().toStdString(), c.content) << shown;
        EXPECT_TRUE(log.lines().join(QLatin1Char('\n')).contains(QString::fromUtf8(c.reason)))
            << shown << ": " << log.lines().join(QLatin1Char('\n')).toStdString();
    }
}

} // namespace
