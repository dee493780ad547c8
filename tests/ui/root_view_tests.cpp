// The root view with the real composition root and controller: the names the screens bind to
// exist, start-up ends on the dashboard or the failure card, and QML reports no errors.

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSet>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QDir>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>

#include "app/composition_root.h"
#include "app/root_view.h"
#include "engine/binary_messenger.h"
#include "engine/method_channel.h"
#include "screens/recording_list_model.h"
#include "services/recorder_choices.h"
#include "services/app_bridge.h"
#include "services/native_recorder_bridge.h"
#include "services/recording_database.h"
#include "support/idle_backend.h"
#include "support/test_support.h"

namespace quillmark {
namespace {

// Filled by collectQmlMessages for the whole binary and emptied in SetUp, so each test sees only
// its own messages.
QStringList qmlMessages;
QtMessageHandler previousHandler = nullptr;

// Keeps every message above debug level that mentions the Quillmark/Recorder module, which is how
// QML warnings from the screens are caught, then passes every message on so the normal output is
// unchanged.
void collectQmlMessages(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    if (type != QtDebugMsg && message.contains(QStringLiteral("Quillmark/Recorder")))
        qmlMessages.append(message);
    // Relies on main installing this handler and storing the one it replaced before any test runs.
    previousHandler(type, context, message);
}

using quillmark::test::IdleBackend;

class RootViewWithController : public testing::Test {
protected:
    // Clearing here, and not at the end, also keeps messages from a failed earlier test out of
    // this one.
    void SetUp() override {
        qmlMessages.clear();
        // The host's app channel: no link launched us.
        hostApp.setMethodCallHandler(
            [](const MethodCall &call, std::unique_ptr<MethodResult> result) {
                // A null success tells the app no sign-in link is waiting; any other host method
                // is reported as not implemented.
                if (call.method == "consumePendingAuthCallback") {
                    result->success(Value());
                } else {
                    result->notImplemented();
                }
            });
    }

    // The import path lets the qrc module resolve, and appState is set before setSource so the
    // root item is created with it already present.
    QQuickItem *load(QuillmarkRecorderAppState &root) {
        view.engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
        view.setInitialProperties(
            {{QStringLiteral("appState"), QVariant::fromValue<QObject *>(&root)}});
        view.setSource(QUrl(QStringLiteral("qrc:/qt/qml/Quillmark/Recorder/RootView.qml")));
        view.resize(960, 680);
        view.show();
        return view.rootObject();
    }
    // Items are found by objectName; a missing item counts as hidden, and isVisible is false when
    // any ancestor is hidden.
    bool shown(QQuickItem *root, const char *name) {
        auto *item = root->findChild<QQuickItem *>(QString::fromLatin1(name));
        return item && item->isVisible();
    }
    bool enabled(QQuickItem *root, const char *name) {
        auto *item = root->findChild<QQuickItem *>(QString::fromLatin1(name));
        return item && item->isEnabled();
    }

    // Declaration order matters: scratch is built first so the folder variable is set before
    // anything reads it, hostApp needs bus, and view is destroyed before all of them.
    test::ScratchAppSupport scratch;
    MessageBus bus;
    MethodChannel hostApp{AppBridge::kMethodChannel, bus.host()};
    QQuickView view;
};

TEST_F(RootViewWithController, StartUpEndsOnTheSignedOutDashboard) {
    QuillmarkRecorderAppState state(
        bus.app(), [](BinaryMessenger &) { return std::make_unique<IdleBackend>(); });
    QQuickItem *root = load(state);
    ASSERT_NE(root, nullptr) << view.errors().value(0).toString().toStdString();
    // Before start() the root view reports the waiting phase with the progress indicator up.
    EXPECT_EQ(root->property("phase").toString(), QStringLiteral("waiting"));
    EXPECT_TRUE(shown(root, "startupProgress"));
    EXPECT_FALSE(shown(root, "signInButton"));

    QSignalSpy finished(&state, &QuillmarkRecorderAppState::finished);
    state.start();
    // finished is awaited for up to 20 s; bootstrapError is dereferenced only to print its message
    // on failure.
    ASSERT_TRUE(finished.wait(20000));
    ASSERT_FALSE(state.bootstrapError()) << *state.bootstrapError();
    EXPECT_EQ(root->property("phase").toString(), QStringLiteral("ready"));
    EXPECT_FALSE(shown(root, "startupProgress"));
    EXPECT_TRUE(shown(root, "signInButton"));
    EXPECT_TRUE(enabled(root, "signInButton"));
    EXPECT_TRUE(shown(root, "recordButton"));
    // Signed out, the record button is on screen but disabled, and neither the gear menu nor the
    // tray shows.
    EXPECT_FALSE(enabled(root, "recordButton"));
    EXPECT_FALSE(shown(root, "gearMenu"));
    EXPECT_FALSE(shown(root, "bottomTray"));
    EXPECT_EQ(root->findChild<QQuickItem *>(QStringLiteral("timer"))->property("text").toString(),
              QStringLiteral("00:00:00"));
    // Lets queued QML warnings reach the handler before the list is checked.
    QCoreApplication::processEvents();
    EXPECT_TRUE(qmlMessages.isEmpty()) << qmlMessages.join(QLatin1Char('\n')).toStdString();
}

// A start that fails (here: the database cannot be opened) shows why and can be tried again
// once the cause is gone, without a restart.
TEST_F(RootViewWithController, AFailedStartCanBeTriedAgain) {
    const QString database = scratch.file(QStringLiteral("quillmark_recorder.db"));
    // A directory, with a child so it is not empty, stands where the database file should be, so
    // opening the database fails.
    ASSERT_TRUE(QDir().mkpath(database + QStringLiteral("/in-the-way")));
    QuillmarkRecorderAppState state(
        bus.app(), [](BinaryMessenger &) { return std::make_unique<IdleBackend>(); });
    QQuickItem *root = load(state);
    ASSERT_NE(root, nullptr) << view.errors().value(0).toString().toStdString();
    QSignalSpy finished(&state, &QuillmarkRecorderAppState::finished);
    state.start(); // fails before its first wait
    // Start fails before it first waits, so finished may already have been emitted when start()
    // returns; the spy is checked before waiting.
    ASSERT_TRUE(!finished.isEmpty() || finished.wait(20000));
    ASSERT_TRUE(state.bootstrapError());
    EXPECT_EQ(root->property("phase").toString(), QStringLiteral("failed"));
    auto *retry = root->findChild<QQuickItem *>(QStringLiteral("retryStartButton"));
    ASSERT_NE(retry, nullptr);
    EXPECT_TRUE(retry->isVisible());

    // Removing the directory clears the cause, so a retry in the same process can succeed.
    ASSERT_TRUE(QDir(database).removeRecursively());
    // Emits the button's clicked signal, as a press would, which starts the app state again.
    QMetaObject::invokeMethod(retry, "clicked");
    // Polls for up to 200 × 100 ms = 20 s until the retry ends either way.
    for (int i = 0; i < 200 && !state.controller() && !state.bootstrapError(); ++i)
        finished.wait(100);
    ASSERT_FALSE(state.bootstrapError()) << *state.bootstrapError();
    ASSERT_NE(state.controller(), nullptr);
    EXPECT_EQ(root->property("phase").toString(), QStringLiteral("ready"));
    EXPECT_TRUE(shown(root, "signInButton"));
}

TEST_F(RootViewWithController,
       TheTrayShowsTheStoredRecordingsAndIgnoresNotificationsThatChangeNothing) {
    {
        using namespace std::chrono;
        const Timestamp base = sys_days{year{2026} / 3 / 7} + hours{20};
        // Opened in its own block so it is closed before the app opens the same file in the
        // scratch folder.
        RecordingDatabase database;
        test::run(database.open());
        const struct {
            const char *id;
            RecordingStatus status;
            bool started;
            const char *chapterId;
        } stored[] = {{"done", RecordingStatus::complete, true, "ch-1"},
                      {"failed", RecordingStatus::failedFatal, false, nullptr},
                      {"retry", RecordingStatus::failedRecoverable, true, nullptr}};
        // Counts down, so updatedAt is base+3, +2 and +1 minutes for done, failed and retry, the
        // order that rows 0 to 2 are expected in.
        int minute = 3;
        for (const auto &s : stored) {
            RecordingManifest m;
            m.id = s.id;
            m.campaignId = "c1";
            m.status = s.status;
            m.createdAt = base;
            m.updatedAt = base + minutes{minute--};
            // The fatal failure gets no start time and no chapter, and its headline is expected to
            // be its id.
            if (s.started) m.startedAt = base;
            if (s.chapterId) m.chapterId = s.chapterId;
            test::run(database.upsertRecording(m));
        }
    }
    QuillmarkRecorderAppState state(
        bus.app(), [](BinaryMessenger &) { return std::make_unique<IdleBackend>(); });
    QQuickItem *root = load(state);
    ASSERT_NE(root, nullptr);
    QSignalSpy finished(&state, &QuillmarkRecorderAppState::finished);
    state.start();
    ASSERT_TRUE(finished.wait(20000));
    ASSERT_NE(state.controller(), nullptr);

    auto *tray = root->findChild<QQuickItem *>(QStringLiteral("bottomTray"));
    ASSERT_NE(tray, nullptr);
    EXPECT_TRUE(tray->isVisible());
    auto *model = qvariant_cast<RecordingListModel *>(tray->property("model"));
    ASSERT_NE(model, nullptr);
    ASSERT_EQ(model->rowCount(), 3);
    const auto at = [&](int row, RecordingListModel::Role role) {
        return model->data(model->index(row), role);
    };
    EXPECT_EQ(at(0, RecordingListModel::RecordingIdRole).toString(), QStringLiteral("done"));
    EXPECT_EQ(at(0, RecordingListModel::ChapterIdRole).toString(), QStringLiteral("ch-1"));
    EXPECT_TRUE(
        at(0, RecordingListModel::HeadlineRole).toString().startsWith(QStringLiteral("Session ")));
    EXPECT_EQ(at(1, RecordingListModel::HeadlineRole).toString(), QStringLiteral("failed"));
    EXPECT_EQ(at(1, RecordingListModel::StatusLabelRole).toString(), QStringLiteral("Failed"));
    EXPECT_TRUE(at(2, RecordingListModel::OffersRetryRole).toBool());

    QSignalSpy resets(model, &QAbstractItemModel::modelReset);
    QSignalSpy changes(model, &QAbstractItemModel::dataChanged);
    // A notification with nothing changed must cause neither a model reset nor a dataChanged, so
    // the tray is not rebuilt.
    state.controller()->notifyListeners();
    EXPECT_EQ(resets.count(), 0);
    EXPECT_EQ(changes.count(), 0);
    EXPECT_TRUE(qmlMessages.isEmpty()) << qmlMessages.join(QLatin1Char('\n')).toStdString();
}

TEST_F(RootViewWithController, ALongHistoryIsCompletedAfterTheDashboardIsOnScreen) {
    // Two more recordings than the first page holds, so a second read is needed.
    const int total = RecorderController::kFirstRecordingsPage + 2;
    {
        RecordingDatabase database;
        test::run(database.open());
        for (int i = 0; i < total; ++i) {
            RecordingManifest m;
            m.id = "r" + std::to_string(i);
            m.campaignId = "c1";
            m.status = RecordingStatus::complete;
            // updatedAt grows with i, so r(total - 1) is the newest, in row 0, and r0 the oldest,
            // in the last row.
            m.updatedAt = Timestamp{} + std::chrono::minutes(i);
            m.totalDurationMs = i * 1000;
            test::run(database.upsertRecording(m));
        }
    }
    // Signed out, the campaign's name comes from the last choice.
    RecorderChoicesStore().write(RecorderChoices{CampaignSummary{"c1", "The Long Campaign"}});
    QuillmarkRecorderAppState state(
        bus.app(), [](BinaryMessenger &) { return std::make_unique<IdleBackend>(); });
    QQuickWindow window;
    window.resize(960, 680);
    // A plain window that is not yet shown, so start-up can finish before anything is drawn.
    ASSERT_TRUE(attachRootView(window, state));
    QSignalSpy finished(&state, &QuillmarkRecorderAppState::finished);
    state.start();
    ASSERT_TRUE(finished.wait(20000));
    RecorderController *controller = state.controller();
    ASSERT_NE(controller, nullptr);
    // Nothing drawn yet: only the newest page is read.
    EXPECT_EQ(controller->recentRecordings().size(),
              std::size_t(RecorderController::kFirstRecordingsPage));

    auto *tray = window.contentItem()->findChild<QQuickItem *>(QStringLiteral("bottomTray"));
    ASSERT_NE(tray, nullptr);
    auto *model = qvariant_cast<RecordingListModel *>(tray->property("model"));
    ASSERT_NE(model, nullptr);
    QSignalSpy resets(model, &QAbstractItemModel::modelReset);
    QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);
    QSignalSpy notified(controller, &RecorderController::changed);
    window.show();
    // Waits on each changed signal until the history is complete, giving up after 5 s without one.
    while (!controller->recentRecordingsComplete() && notified.wait(5000)) {
    }
    ASSERT_TRUE(controller->recentRecordingsComplete());
    EXPECT_EQ(model->rowCount(), total);
    // The rows already on screen stay: the rest is appended.
    EXPECT_EQ(resets.count(), 0);
    ASSERT_EQ(inserted.count(), 1);
    // rowsInserted carries (parent, first, last); first equal to the page size means the rest was
    // appended after the rows already shown.
    EXPECT_EQ(inserted.at(0).at(1).toInt(), RecorderController::kFirstRecordingsPage);
    EXPECT_EQ(model->data(model->index(total - 1), RecordingListModel::RecordingIdRole).toString(),
              QStringLiteral("r0"));
    // Row 0 is r(total - 1) with (total - 1) × 1000 ms, so the expected 00:01:41, or 101 s, holds
    // when total is 102.
    EXPECT_EQ(model->data(model->index(0), RecordingListModel::DetailRole).toString(),
              QStringLiteral("The Long Campaign · 00:01:41"));
}

TEST_F(RootViewWithController, AFailedStartShowsTheFailureCard) {
    QuillmarkRecorderAppState state(
        bus.app(), [](BinaryMessenger &) { return std::unique_ptr<RecorderBackend>(); });
    QQuickItem *root = load(state);
    ASSERT_NE(root, nullptr);
    state.start();
    EXPECT_EQ(root->property("phase").toString(), QStringLiteral("failed"));
    auto *message = root->findChild<QQuickItem *>(QStringLiteral("failureMessage"));
    ASSERT_NE(message, nullptr);
    // The backend's absence is reported with this exact text on the failure card.
    EXPECT_EQ(message->property("text").toString(),
              QStringLiteral("Bad state: No capture backend for this platform"));
    EXPECT_FALSE(shown(root, "signInButton"));
    EXPECT_TRUE(qmlMessages.isEmpty()) << qmlMessages.join(QLatin1Char('\n')).toStdString();
}

// The QML tests drive the screens with a stand-in controller; whatever the stand-in offers the
// screens (properties, commands, the members of its maps) must exist on the real controller, or
// a rename would pass those tests and break the program.
TEST_F(RootViewWithController, TheScreensStandInOffersNothingTheRealControllerLacks) {
    QQmlEngine engine;
    QQmlComponent component(&engine, QUrl::fromLocalFile(QStringLiteral(QUILLMARK_UI_TEST_QML_DIR "/StandInController.qml")));
    std::unique_ptr<QObject> standIn(component.create());
    ASSERT_NE(standIn, nullptr) << component.errorString().toStdString();

    {
        // A stored recording, so that the delete copy has something to describe.
        RecordingDatabase database;
        test::run(database.open());
        RecordingManifest stored;
        stored.id = "stored";
        stored.campaignId = "c1";
        stored.status = RecordingStatus::failedRecoverable;
        // Timestamps are cut to microseconds before they are stored.
        stored.createdAt = stored.updatedAt = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
        test::run(database.upsertRecording(stored));
    }
    QuillmarkRecorderAppState state(bus.app(), [](BinaryMessenger &) { return std::make_unique<IdleBackend>(); });
    QSignalSpy finished(&state, &QuillmarkRecorderAppState::finished);
    state.start();
    ASSERT_TRUE(!finished.isEmpty() || finished.wait(20000));
    ASSERT_NE(state.controller(), nullptr);
    const QObject &real = *state.controller();
    const QMetaObject &realMeta = *real.metaObject();

    // Test helpers of the stand-in itself, not part of the controller.
    const QStringList ownHelpers{QStringLiteral("calls"), QStringLiteral("record"), QStringLiteral("callNames"),
                                 QStringLiteral("signIn"), QStringLiteral("activate"), QStringLiteral("objectName"),
                                 QStringLiteral("levelCheckAsked")};
    const QMetaObject &standInMeta = *standIn->metaObject();
    for (int i = QObject::staticMetaObject.propertyCount(); i < standInMeta.propertyCount(); ++i) {
        const QString name = QString::fromLatin1(standInMeta.property(i).name());
        if (ownHelpers.contains(name)) continue;
        EXPECT_GE(realMeta.indexOfProperty(standInMeta.property(i).name()), 0) << "property " << name.toStdString();
    }
    QSet<QString> realMethods;
    // Collected by name only, including inherited methods, so only a method's existence is
    // checked, not its parameters.
    for (int i = 0; i < realMeta.methodCount(); ++i)
        realMethods.insert(QString::fromLatin1(realMeta.method(i).name()));
    for (int i = QObject::staticMetaObject.methodCount(); i < standInMeta.methodCount(); ++i) {
        const QString name = QString::fromLatin1(standInMeta.method(i).name());
        // Names ending in Changed are skipped, since QML generates these notify signals for its
        // properties.
        if (ownHelpers.contains(name) || name.endsWith(QStringLiteral("Changed"))) continue;
        EXPECT_TRUE(realMethods.contains(name)) << "method " << name.toStdString();
    }

    // The members the screens read from the maps.
    const auto keysOf = [](const QVariant &value) {
        const QVariantMap map = value.toMap();
        return QSet<QString>(map.keyBegin(), map.keyEnd());
    };
    const QSet<QString> realUpdate = keysOf(real.property("updateState"));
    for (const QString &key : keysOf(standIn->property("updateState")))
        EXPECT_TRUE(realUpdate.contains(key)) << "updateState." << key.toStdString();
    QVariantMap realCopy;
    // The real method takes a QString and returns a QVariantMap, while the QML function takes and
    // returns QVariant, so each call is made with its own types.
    ASSERT_TRUE(QMetaObject::invokeMethod(state.controller(), "recordingDeleteCopy", Q_RETURN_ARG(QVariantMap, realCopy),
                                          Q_ARG(QString, QStringLiteral("stored"))));
    QVariant standInCopy;
    ASSERT_TRUE(QMetaObject::invokeMethod(standIn.get(), "recordingDeleteCopy", Q_RETURN_ARG(QVariant, standInCopy),
                                          Q_ARG(QVariant, QStringLiteral("stored"))));
    ASSERT_FALSE(keysOf(standInCopy).isEmpty());
    for (const QString &key : keysOf(standInCopy))
        EXPECT_TRUE(realCopy.contains(key)) << "recordingDeleteCopy." << key.toStdString();
}

} // namespace
} // namespace quillmark

int main(int argc, char **argv) {
    // The application object exists before any test creates a view, and the handler is installed
    // before the first test runs.
    QGuiApplication application(argc, argv);
    quillmark::previousHandler = qInstallMessageHandler(quillmark::collectQmlMessages);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
