// quillmark_capture, the console capture program, run as users run it against a private sound
// server (started once for this binary) whose microphone plays 440 Hz: its recordings decoded
// back, its app list and preflight, and its answers to bad arguments.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <optional>

#include "audio_probe.h"
#include "host/capture/capture_texts.h"
#include "sound_server.h"

using namespace quillmark;
using namespace quillmark::test;

namespace {

// A tone counts as present above -40 dBFS and absent below -60 dBFS.
constexpr double kPresent = 0.01;
constexpr double kAbsent = 0.001;
// 1024 frames at 48 kHz, about 0.021 s, which the decoded length includes ahead of the captured
// audio; the tests subtract it before comparing durations.
constexpr double kPrimingSeconds = 1024.0 / 48000;

// exitCode stays -1 when the probe timed out or did not exit normally, so a hang or crash fails
// any check for 0, 1 or 2.
struct ProbeRun {
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs the probe to its end. `pulseServer` replaces the sound server it talks to.
ProbeRun runProbe(const QStringList &arguments,
                  const std::optional<QString> &pulseServer = std::nullopt) {
    QProcess process;
    // The environment is replaced only when an override is given; otherwise the child inherits the
    // test process's own environment unchanged.
    if (pulseServer) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PULSE_SERVER"), *pulseServer);
        process.setProcessEnvironment(environment);
    }
    process.start(QStringLiteral(QUILLMARK_BIN_DIR "/quillmark_capture"), arguments);
    ProbeRun run;
    // Allows 5 s to start and 60 s to finish; on either timeout the process is killed and reaped
    // so no capture outlives the test, and the run keeps exit code -1.
    if (!process.waitForStarted(5000) || !process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished(5000);
        run.err = QStringLiteral("the probe did not finish");
        return run;
    }
    // A crash exit is mapped to -1 so that a leftover exit code is not mistaken for an answer.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    // Both streams are read only after the process has ended, so each holds everything it wrote.
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

QString noServer() {
    // A unix socket path in the temp directory, assumed not to exist, so the probe has no server
    // to connect to.
    return QStringLiteral("unix:") + QDir::temp().filePath(QStringLiteral("no-such-server"));
}

QString scratch(const char *name) {
    return soundServer().scratchPath(QString::fromUtf8(name));
}

// The "name<TAB>value" lines of a recording's report.
QString reported(const ProbeRun &run, const QString &name) {
    for (const QString &line : run.out.split(QLatin1Char('\n'))) {
        const QStringList parts = line.split(QLatin1Char('\t'));
        if (parts.size() == 2 && parts[0] == name) return parts[1];
    }
    return {};
}

} // namespace

TEST(CaptureProbe, RecordsTheMicrophoneForTheSecondsAskedFromItsFirstFrame) {
    const QString path = scratch("probe-microphone.m4a");
    const ProbeRun run = runProbe(
        {QStringLiteral("--record"), path, QStringLiteral("--seconds"), QStringLiteral("4")});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(reported(run, QStringLiteral("file")), path);

    const DecodedAudio audio = decodeAudioFile(path.toStdString());
    EXPECT_EQ(audio.codec, "aac");
    EXPECT_EQ(audio.profile, "LC");
    EXPECT_EQ(audio.sampleRate, 48000);
    EXPECT_EQ(audio.channels, 1) << "the microphone alone is recorded in mono";
    // Four seconds from when the capture ran, after the encoder's priming.
    EXPECT_NEAR(audio.seconds() - kPrimingSeconds, 4.0, 0.1);
    // The frame count over the 48 kHz rate gives seconds: 192000 frames would be 4.0 s.
    const double frames = reported(run, QStringLiteral("frames")).toDouble();
    EXPECT_NEAR(frames / 48000, audio.seconds() - kPrimingSeconds, 0.03)
        << "the report tells what the file holds";
    // The reported seconds must agree with the reported frames to within 1 ms.
    EXPECT_NEAR(reported(run, QStringLiteral("seconds")).toDouble(), frames / 48000, 0.001);

    // The microphone is there from the start and does not break off.
    EXPECT_GT(toneAmplitude(audio.between(0.03, 0.1), 48000, 440), kPresent);
    EXPECT_GT(toneAmplitude(audio.between(0.1, 1.0), 48000, 440), kPresent);
    // The last second, short of its final 0.1 s, shows that the microphone is still heard at the
    // end.
    EXPECT_GT(
        toneAmplitude(audio.between(audio.seconds() - 1.0, audio.seconds() - 0.1), 48000, 440),
        kPresent);
}

TEST(CaptureProbe, MixesTheChosenAppIntoTheMicrophone) {
    // The chosen app plays 1000 Hz and the other plays 2500 Hz, so each source can be measured on
    // its own frequency in the mix.
    TonePlayer app(soundServer(), 1000, 20, QStringLiteral("Probe app"));
    TonePlayer other(soundServer(), 2500, 20, QStringLiteral("Other app"));
    const QString path = scratch("probe-app.m4a");
    const ProbeRun run = runProbe({QStringLiteral("--record"), path, QStringLiteral("--seconds"),
                                   QStringLiteral("2.5"), QStringLiteral("--app"),
                                   QString::number(app.processId())});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();

    const DecodedAudio audio = decodeAudioFile(path.toStdString());
    // With an app mixed in, the recording is stereo, unlike the mono of the microphone alone.
    EXPECT_EQ(audio.channels, 2);
    EXPECT_NEAR(audio.seconds() - kPrimingSeconds, 2.5, 0.1);
    // Only the body is measured, leaving out the first 0.5 s and the last 0.2 s of the file.
    const auto body = audio.between(0.5, audio.seconds() - 0.2);
    EXPECT_GT(toneAmplitude(body, 48000, 440), kPresent) << "the microphone";
    EXPECT_GT(toneAmplitude(body, 48000, 1000), kPresent) << "the chosen app";
    // The unchosen app must stay below -60 dBFS, so any leak from other streams fails the test.
    EXPECT_LT(toneAmplitude(body, 48000, 2500), kAbsent) << "another app";
}

TEST(CaptureProbe, ListsAPlayingAppWithItsIdNameAndExecutable) {
    TonePlayer app(soundServer(), 1000, 20, QStringLiteral("Probe tone"));
    // The expected listing line is process id, stream name and executable, separated by tabs.
    const QString expected =
        QString::number(app.processId()) + QStringLiteral("\tProbe tone\tpacat");
    // The sound server shows no event for a new stream: ask until it is listed.
    QElapsedTimer clock;
    clock.start();
    ProbeRun run;
    // Each attempt runs a fresh probe, pausing 50 ms in between, for up to 10 s; every listing
    // must still exit 0.
    while (clock.elapsed() < 10000) {
        run = runProbe({QStringLiteral("--list-apps")});
        ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
        if (run.out.split(QLatin1Char('\n')).contains(expected)) break;
        spin(50);
    }
    // After a timeout, run holds the last listing, which is printed on failure.
    EXPECT_TRUE(run.out.split(QLatin1Char('\n')).contains(expected)) << run.out.toStdString();
}

TEST(CaptureProbe, PreflightAnswersAsTheRecorderChannelInItsOrder) {
    TonePlayer app(soundServer(), 1000, 20, QStringLiteral("Tone"));
    QProcess ended;
    // The pid of `true` after it has exited stands for a source whose process has ended.
    ended.start(QStringLiteral("true"));
    ASSERT_TRUE(ended.waitForStarted(5000));
    const QString endedId = QString::number(ended.processId());
    ASSERT_TRUE(ended.waitForFinished(5000));

    // Checked in order: a live app is ready, then an ended process, a malformed id, and finally a
    // missing server.
    ProbeRun run = runProbe({QStringLiteral("--preflight"), QString::number(app.processId())});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, QStringLiteral("ready\n"));

    run = runProbe({QStringLiteral("--preflight"), endedId});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, QString::fromUtf8(capture::kSourceGoneReason) + QLatin1Char('\n'));

    // "12x" is not a whole number, so it is answered as no source picked rather than as a source
    // that is gone.
    run = runProbe({QStringLiteral("--preflight"), QStringLiteral("12x")});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, QString::fromUtf8(capture::kPickSourceReason) + QLatin1Char('\n'));

    // The system comes first: without a sound server even a good source is not ready.
    run = runProbe({QStringLiteral("--preflight"), QString::number(app.processId())}, noServer());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, QStringLiteral("Mic + app audio capture on Linux requires a running "
                                      "PulseAudio or PipeWire sound server.\n"));
}

TEST(CaptureProbe, AFailedCaptureExitsWithOneAndSaysWhy) {
    const QString path = scratch("probe-no-server.m4a");
    const ProbeRun run = runProbe(
        {QStringLiteral("--record"), path, QStringLiteral("--seconds"), QStringLiteral("1")},
        noServer());
    EXPECT_EQ(run.exitCode, 1);
    // A failed capture writes no report lines to stdout; the reason goes to stderr only.
    EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
    EXPECT_TRUE(run.err.contains(QStringLiteral("the capture did not start: 0xA0020006")))
        << run.err.toStdString();
}

TEST(CaptureProbe, BadArgumentsExitWithTwoAndAMessage) {
    const QString path = scratch("probe-bad.m4a");
    const QString seconds = QStringLiteral("--seconds");
    const QString record = QStringLiteral("--record");
    // Each case pairs arguments with the start of the expected message; "--seconds needs" covers
    // both the zero and the "4s" cases.
    const std::vector<std::pair<QStringList, QString>> cases{
        {{}, QStringLiteral("nothing to do")},
        {{QStringLiteral("--bogus")}, QStringLiteral("unknown argument \"--bogus\"")},
        {{record, path}, QStringLiteral("--record needs --seconds")},
        {{record}, QStringLiteral("--record needs a value")},
        {{record, path, seconds, QStringLiteral("0")}, QStringLiteral("--seconds needs")},
        {{record, path, seconds, QStringLiteral("4s")}, QStringLiteral("--seconds needs")},
        {{record, path, seconds, QStringLiteral("1"), seconds, QStringLiteral("2")},
         QStringLiteral("--seconds is given twice")},
        {{QStringLiteral("--list-apps"), seconds, QStringLiteral("1")},
         QStringLiteral("--seconds, --app and --microphone go with --record")},
        {{QStringLiteral("--list-apps"), QStringLiteral("--preflight"), QStringLiteral("1")},
         QStringLiteral("--preflight cannot be combined")},
        {{record, path, seconds, QStringLiteral("1"), QStringLiteral("--app"),
          QStringLiteral("none")},
         QStringLiteral("--app needs a process id")},
    };
    for (const auto &[arguments, message] : cases) {
        // Labels any failure with the arguments of the case being run.
        SCOPED_TRACE(arguments.join(QLatin1Char(' ')).toStdString());
        const ProbeRun run = runProbe(arguments);
        EXPECT_EQ(run.exitCode, 2);
        // Every message must begin with the program name followed by the reason.
        EXPECT_TRUE(run.err.startsWith(QStringLiteral("quillmark_capture: ") + message))
            << run.err.toStdString();
        EXPECT_TRUE(run.out.isEmpty());
    }
    // Several cases name the same path, and none of them may leave a file behind.
    EXPECT_FALSE(QFile::exists(path)) << "nothing was recorded";

    // --help exits 0 and prints its usage to stdout, unlike argument errors, which exit 2 and
    // write to stderr.
    const ProbeRun help = runProbe({QStringLiteral("--help")});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.out.startsWith(QStringLiteral("Usage:")));
}
