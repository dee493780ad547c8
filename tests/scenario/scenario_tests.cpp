// A whole session as a user has it, on real parts only: the host's main window in this process
// (plug-ins, capture engine, app channel, link receiver) with the real application library and
// its screens, a private sound server with a sine microphone and an app playing a tone, and the
// dev server. Sign-in goes through the desktop: the app asks xdg-open to open the sign-in page,
// and a stand-in browser (a script first in PATH) fetches it, takes the redirect to our link
// scheme and launches the real executable with the link, which hands it to this window as a
// second instance does. Every step is a mouse click on the window's items.

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>

#include <cstdio>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sqlite3.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio_probe.h"
#include "devserver_support.h"
#include "host/main_window.h"
#include "host/single_instance.h"
#include "sound_server.h"
#include "support/desktop_standins.h"
#include "support/test_support.h"

using namespace quillmark::test;

namespace {

constexpr int kWaitMs = 30000; // generous: sanitizer builds are slow on a busy machine
constexpr double kAppToneHz = 1000.0;
constexpr double kPresent = 0.01;
const std::string kChosenCampaign = "campaign-dev-2";

QString text(const char *latin1) {
    return QString::fromLatin1(latin1);
}

void collectItems(QQuickItem *item, std::vector<QQuickItem *> &into) {
    into.push_back(item);
    for (QQuickItem *child : item->childItems())
        collectItems(child, into);
}

std::vector<QQuickItem *> itemsUnder(QQuickItem *top) {
    std::vector<QQuickItem *> items;
    if (top != nullptr) collectItems(top, items);
    return items;
}

// Presses the window's items like a user with a mouse, and waits for what the UI shows.
class Ui {
public:
    explicit Ui(QQuickWindow &window) : window_(window) {}

    // The root view's controller once start-up has finished, else null.
    QObject *controller() const {
        for (QQuickItem *item : window_.contentItem()->childItems()) {
            if (const QVariant value = item->property("controller"); value.isValid())
                return value.value<QObject *>();
        }
        return nullptr;
    }
    QVariant state(const char *property) const {
        QObject *object = controller();
        return object != nullptr ? object->property(property) : QVariant();
    }
    QString activeStatus() const {
        return state("activeRecording").toMap().value(text("status")).toString();
    }

    // The visible item of that name, or null.
    QQuickItem *visibleItem(const QString &name) const {
        for (QQuickItem *item : itemsUnder(window_.contentItem())) {
            if (item->objectName() == name && item->isVisible()) return item;
        }
        return nullptr;
    }

    // Runs the event loop until `done` holds, waking whenever the controller reports a change or
    // a frame has been drawn (everything the UI shows changes a frame). False at the deadline.
    bool waitUntil(const std::function<bool()> &done) const {
        QElapsedTimer clock;
        clock.start();
        while (!done()) {
            const qint64 left = kWaitMs - clock.elapsed();
            if (left <= 0) return false;
            QEventLoop loop;
            QTimer deadline;
            deadline.setSingleShot(true);
            QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
            deadline.start(int(left));
            QObject::connect(&window_, &QQuickWindow::frameSwapped, &loop, &QEventLoop::quit,
                             Qt::QueuedConnection);
            if (QObject *object = controller())
                QObject::connect(object, SIGNAL(changed()), &loop, SLOT(quit()),
                                 Qt::QueuedConnection);
            loop.exec();
        }
        return true;
    }

    // Waits until the named item can be pressed, then clicks its centre.
    [[nodiscard]] bool click(const QString &name) {
        QQuickItem *target = nullptr;
        const bool ready = waitUntil([&] {
            target = visibleItem(name);
            return target != nullptr && target->isEnabled() && target->width() > 0;
        });
        if (!ready) return false;
        clickItem(target);
        return true;
    }

    // Opens the named picker and clicks the entry at `index` in its list.
    [[nodiscard]] bool pick(const QString &pickerName, int index) {
        if (!click(pickerName)) return false;
        QQuickItem *picker = visibleItem(pickerName);
        if (picker == nullptr) return false;
        auto *popup = picker->property("popup").value<QObject *>();
        if (popup == nullptr) return false;
        QQuickItem *entry = nullptr;
        const bool open = waitUntil([&] {
            entry = nullptr;
            auto *list = popup->property("contentItem").value<QQuickItem *>();
            if (list == nullptr || !popup->property("opened").toBool()) return false;
            for (QQuickItem *item : itemsUnder(list)) {
                const QVariant position = item->property("index");
                if (position.isValid() && item->property("modelData").isValid() &&
                    position.toInt() == index && item->isVisible() && item->height() > 0)
                    entry = item;
            }
            return entry != nullptr;
        });
        if (!open) return false;
        clickItem(entry);
        return true;
    }

private:
    void clickItem(QQuickItem *item) {
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(&window_, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    }

    QQuickWindow &window_;
};

int indexOfId(const QVariantList &entries, const QString &id) {
    for (int i = 0; i < entries.size(); ++i) {
        if (entries[i].toMap().value(text("id")).toString() == id) return i;
    }
    return -1;
}

// The recordings table as the app left it.
struct StoredRecording {
    std::string id, status, chapterId, captureMode, campaignId;
    long long durationMs = 0;
};

std::vector<StoredRecording> storedRecordings(const QString &databasePath) {
    sqlite3 *db = nullptr;
    const std::string uri = "file:" + databasePath.toStdString() + "?mode=ro";
    std::vector<StoredRecording> rows;
    if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) !=
        SQLITE_OK) {
        sqlite3_close(db);
        throw std::runtime_error("cannot open " + databasePath.toStdString());
    }
    sqlite3_stmt *statement = nullptr;
    const char *sql = "SELECT id, status, chapter_id, capture_mode, campaign_id, "
                      "total_duration_ms FROM recordings";
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
        const std::string message = sqlite3_errmsg(db);
        sqlite3_close(db);
        throw std::runtime_error(message);
    }
    auto column = [statement](int i) {
        const auto *value = sqlite3_column_text(statement, i);
        return value != nullptr ? std::string(reinterpret_cast<const char *>(value))
                                : std::string();
    };
    while (sqlite3_step(statement) == SQLITE_ROW) {
        rows.push_back({column(0), column(1), column(2), column(3), column(4),
                        sqlite3_column_int64(statement, 5)});
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

// What ffprobe, independent of our code, reads from the file.
json probe(const std::string &path) {
    QProcess ffprobe;
    ffprobe.start(text("ffprobe"),
                  {text("-v"), text("error"), text("-show_entries"),
                   text("stream=codec_type,codec_name,sample_rate:format=duration"), text("-of"),
                   text("json"), QString::fromStdString(path)});
    if (!ffprobe.waitForFinished(kWaitMs) || ffprobe.exitCode() != 0)
        throw std::runtime_error("ffprobe failed: " + ffprobe.readAllStandardError().toStdString());
    return json::parse(ffprobe.readAllStandardOutput().toStdString());
}

// The login manager of this test's desktop, on a private system bus for the whole binary.
struct LoginManagerBus {
    quillmark::test::BusDaemon bus;
    quillmark::test::LoginManagerStandIn manager;
    QDBusConnection connection =
        quillmark::test::standInConnection(bus.address(), QStringLiteral("login manager stand-in"));
    LoginManagerBus() {
        if (!connection.registerService(QStringLiteral("org.freedesktop.login1")) ||
            !connection.registerObject(QStringLiteral("/org/freedesktop/login1"), &manager,
                                       QDBusConnection::ExportAllSlots))
            throw std::runtime_error("cannot stand in for the login manager");
    }
};

LoginManagerBus &loginManager() {
    static LoginManagerBus instance;
    return instance;
}

// The folders and the stand-in browser of one run; the process environment points at them.
class Desktop {
public:
    // `support`: the app's data folder, when it must be somewhere else (a small file system).
    explicit Desktop(std::optional<QString> support = std::nullopt) : support_(std::move(support)) {
        QDir root(dir_.path());
        for (const char *name : {"run", "support", "tools"})
            root.mkdir(text(name));
        // The instance lock and the link socket are only used in a folder closed to others.
        QFile::setPermissions(dir_.filePath(text("run")),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        // A browser that shows nothing: it asks the sign-in page, does not follow the redirect,
        // and gives the link it points at to the desktop's handler for the scheme, the recorder.
        QFile browser(dir_.filePath(text("tools/xdg-open")));
        if (!browser.open(QIODevice::WriteOnly))
            throw std::runtime_error("cannot write the stand-in browser");
        browser.write(QByteArray("#!/bin/sh\n"
                                 "location=$(curl -s -o /dev/null -D - \"$1\" | tr -d '\\r' | "
                                 "sed -n 's/^[Ll]ocation: *//p')\n"
                                 "[ -n \"$location\" ] || exit 1\n"
                                 "exec '" QUILLMARK_BIN_DIR
                                 "/quillmark_recorder' \"$location\"\n"));
        browser.close();
        browser.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        setVariable("XDG_RUNTIME_DIR", dir_.filePath(text("run")).toUtf8());
        setVariable("QUILLMARK_APP_SUPPORT_DIR", supportPath().toUtf8());
        setVariable("PATH", dir_.filePath(text("tools")).toUtf8() + ":" + qgetenv("PATH"));
        // No keyring here: the session goes to the app's fallback file at once.
        setVariable("DBUS_SESSION_BUS_ADDRESS",
                    "unix:path=" + dir_.filePath(text("no-bus")).toUtf8());
        // The program asks the login manager to hold off sleep during takes and uploads.
        setVariable("DBUS_SYSTEM_BUS_ADDRESS", loginManager().bus.address().toUtf8());
        const QByteArray base = QByteArray::fromStdString(server().baseUrl());
        for (const char *name :
             {"QUILLMARK_API_BASE_URL", "QUILLMARK_AUTH_BASE_URL", "QUILLMARK_WEB_APP_BASE_URL"})
            setVariable(name, base);
    }
    ~Desktop() {
        for (const auto &[name, value] : previous_) {
            if (value) {
                qputenv(name.c_str(), *value);
            } else {
                qunsetenv(name.c_str());
            }
        }
    }

    QString supportPath() const { return support_.value_or(dir_.filePath(text("support"))); }

private:
    void setVariable(const char *name, const QByteArray &value) {
        previous_.emplace_back(name, qEnvironmentVariableIsSet(name)
                                         ? std::optional<QByteArray>(qgetenv(name))
                                         : std::nullopt);
        qputenv(name, value);
    }

    QTemporaryDir dir_;
    std::optional<QString> support_;
    std::vector<std::pair<std::string, std::optional<QByteArray>>> previous_;
};

double seconds(qint64 milliseconds) {
    return static_cast<double>(milliseconds) / 1000.0;
}

TEST(Scenario, SignInRecordMicAndAppWithPauseThenUpload) {
    controlPost("/reset");
    Desktop desktop;
    TonePlayer app(soundServer(), kAppToneHz, 120, text("Scenario Tone"));

    // Like main(): this process is the running instance that later launches hand links to.
    const QString instances = quillmark::host::instanceDirectory();
    ASSERT_FALSE(instances.isEmpty());
    const quillmark::host::InstanceLock lock(instances);
    ASSERT_FALSE(lock.otherInstanceRuns());
    auto host = std::make_unique<quillmark::host::MainWindow>(
        std::vector<std::string>{QCoreApplication::applicationFilePath().toStdString()},
        std::nullopt, instances);
    ASSERT_EQ(host->create(), 0);
    QQuickWindow &window = *host->window();
    Ui ui(window);
    ASSERT_TRUE(ui.waitUntil([&] { return ui.controller() != nullptr; })) << "start-up did not end";

    // Sign in through the browser and the link hand-over.
    ASSERT_TRUE(ui.click(text("signInButton")));
    ASSERT_TRUE(ui.waitUntil([&] { return ui.state("signedIn").toBool(); }))
        << ui.state("errorMessage").toString().toStdString();

    // The second campaign, from the picker in the top bar.
    ASSERT_TRUE(ui.waitUntil([&] { return ui.state("campaigns").toList().size() == 2; }));
    const int campaignIndex =
        indexOfId(ui.state("campaigns").toList(), QString::fromStdString(kChosenCampaign));
    ASSERT_GE(campaignIndex, 0);
    ASSERT_TRUE(ui.pick(text("campaignPicker"), campaignIndex));
    ASSERT_TRUE(ui.waitUntil([&] {
        return ui.state("selectedCampaign").toMap().value(text("id")).toString().toStdString() ==
               kChosenCampaign;
    }));

    // Microphone + the app that plays the tone.
    ASSERT_TRUE(ui.click(text("mode_micPlusAppAudio")));
    const QString appId = QString::number(app.processId());
    ASSERT_TRUE(ui.waitUntil([&] {
        return indexOfId(ui.state("appAudioSources").toList(), appId) >= 0 &&
               ui.visibleItem(text("appAudioPicker")) != nullptr;
    })) << "the playing app was not offered";
    ASSERT_TRUE(
        ui.pick(text("appAudioPicker"), indexOfId(ui.state("appAudioSources").toList(), appId)));
    ASSERT_TRUE(ui.waitUntil([&] {
        return ui.state("selectedAppAudioSource").toMap().value(text("id")).toString() == appId;
    }));

    // Record, pause, resume, done. The recording needs wall-clock time.
    QElapsedTimer clock;
    clock.start();
    quillmark::test::desktopCalls().clear();
    ASSERT_TRUE(ui.click(text("recordButton")));
    ASSERT_TRUE(ui.waitUntil([&] { return ui.activeStatus() == text("RECORDING"); }))
        << ui.state("errorMessage").toString().toStdString();
    // The computer may not fall asleep from here to the end of the take.
    EXPECT_TRUE(ui.waitUntil([] {
        return quillmark::test::desktopCalls().contains(
            text("login1 Inhibit sleep:idle Quillmark Recorder Recording a session block"));
    })) << quillmark::test::desktopCalls().join(QLatin1Char('\n')).toStdString();
    spin(2000);
    ASSERT_TRUE(ui.click(text("pauseButton")));
    ASSERT_TRUE(ui.waitUntil([&] {
        return ui.activeStatus() == text("PAUSED") && ui.visibleItem(text("pausedLabel"));
    }));
    const qint64 pausedFrom = clock.elapsed();
    spin(1000);
    EXPECT_FALSE(loginManager().manager.released()) << "paused counts as recording";
    const qint64 resumedAt = clock.elapsed();
    ASSERT_TRUE(ui.click(text("resumeButton")));
    ASSERT_TRUE(ui.waitUntil([&] { return ui.activeStatus() == text("RECORDING"); }));
    spin(1500);
    ASSERT_TRUE(ui.click(text("doneButton")));
    ASSERT_TRUE(ui.waitUntil([&] { return ui.activeStatus() == text("STOPPED"); }))
        << ui.state("errorMessage").toString().toStdString();
    const qint64 stoppedAt = clock.elapsed();
    const QString recordingId = ui.state("activeRecording").toMap().value(text("id")).toString();
    ASSERT_FALSE(recordingId.isEmpty());
    EXPECT_TRUE(ui.waitUntil([] { return loginManager().manager.released(); })) << "released at Done";

    // Upload; the chapter is then being processed (or already done).
    ASSERT_TRUE(ui.click(text("uploadButton")));
    QString finalStatus;
    const bool uploaded = ui.waitUntil([&] {
        for (const QVariant &entry : ui.state("recentRecordings").toList()) {
            const QVariantMap row = entry.toMap();
            if (row.value(text("id")).toString() != recordingId) continue;
            finalStatus = row.value(text("status")).toString();
        }
        return finalStatus == text("PROCESSING") || finalStatus == text("COMPLETE") ||
               finalStatus.startsWith(text("FAILED"));
    });
    ASSERT_TRUE(uploaded) << "last status " << finalStatus.toStdString();
    ASSERT_TRUE(finalStatus == text("PROCESSING") || finalStatus == text("COMPLETE"))
        << finalStatus.toStdString() << ": " << ui.state("errorMessage").toString().toStdString();
    // Held while the upload sent, and let go once it ended.
    EXPECT_TRUE(ui.waitUntil([] { return loginManager().manager.released(); }));
    const QStringList sleepCalls = quillmark::test::desktopCalls();
    EXPECT_EQ(sleepCalls.filter(text("Uploading a recording")).size(), 1) << sleepCalls.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(sleepCalls.last(), text("login1 released"));
    std::fprintf(stderr, "D-Bus calls of the take:\n%s\n", qPrintable(sleepCalls.join(QLatin1Char('\n'))));

    // The dev server holds one chapter in the chosen campaign, made from one complete object.
    const json chapters = controlGet("/chapters")["chapters"];
    ASSERT_EQ(chapters.size(), 1u) << chapters.dump();
    const std::string chapterId = chapters[0]["id"].get<std::string>();
    EXPECT_EQ(chapters[0]["campaignId"], kChosenCampaign);
    const json objects = controlGet("/objects")["objects"];
    ASSERT_EQ(objects.size(), 1u) << objects.dump();
    const json &object = objects[0];
    EXPECT_TRUE(object["stored"].get<bool>());
    EXPECT_EQ(object["chapterId"], chapterId);
    EXPECT_EQ(object["storedSize"], object["announcedSize"]);
    const std::string objectPath = server().dataDir() + "/" + object["key"].get<std::string>();

    // The app's row: that chapter, both sources, the chosen campaign.
    const auto rows = storedRecordings(desktop.supportPath() + text("/quillmark_recorder.db"));
    ASSERT_EQ(rows.size(), 1u);
    const StoredRecording &row = rows[0];
    EXPECT_EQ(row.id, recordingId.toStdString());
    EXPECT_TRUE(row.status == "PROCESSING" || row.status == "COMPLETE") << row.status;
    EXPECT_EQ(row.chapterId, chapterId);
    EXPECT_EQ(row.captureMode, "MIC_PLUS_APP_AUDIO");
    EXPECT_EQ(row.campaignId, kChosenCampaign);

    // The object decodes: one AAC audio stream, as long as the app says, the pause left out.
    const json facts = probe(objectPath);
    ASSERT_EQ(facts["streams"].size(), 1u) << facts.dump();
    EXPECT_EQ(facts["streams"][0]["codec_type"], "audio");
    EXPECT_EQ(facts["streams"][0]["codec_name"], "aac");
    EXPECT_EQ(facts["streams"][0]["sample_rate"], "48000");
    // The file begins with the encoder's 1024 frames of priming, which play as silence.
    const double duration =
        std::stod(facts["format"]["duration"].get<std::string>()) - 1024.0 / 48000;
    std::printf("saved duration %.3f s, file %.3f s\n", seconds(row.durationMs), duration);
    EXPECT_NEAR(duration, seconds(row.durationMs), 0.1) << "the file holds the recorded time";
    // Pausing discards: the time from the pause shown to the resume pressed, a lower bound of
    // the real pause, is not in the file. The recording ran at least the 3.5 s waited above.
    EXPECT_LT(duration, seconds(stoppedAt - (resumedAt - pausedFrom)) + 0.3);
    EXPECT_GT(duration, 2.0);

    // Both the microphone and the chosen app are heard.
    const DecodedAudio audio = decodeAudioFile(objectPath);
    const auto body = audio.between(0.3, audio.seconds() - 0.3);
    EXPECT_GT(toneAmplitude(body, audio.sampleRate, kMicToneHz), kPresent) << "the microphone";
    EXPECT_GT(toneAmplitude(body, audio.sampleRate, kAppToneHz), kPresent) << "the app";

    host.reset();
}

// ---- a take ended by closing the window, by the session's end, or by a killed process ----

// Set in the environment of a copy of this binary that records until it is killed.
constexpr const char *kRecordUntilKilled = "QUILLMARK_SCENARIO_RECORD_UNTIL_KILLED";

std::vector<std::string> windowArguments() {
    return {QCoreApplication::applicationFilePath().toStdString()};
}

// Signs in through the browser and waits for the campaigns (the first is selected).
[[nodiscard]] bool signIn(Ui &ui) {
    return ui.waitUntil([&] { return ui.controller() != nullptr; }) && ui.click(text("signInButton")) &&
           ui.waitUntil([&] {
               return ui.state("signedIn").toBool() &&
                      !ui.state("selectedCampaign").toMap().value(text("id")).toString().isEmpty();
           });
}

// Starts a microphone-only take and waits until it records.
[[nodiscard]] bool startTake(Ui &ui) {
    return ui.waitUntil([&] { return ui.controller() != nullptr && ui.state("signedIn").toBool(); }) &&
           ui.click(text("recordButton")) && ui.waitUntil([&] { return ui.activeStatus() == text("RECORDING"); });
}

// Waits until the recording is uploaded (its chapter processing or complete).
[[nodiscard]] bool waitForUpload(Ui &ui, const std::string &id) {
    return ui.waitUntil([&] {
        for (const QVariant &entry : ui.state("recentRecordings").toList()) {
            const QVariantMap row = entry.toMap();
            if (row.value(text("id")).toString().toStdString() != id) continue;
            const QString status = row.value(text("status")).toString();
            return status == text("PROCESSING") || status == text("COMPLETE");
        }
        return false;
    });
}

std::optional<StoredRecording> findRow(const std::vector<StoredRecording> &rows, const std::string &id) {
    for (const StoredRecording &row : rows)
        if (row.id == id) return row;
    return std::nullopt;
}

// The duration ffprobe reads from the object the dev server stored for a chapter.
double uploadedSeconds(const std::string &chapterId) {
    const json objects = controlGet("/objects")["objects"];
    for (const json &object : objects) {
        if (object["chapterId"] == chapterId)
            return std::stod(probe(server().dataDir() + "/" + object["key"].get<std::string>())["format"]["duration"]
                                 .get<std::string>());
    }
    throw std::runtime_error("no object for chapter " + chapterId);
}

// A fresh desktop for a take across program starts: the dev server reset, the sound server up,
// the instance lock held as main() holds it, and the app's database where each start finds it.
struct TakeDesktop {
    TakeDesktop() {
        controlPost("/reset");
        soundServer();
        QGuiApplication::setQuitOnLastWindowClosed(false);
    }
    Desktop desktop;
    const QString database = desktop.supportPath() + text("/quillmark_recorder.db");
    const QString instances = quillmark::host::instanceDirectory();
    const quillmark::host::InstanceLock lock{instances};
};

TEST(Scenario, ClosingTheWindowDuringATakeAsksFirstAndTheSealedTakeIsUploadedAtTheNextStart) {
    TakeDesktop take;
    const QString &database = take.database;
    const QString &instances = take.instances;
    auto host = std::make_unique<quillmark::host::MainWindow>(windowArguments(), std::nullopt, instances);
    ASSERT_EQ(host->create(), 0);
    QQuickWindow &window = *host->window();
    Ui ui(window);
    ASSERT_TRUE(signIn(ui)) << ui.state("errorMessage").toString().toStdString();
    ASSERT_TRUE(startTake(ui)) << ui.state("errorMessage").toString().toStdString();
    const std::string id = ui.state("activeRecording").toMap().value(text("id")).toString().toStdString();
    spin(1500);

    // The close button: the window stays and asks. Keep recording.
    EXPECT_FALSE(window.close());
    ASSERT_TRUE(ui.waitUntil([&] {
        QQuickItem *keep = ui.visibleItem(text("dialogCancel"));
        return keep != nullptr && keep->property("text").toString() == text("Keep Recording");
    }));
    ASSERT_TRUE(ui.click(text("dialogCancel")));
    ASSERT_TRUE(ui.waitUntil([&] { return ui.visibleItem(text("dialogCancel")) == nullptr; }));
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(ui.activeStatus(), text("RECORDING"));
    spin(1000);

    // Again, and stop and quit: stopped and sealed like Done, then the window closes.
    window.close();
    ASSERT_TRUE(ui.click(text("dialogConfirm")));
    ASSERT_TRUE(ui.waitUntil([&] { return !window.isVisible(); }));
    const auto sealed = storedRecordings(database);
    ASSERT_EQ(sealed.size(), 1u);
    EXPECT_EQ(sealed[0].id, id);
    EXPECT_EQ(sealed[0].status, "UPLOAD_QUEUED") << "sealed on the way out: nobody could choose";
    EXPECT_GT(sealed[0].durationMs, 1000) << "the segment's duration is stored";
    host.reset();

    // The next start queues it and, signed in, uploads it.
    host = std::make_unique<quillmark::host::MainWindow>(windowArguments(), std::nullopt, instances);
    ASSERT_EQ(host->create(), 0);
    Ui next(*host->window());
    ASSERT_TRUE(waitForUpload(next, id)) << next.state("errorMessage").toString().toStdString();
    const std::optional<StoredRecording> row = findRow(storedRecordings(database), id);
    ASSERT_TRUE(row);
    EXPECT_NEAR(uploadedSeconds(row->chapterId), seconds(row->durationMs), 0.5);
    host.reset();
}

TEST(Scenario, AKilledTakeIsSalvagedAtTheNextStartAndOneEndedBySigtermIsSealedWithoutAsking) {
    TakeDesktop take;
    const QString &database = take.database;
    const QString &instances = take.instances;
    {
        // Signed in once: the stored session is what the next processes start with.
        quillmark::host::MainWindow host(windowArguments(), std::nullopt, instances);
        ASSERT_EQ(host.create(), 0);
        Ui ui(*host.window());
        ASSERT_TRUE(signIn(ui)) << ui.state("errorMessage").toString().toStdString();
    }

    // Another process records until SIGKILL.
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QLatin1String(kRecordUntilKilled), text("1"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {});
    std::string id;
    while (id.empty() && child.waitForReadyRead(kWaitMs)) {
        while (child.canReadLine()) {
            const std::string line = child.readLine().trimmed().toStdString();
            if (line.starts_with("recording ")) id = line.substr(10);
        }
    }
    ASSERT_FALSE(id.empty()) << "the child did not start recording";
    QElapsedTimer recording;
    recording.start();
    spin(3000);
    ASSERT_EQ(::kill(pid_t(child.processId()), SIGKILL), 0);
    const qint64 recordedMs = recording.elapsed();
    ASSERT_TRUE(child.waitForFinished(kWaitMs));
    const std::optional<StoredRecording> killed = findRow(storedRecordings(database), id);
    ASSERT_TRUE(killed);
    EXPECT_EQ(killed->status, "RECORDING");

    // The next start describes the capture file and uploads it.
    auto host = std::make_unique<quillmark::host::MainWindow>(windowArguments(), std::nullopt, instances);
    ASSERT_EQ(host->create(), 0);
    QQuickWindow &window = *host->window();
    Ui ui(window);
    ASSERT_TRUE(waitForUpload(ui, id)) << ui.state("errorMessage").toString().toStdString();
    const std::optional<StoredRecording> salvaged = findRow(storedRecordings(database), id);
    ASSERT_TRUE(salvaged);
    // About the last second is lost with the fragment being written.
    EXPECT_GE(salvaged->durationMs, 1000);
    EXPECT_LE(salvaged->durationMs, recordedMs + 200);
    EXPECT_NEAR(uploadedSeconds(salvaged->chapterId), seconds(salvaged->durationMs), 1.0);

    // SIGTERM during a take: no question, stopped and sealed, then the window closes.
    host->closeOnTerminationSignals();
    ASSERT_TRUE(startTake(ui)) << ui.state("errorMessage").toString().toStdString();
    const std::string second = ui.state("activeRecording").toMap().value(text("id")).toString().toStdString();
    spin(1500);
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(ui.waitUntil([&] { return !window.isVisible(); }));
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        std::signal(signal, SIG_DFL);
    const std::optional<StoredRecording> ended = findRow(storedRecordings(database), second);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->status, "UPLOAD_QUEUED");
    EXPECT_GT(ended->durationMs, 500);
    host.reset();
}

// The child of the test above: signed in from the stored session, it starts a microphone take,
// says "recording <id>" and records until it is killed.
int recordUntilKilled() {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    quillmark::host::MainWindow host(windowArguments(), std::nullopt, QString());
    if (host.create() != 0) return 1;
    Ui ui(*host.window());
    if (!startTake(ui)) return 1;
    std::printf("recording %s\n",
                ui.state("activeRecording").toMap().value(text("id")).toString().toUtf8().constData());
    std::fflush(stdout);
    QEventLoop untilKilled;
    return untilKilled.exec();
}

// ---- a full disk ----

// The capture files of a recording, as its segment rows name them.
std::vector<std::string> segmentFiles(const QString &databasePath, const std::string &id) {
    sqlite3 *db = nullptr;
    const std::string uri = "file:" + databasePath.toStdString() + "?mode=ro";
    std::vector<std::string> files;
    if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) ==
        SQLITE_OK) {
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(db,
                               "SELECT file_path FROM recording_segments WHERE recording_id = ?1 "
                               "ORDER BY segment_index",
                               -1, &statement, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(statement, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            while (sqlite3_step(statement) == SQLITE_ROW)
                files.emplace_back(
                    reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)));
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return files;
}

// Writes into `path` until the file system refuses another byte.
void takeAllSpace(const QString &path) {
    QFile filler(path);
    if (!filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        throw std::runtime_error("cannot fill the disk");
    for (qint64 block = 64 * 1024; block > 0; block /= 2) {
        const QByteArray bytes(int(block), 'x');
        while (filler.write(bytes) == bytes.size()) {
        }
    }
}

// The data folder, database and all, on a small file system that fills up during a take: the
// take ends by itself with the reason and Done works; a start with the disk still full reaches
// the dashboard and says why; once space is freed, the next start keeps the take with the
// length of what reached the disk, and uploads it.
TEST(Scenario, AFullDiskEndsTheTakeAndWhatReachedItIsKeptAcrossRestarts) {
    quillmark::test::SmallFileSystem disk("8m");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here: " << disk.error();
    controlPost("/reset");
    soundServer();
    QGuiApplication::setQuitOnLastWindowClosed(false);
    Desktop desktop(disk.path());
    const QString database = disk.filePath(text("quillmark_recorder.db"));
    const QString instances = quillmark::host::instanceDirectory();
    const quillmark::host::InstanceLock lock{instances};
    const QString diskFull = text("The disk is full.");
    const auto start = [&] {
        auto host = std::make_unique<quillmark::host::MainWindow>(windowArguments(), std::nullopt,
                                                                  instances);
        EXPECT_EQ(host->create(), 0);
        return host;
    };

    auto host = start();
    auto ui = std::make_unique<Ui>(*host->window());
    ASSERT_TRUE(signIn(*ui)) << ui->state("errorMessage").toString().toStdString();
    ASSERT_TRUE(startTake(*ui)) << ui->state("errorMessage").toString().toStdString();
    const std::string id =
        ui->state("activeRecording").toMap().value(text("id")).toString().toStdString();
    spin(1500);

    takeAllSpace(disk.filePath(text("filler")));
    ASSERT_TRUE(ui->waitUntil([&] { return ui->activeStatus() == text("INTERRUPTED"); }))
        << ui->activeStatus().toStdString();
    EXPECT_TRUE(ui->state("activeRecording")
                    .toMap()
                    .value(text("failureMessage"))
                    .toString()
                    .contains(text("disk is full")))
        << ui->state("activeRecording")
               .toMap()
               .value(text("failureMessage"))
               .toString()
               .toStdString();
    ASSERT_TRUE(ui->click(text("doneButton")));
    ASSERT_TRUE(ui->waitUntil([&] { return ui->activeStatus() == text("STOPPED"); }))
        << ui->state("errorMessage").toString().toStdString();
    EXPECT_TRUE(ui->state("errorMessage").toString().startsWith(diskFull))
        << ui->state("errorMessage").toString().toStdString();
    ui.reset();
    host.reset();

    // Started again with the disk still full: the dashboard, not a failure, and the reason.
    host = start();
    ui = std::make_unique<Ui>(*host->window());
    ASSERT_TRUE(ui->waitUntil(
        [&] { return ui->controller() != nullptr || ui->visibleItem(text("failureCard")); }));
    ASSERT_TRUE(ui->controller() != nullptr)
        << "start-up failed: "
        << ui->visibleItem(text("failureMessage"))->property("text").toString().toStdString();
    EXPECT_TRUE(ui->state("errorMessage").toString().startsWith(diskFull))
        << ui->state("errorMessage").toString().toStdString();
    ui.reset();
    host.reset();

    // Space again: the next start keeps the take, as long as its file, and sends it.
    ASSERT_TRUE(QFile::remove(disk.filePath(text("filler"))));
    host = start();
    ui = std::make_unique<Ui>(*host->window());
    ASSERT_TRUE(waitForUpload(*ui, id)) << ui->state("errorMessage").toString().toStdString();
    const std::optional<StoredRecording> row = findRow(storedRecordings(database), id);
    ASSERT_TRUE(row);
    const std::vector<std::string> files = segmentFiles(database, id);
    ASSERT_EQ(files.size(), 1u);
    const double uploaded = uploadedSeconds(row->chapterId);
    std::printf("full disk: saved duration %.3f s, file %.3f s\n", seconds(row->durationMs),
                uploaded);
    EXPECT_GT(uploaded, 1.0) << "what was written before the disk filled";
    EXPECT_NEAR(uploaded, seconds(row->durationMs), 0.05) << "the stored duration is the file's";
    ui.reset();
    host.reset();
}

} // namespace

int main(int argc, char **argv) {
    // The host's window needs a GUI application; offscreen draws without a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    if (qEnvironmentVariableIsSet(kRecordUntilKilled)) return recordUntilKilled();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
