// The real host executable in real processes: single instance and link hand-over, the
// links' delivery to the library, the window, restart during a recording and shut-down.
//
// Most tests run the host with a scripted stand-in for the application library (a copy of the
// host beside it in a scratch folder), which drives the host's channels on command and prints
// what it gets. Every test has its own runtime folder, so instances of different tests never
// meet.

#include <gtest/gtest.h>

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileSystemWatcher>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <csignal>
#include <memory>
#include <string>
#include <optional>
#include <vector>

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "audio_probe.h"
#include "host/single_instance.h"
#include "host/window_placement.h"
#include "sound_server.h"

using namespace quillmark::test;

namespace {

constexpr int kWaitMs = 60000; // generous: sanitizer builds start slowly on a busy machine

// The host copied beside the scripted library, once per binary.
const QString &scriptedHost() {
    static QTemporaryDir dir;
    static const QString path = [] {
        const QString bin = dir.filePath(QStringLiteral("bin"));
        QDir().mkpath(bin + QStringLiteral("/data"));
        const QString host = bin + QStringLiteral("/quillmark_recorder");
        if (!QFile::copy(QStringLiteral(QUILLMARK_BIN_DIR "/quillmark_recorder"), host) ||
            !QFile::copy(QStringLiteral(QUILLMARK_SCRIPTED_APP),
                         bin + QStringLiteral("/data/libapp.so")))
            throw std::runtime_error("cannot set up the scripted host");
        return host;
    }();
    return path;
}

// One test's private world: runtime folder (lock and socket), app-support folder, log of the
// scripted library's starts.
class Scratch {
public:
    Scratch() {
        QDir root(dir_.path());
        root.mkdir(QStringLiteral("run"));
        QFile::setPermissions(root.filePath(QStringLiteral("run")),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        root.mkdir(QStringLiteral("support"));
    }
    QString path(const QString &name) const { return dir_.filePath(name); }
    // The offscreen platform shows one screen of that size instead of its default 800×600.
    void useScreen(int width, int height) {
        QFile config(path(QStringLiteral("screens.json")));
        if (!config.open(QIODevice::WriteOnly))
            throw std::runtime_error("cannot write screens.json");
        config.write(
            QStringLiteral(R"({"screens": [{"name": "s", "x": 0, "y": 0, "width": %1, )"
                           R"("height": %2, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})")
                .arg(width)
                .arg(height)
                .toUtf8());
        platform_ = QStringLiteral("offscreen:configfile=") + config.fileName();
    }
    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform_);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), path(QStringLiteral("run")));
        env.insert(QStringLiteral("QUILLMARK_APP_SUPPORT_DIR"), path(QStringLiteral("support")));
        env.insert(QStringLiteral("QUILLMARK_SCRIPTED_APP_LOG"),
                   path(QStringLiteral("started.log")));
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                   QStringLiteral("unix:path=") + path(QStringLiteral("no-bus")));
        // Nothing may leave the machine: every service address is a closed loopback port.
        for (const char *name :
             {"QUILLMARK_API_BASE_URL", "QUILLMARK_AUTH_BASE_URL", "QUILLMARK_WEB_APP_BASE_URL"})
            env.insert(QString::fromLatin1(name), QStringLiteral("http://127.0.0.1:9"));
        return env;
    }
    QStringList starts() const {
        QFile file(path(QStringLiteral("started.log")));
        if (!file.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // Waits until the log of starts has `count` lines.
    QStringList waitForStarts(int count) const {
        QFileSystemWatcher watcher({dir_.path()});
        QEventLoop loop;
        QObject::connect(&watcher, &QFileSystemWatcher::directoryChanged, &loop, &QEventLoop::quit);
        QObject::connect(&watcher, &QFileSystemWatcher::fileChanged, &loop, &QEventLoop::quit);
        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
        deadline.start(kWaitMs);
        for (;;) {
            if (starts().size() >= count || !deadline.isActive()) return starts();
            if (QFile::exists(path(QStringLiteral("started.log"))) && watcher.files().isEmpty())
                watcher.addPath(path(QStringLiteral("started.log")));
            loop.exec();
        }
    }

private:
    QTemporaryDir dir_;
    QString platform_ = QStringLiteral("offscreen");
};

class Host {
public:
    Host(const Scratch &scratch, const QStringList &arguments,
         const QString &program = scriptedHost()) {
        process_.setProcessEnvironment(scratch.environment());
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(program, arguments);
    }
    ~Host() {
        if (process_.state() != QProcess::NotRunning) {
            process_.terminate();
            if (!process_.waitForFinished(kWaitMs)) process_.kill();
            process_.waitForFinished(kWaitMs);
        }
    }

    void send(const std::string &command) {
        process_.write(QByteArray::fromStdString(command + "\n"));
    }

    // The first line not yet consumed that begins with `prefix`; "" when the process ends or
    // the deadline passes first.
    std::string waitForLine(const std::string &prefix) {
        for (;;) {
            for (std::size_t i = next_; i < lines_.size(); ++i) {
                if (lines_[i].starts_with(prefix)) {
                    next_ = i + 1;
                    return lines_[i];
                }
            }
            if (!readMore()) return {};
        }
    }
    std::string ask(const std::string &command, const std::string &answerPrefix) {
        send(command);
        return waitForLine(answerPrefix);
    }
    int count(const std::string &prefix) const {
        int found = 0;
        for (const std::string &line : lines_)
            found += line.starts_with(prefix);
        return found;
    }
    bool saw(const std::string &prefix) const { return count(prefix) > 0; }
    // Exit code, or -1 when the process did not end normally in time.
    int waitForExit() {
        while (readMore()) {
        }
        if (process_.state() != QProcess::NotRunning && !process_.waitForFinished(kWaitMs))
            return -1;
        collect();
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }
    int terminate() {
        process_.terminate();
        return waitForExit();
    }
    qint64 processId() const { return process_.processId(); }
    std::string output() const {
        std::string all;
        for (const std::string &line : lines_)
            all += line + "\n";
        return all;
    }

private:
    bool readMore() {
        if (process_.state() == QProcess::NotRunning) {
            return collect();
        }
        if (!process_.waitForReadyRead(kWaitMs)) return collect();
        collect();
        return true;
    }
    bool collect() {
        const std::size_t before = lines_.size();
        pending_ += process_.readAll().toStdString();
        for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
            lines_.push_back(pending_.substr(0, end));
            pending_.erase(0, end + 1);
        }
        return lines_.size() > before;
    }

    QProcess process_;
    std::vector<std::string> lines_;
    std::string pending_;
    std::size_t next_ = 0;
};

const std::string kLink = "quillmark-recorder://auth/callback?code=c0de&state=5tate";

// Permission bits of a file or folder, as `ls -l` shows them to other users.
mode_t modeOf(const QString &path) {
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0) return mode_t(-1);
    return status.st_mode & 07777;
}

// Waits for a process that is not our child to end (pidfd: woken by its exit, no polling).
bool waitForProcessEnd(pid_t pid) {
    const int fd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    pollfd entry{fd, POLLIN, 0};
    const bool ended = ::poll(&entry, 1, kWaitMs) == 1;
    ::close(fd);
    return ended;
}

} // namespace

TEST(HostProcess, SecondLaunchWithALinkHandsItToTheRunningWindowAndExits) {
    Scratch scratch;
    Host first(scratch, {});
    ASSERT_NE(first.waitForLine("quillmark.host: Main window shown"), "") << first.output();
    first.send("listen");
    // The link brings the window forward without undoing the user's maximised window.
    ASSERT_EQ(first.ask("maximize", "maximized"), "maximized");

    Host second(scratch, {QString::fromStdString(kLink)});
    EXPECT_EQ(second.waitForExit(), 0);
    // The library was never loaded: no window, no start of its own.
    EXPECT_FALSE(second.saw("ready ")) << second.output();
    EXPECT_EQ(scratch.starts().size(), 1);

    EXPECT_EQ(first.waitForLine("event "), "event auth_callback " + kLink);
    EXPECT_EQ(first.ask("consume", "consumed "), "consumed null");
    EXPECT_EQ(first.ask("states", "states "), "states " + std::to_string(int(Qt::WindowMaximized)));
    EXPECT_EQ(first.terminate(), 0);
}

// A link the running window refuses (too long to hand over) does not start a second full
// instance: the launch says why and ends.
TEST(HostProcess, ALinkTheRunningWindowRefusesEndsTheLaunchWithAReason) {
    Scratch scratch;
    Host first(scratch, {});
    ASSERT_NE(first.waitForLine("ready "), "");
    const QString tooLong = QString::fromStdString(kLink) + QString(70 * 1024, QLatin1Char('x'));
    Host second(scratch, {tooLong});
    EXPECT_EQ(second.waitForExit(), 2);
    EXPECT_TRUE(second.saw("Quillmark Recorder: the running window refused the link")) << second.output();
    EXPECT_FALSE(second.saw("ready ")) << "no second instance";
    EXPECT_EQ(scratch.starts().size(), 1);
    EXPECT_EQ(first.terminate(), 0) << first.output();
}

TEST(HostProcess, LaunchesWithoutALinkRunAsIndependentInstances) {
    Scratch scratch;
    Host first(scratch, {});
    ASSERT_NE(first.waitForLine("ready "), "");
    // Not a link (leading space): no hand-over, the second instance gets it as an argument.
    Host second(scratch, {QStringLiteral(" quillmark-recorder://auth/callback?code=1")});
    EXPECT_EQ(second.waitForLine("arg 1"), "arg 1  quillmark-recorder://auth/callback?code=1");
    ASSERT_NE(second.waitForLine("ready "), "");
    EXPECT_EQ(second.ask("consume", "consumed "), "consumed null");
    EXPECT_EQ(second.terminate(), 0);
    EXPECT_EQ(first.terminate(), 0);
}

TEST(HostProcess,
     OnlyTheFirstArgumentWithTheExactPrefixIsTheLinkAndEveryArgumentReachesTheLibrary) {
    struct Case {
        QStringList arguments;
        std::string link; // "null" when there is none
    };
    const std::vector<Case> cases{
        {{QStringLiteral("QUILLMARK-RECORDER://auth/callback?code=1")}, "null"},
        {{QStringLiteral(" quillmark-recorder://auth/callback?code=1")}, "null"},
        {{QStringLiteral("--verbose"), QStringLiteral("quillmark-recorder://launch?campaignId=7"),
          QStringLiteral("quillmark-recorder://auth/callback?code=2")},
         "quillmark-recorder://launch?campaignId=7"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments.join(QLatin1Char(',')).toStdString());
        Scratch scratch;
        Host host(scratch, c.arguments);
        for (int i = 0; i < c.arguments.size(); ++i) {
            const std::string prefix = "arg " + std::to_string(i + 1) + " ";
            EXPECT_EQ(host.waitForLine(prefix), prefix + c.arguments[i].toStdString());
        }
        ASSERT_NE(host.waitForLine("ready "), "");
        EXPECT_EQ(host.ask("consume", "consumed "), "consumed " + c.link);
        EXPECT_EQ(host.ask("consume", "consumed "), "consumed null");
        EXPECT_EQ(host.terminate(), 0);
    }
}

TEST(HostProcess, OfTwoLinksForwardedWhileNobodyListensOnlyTheSecondIsDelivered) {
    Scratch scratch;
    Host first(scratch, {});
    ASSERT_NE(first.waitForLine("ready "), "");
    for (const std::string link : {"quillmark-recorder://auth/callback?code=old",
                                   "quillmark-recorder://auth/callback?code=new"}) {
        Host forwarder(scratch, {QString::fromStdString(link)});
        EXPECT_EQ(forwarder.waitForExit(), 0) << forwarder.output();
    }
    first.send("listen");
    EXPECT_EQ(first.waitForLine("event "),
              "event auth_callback quillmark-recorder://auth/callback?code=new");
    // Replies come in order, so any further event would have come before this one.
    EXPECT_EQ(first.ask("consume", "consumed "), "consumed null");
    EXPECT_EQ(first.count("event "), 1) << first.output();
    EXPECT_EQ(first.terminate(), 0);
}

TEST(HostProcess, WhenTheRunningInstanceHasNoWindowALinkLaunchStartsWithTheLinkAsItsOwn) {
    Scratch scratch;
    // Another instance holds the lock but never listens, like one still starting.
    const quillmark::host::InstanceLock starting(scratch.path(QStringLiteral("run")));
    Host host(scratch, {QString::fromStdString(kLink)});
    ASSERT_NE(host.waitForLine("ready "), "") << host.output();
    EXPECT_TRUE(host.saw("quillmark.host: No running window took the link")) << host.output();
    EXPECT_EQ(host.ask("consume", "consumed "), "consumed " + kLink);
    EXPECT_EQ(host.terminate(), 0);
}

TEST(HostProcess, ALaunchLinkIsDeliveredOnListenAndThenNoLongerPending) {
    Scratch scratch;
    Host host(scratch, {QString::fromStdString(kLink)});
    ASSERT_NE(host.waitForLine("ready "), "");
    host.send("listen");
    EXPECT_EQ(host.waitForLine("event "), "event auth_callback " + kLink);
    EXPECT_EQ(host.ask("consume", "consumed "), "consumed null");
    EXPECT_EQ(host.terminate(), 0);
}

// The first start centres the window on the screen; the next opens it as the user left it; a
// place on a screen that is gone is centred again with its size.
TEST(HostProcess, TheWindowIsTitledCentredShownOnceItsFirstFrameIsDrawnAndReopensWhereItWasLeft) {
    Scratch scratch;
    scratch.useScreen(1920, 1080);
    const auto start = [&scratch](const std::string &shows, const std::string &placeAt) {
        Host host(scratch, {});
        ASSERT_NE(host.waitForLine("quillmark.host: Main window shown"), "") << host.output();
        EXPECT_EQ(host.ask("window", "window "),
                  "window Quillmark Recorder|" + shows + "|opacity 1|visible 1");
        if (!placeAt.empty()) EXPECT_EQ(host.ask("place " + placeAt, "placed"), "placed");
        EXPECT_EQ(host.terminate(), 0);
    };
    start("320,196 1280x720", "100 50 1000 760");
    start("100,50 1000x760", "");
    QFile saved(scratch.path(QStringLiteral("support/window_placement")));
    ASSERT_TRUE(saved.open(QIODevice::WriteOnly | QIODevice::Truncate));
    saved.write("3000 200 1000 760\n");
    saved.close();
    start("460,176 1000x760", "");
}

// Where the window opens for what was kept and the screens there are now (primary first).
TEST(WindowPlacement, OpensCentredOrWhereItWasLeftAndAlwaysWhereAScreenShowsIt) {
    using quillmark::host::placeWindow;
    const QRect wide(0, 0, 1920, 1080);
    const QRect right(1920, 0, 1280, 1024);
    const QRect laptopBelowPanel(0, 32, 1366, 736);
    const struct {
        const char *what;
        std::optional<QRect> saved;
        QList<QRect> screens;
        QRect opens;
    } cases[] = {
        {"first start: centred, room for the title bar",
         std::nullopt,
         {wide},
         {320, 196, 1280, 720}},
        {"first start on a small screen: fitted below its panel",
         std::nullopt,
         {laptopBelowPanel},
         {43, 64, 1280, 704}},
        {"a screen smaller than the minimum: its corner",
         std::nullopt,
         {{0, 0, 800, 600}},
         {0, 32, 960, 700}},
        {"as left, on the second screen",
         QRect(2000, 100, 1000, 760),
         {wide, right},
         {2000, 100, 1000, 760}},
        {"half off the top left: moved in",
         QRect(-300, -20, 1000, 760),
         {wide},
         {0, 32, 1000, 760}},
        {"larger than the screen now: fitted",
         QRect(0, 0, 2500, 1400),
         {wide},
         {0, 32, 1920, 1048}},
        {"its screen is gone: centred with its size",
         QRect(2000, 100, 1000, 760),
         {wide},
         {460, 176, 1000, 760}},
        {"a sliver left on screen: centred",
         QRect(1900, 100, 1000, 760),
         {wide},
         {460, 176, 1000, 760}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(placeWindow(c.saved, c.screens), c.opens) << c.what;
}

TEST(HostProcess, TheRealApplicationLibraryRunsInTheWindowAndTheHostQuitsCleanly) {
    Scratch scratch;
    Host host(scratch, {}, QStringLiteral(QUILLMARK_BIN_DIR "/quillmark_recorder"));
    EXPECT_NE(host.waitForLine("quillmark.host: Main window shown"), "") << host.output();
    EXPECT_EQ(host.terminate(), 0) << host.output();
}

// Installed as a package lays it out: only the program in bin/, its private libraries in
// lib/quillmark-recorder/. The installed host finds its library there.
TEST(HostProcess, TheInstalledProgramKeepsOnlyItselfInBinAndStarts) {
    QTemporaryDir prefix;
    QProcess install;
    install.setProcessChannelMode(QProcess::MergedChannels);
    install.start(QStringLiteral(QUILLMARK_CMAKE_COMMAND),
                  {QStringLiteral("--install"), QStringLiteral(QUILLMARK_BUILD_DIR),
                   QStringLiteral("--prefix"), prefix.path()});
    ASSERT_TRUE(install.waitForFinished(kWaitMs));
    ASSERT_EQ(install.exitCode(), 0) << install.readAll().toStdString();

    const QDir bin(prefix.filePath(QStringLiteral("bin")));
    EXPECT_EQ(bin.entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("quillmark_recorder")});
    const QDir libraries(prefix.filePath(QStringLiteral("lib/quillmark-recorder")));
    EXPECT_TRUE(libraries.exists(QStringLiteral("libapp.so")));
    EXPECT_TRUE(libraries.exists(QStringLiteral("libquillmark_engine.so")));

    Scratch scratch;
    Host host(scratch, {}, bin.filePath(QStringLiteral("quillmark_recorder")));
    EXPECT_NE(host.waitForLine("quillmark.host: Main window shown"), "") << host.output();
    EXPECT_EQ(host.terminate(), 0) << host.output();
}

// Without a display the program says what it needs instead of the toolkit's abort.
TEST(HostProcess, WithoutAGraphicalSessionTheHostSaysSoAndEnds) {
    const std::vector<std::pair<std::optional<QString>, QString>> cases{
        {std::nullopt, QStringLiteral("needs a graphical session")},
        {QStringLiteral(":97"), QStringLiteral("cannot open its window")},
    };
    for (const auto &[display, says] : cases) {
        Scratch scratch;
        QProcessEnvironment env = scratch.environment();
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("DISPLAY"));
        if (display) env.insert(QStringLiteral("DISPLAY"), *display);
        QProcess process;
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral(QUILLMARK_BIN_DIR "/quillmark_recorder"), {});
        ASSERT_TRUE(process.waitForFinished(kWaitMs));
        const QString output = QString::fromUtf8(process.readAll());
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << output.toStdString();
        EXPECT_EQ(process.exitCode(), 1) << output.toStdString();
        EXPECT_TRUE(output.contains(says)) << output.toStdString();
    }
}

TEST(HostProcess, RestartDuringAMicAndAppRecordingStartsANewProcessAndFinalisesTheFile) {
    SoundServer &server = soundServer();
    TonePlayer app(server, 1000, 30, QStringLiteral("Tone"));
    Scratch scratch;
    const std::string file = scratch.path(QStringLiteral("support/000000.m4a")).toStdString();

    auto old = std::make_unique<Host>(scratch, QStringList{});
    ASSERT_NE(old->waitForLine("ready "), "");
    ASSERT_EQ(old->ask("record " + std::to_string(app.processId()) + " " + file, "record"),
              "recording")
        << old->output();
    spin(1500); // some audio to finalise
    EXPECT_EQ(old->ask("restart", "restart"), "restart ok");
    EXPECT_EQ(old->waitForExit(), 0) << old->output();

    const QStringList starts = scratch.waitForStarts(2);
    ASSERT_EQ(starts.size(), 2);
    const pid_t restarted = starts[1].section(QLatin1Char(' '), 1).toInt();
    EXPECT_NE(restarted, pid_t(old->processId()));
    EXPECT_EQ(::kill(restarted, 0), 0) << "the new process is not running";

    // Finalised, not cut off: only the writer's trailer ends the file with the fragment index
    // ("mfra", closed by "mfro"); a recorder that was killed leaves none.
    QFile written(QString::fromStdString(file));
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    ASSERT_TRUE(written.seek(written.size() - 16));
    EXPECT_EQ(written.read(16).mid(4, 4), "mfro");

    const DecodedAudio audio = decodeAudioFile(file);
    EXPECT_EQ(audio.codec, "aac");
    EXPECT_GT(audio.seconds(), 0.5);
    EXPECT_GT(toneAmplitude(audio.between(0.2, audio.seconds()), audio.sampleRate, kMicToneHz),
              0.01);

    // The new process took over the link socket: a link launch now goes to it.
    Host forwarder(scratch, {QString::fromStdString(kLink)});
    EXPECT_EQ(forwarder.waitForExit(), 0) << forwarder.output();
    EXPECT_EQ(scratch.starts().size(), 2);

    ::kill(restarted, SIGTERM);
    EXPECT_TRUE(waitForProcessEnd(restarted));
}

TEST(HostProcess, WhatTheProgramWritesIsReadableByTheUserOnly) {
    Scratch scratch;
    const QString support = scratch.path(QStringLiteral("support"));
    // An older version left its folder and settings readable by everyone.
    ::chmod(QFile::encodeName(support).constData(), 0755);
    const QString settings = support + QStringLiteral("/recorder_settings.json");
    QFile old(settings);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("{}");
    old.close();
    ::chmod(QFile::encodeName(settings).constData(), 0644);
    const mode_t userMask = ::umask(022); // what a desktop session usually has

    {
        Host app(scratch, {}, QStringLiteral(QUILLMARK_BIN_DIR "/quillmark_recorder"));
        ASSERT_NE(app.waitForLine("quillmark.host: Main window shown"), "") << app.output();
        EXPECT_EQ(modeOf(support), 0700u);
        for (const char *name : {"quillmark_recorder.db", "quillmark_recorder.db-wal",
                                 "quillmark_recorder.db-shm", "recorder_settings.json"}) {
            EXPECT_EQ(modeOf(support + QLatin1Char('/') + QLatin1String(name)), 0600u) << name;
        }
        EXPECT_EQ(app.terminate(), 0) << app.output();
    }

    // A file the capture engine writes with FFmpeg.
    SoundServer &server = soundServer();
    TonePlayer player(server, 1000, 30, QStringLiteral("Tone"));
    const QString take = support + QStringLiteral("/000000.m4a");
    Host host(scratch, {});
    ASSERT_NE(host.waitForLine("ready "), "");
    ASSERT_EQ(host.ask("record " + std::to_string(player.processId()) + " " + take.toStdString(),
                       "record"),
              "recording")
        << host.output();
    EXPECT_EQ(modeOf(take), 0600u);
    EXPECT_EQ(host.terminate(), 0);
    EXPECT_EQ(modeOf(take), 0600u);
    ::umask(userMask);
}
