// The capture engine on Linux against a private PulseAudio server (started once for this
// binary): app listing, preflight, and recordings decoded back and searched for their tones.
// The microphone plays 440 Hz; the "apps" are paplay processes playing other tones.

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include "audio_probe.h"
#include "engine/binary_messenger.h"
#include "engine/channel_errors.h"
#include "engine/method_channel.h"
#include "host/capture/linux/app_source_list.h"
#include "host/capture/linux/ffmpeg_aac_writer.h"
#include "host/capture/linux/linux_capture_platform.h"
#include "host/capture/linux/process_tree.h"
#include "host/capture/linux/track_aligner.h"
#include "host/capture/mic_app_recorder_channel.h"
#include "sound_server.h"
#include "support/test_support.h"

using namespace quillmark;
using namespace quillmark::capture;
using namespace quillmark::capture::linux_audio;
using namespace quillmark::test;

namespace {


struct Recorder {
    MessageBus bus;
    LinuxCapturePlatform platform;
    MicAppRecorderChannel host{bus.host(), platform};
    MethodChannel channel{kMicAppRecorderChannel, bus.app()};

    Value call(const std::string &method, Value arguments = {}) {
        return test::run(channel.invokeMethod(method, std::move(arguments)));
    }
    void start(std::uint32_t sourceId, const std::string &path) {
        call("startRecording",
             Value::map({{"sourceId", std::to_string(sourceId)}, {"outputPath", path}}));
    }
    // The sound server shows no event for a new stream, so ask until it is listed.
    void waitUntilListed(std::initializer_list<std::uint32_t> processIds) {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            const Value list = call("listAppAudioSources");
            std::size_t found = 0;
            for (const std::uint32_t id : processIds) {
                for (const Value &entry : list.asList())
                    found += entry.asMap().get("id") == Value(std::to_string(id));
            }
            if (found == processIds.size()) return;
            ASSERT_LT(clock.elapsed(), 10000) << "the players' streams never appeared";
            spin(20);
        }
    }
};

std::string scratch(const char *name) {
    return soundServer().scratchPath(QString::fromUtf8(name)).toStdString();
}

// A tone counts as present above -40 dBFS and absent below -60 dBFS.
constexpr double kPresent = 0.01;
constexpr double kAbsent = 0.001;

// ---------------------------------------------------------------------------------------------
// Listing and preflight

TEST(LinuxSources, OneEntryPerProcessNamedByTheStreamOrTheExecutable) {
    const auto exe = [](std::uint32_t pid) {
        return pid == 30 ? std::string() : "exe" + std::to_string(pid);
    };
    const std::vector<SinkInputInfo> inputs = {
        {1, 0, 10, "Music", "pacat"},            // named by its stream
        {2, 0, 10, "Music again", "pacat"},      // second stream of the same process
        {3, 0, std::nullopt, "Server-made", ""}, // no process
        {4, 0, 99, "Ourselves", "us"},           // this process
        {5, 0, 20, "", "bin20"},                 // no application name: the executable's name
        {6, 0, 30, "", "reported"},              // /proc unreadable: the name the stream reports
        {7, 0, 40, "", ""}, // nothing to show... but /proc knows the executable
    };
    const std::vector<AppSourceEntry> expected = {
        {10, "Music", "exe10"},
        {20, "exe20", "exe20"},
        {30, "reported", "reported"},
        {40, "exe40", "exe40"},
    };
    EXPECT_EQ(sourcesFromSinkInputs(inputs, 99, exe), expected);
    EXPECT_TRUE(sourcesFromSinkInputs({{8, 0, 30, "", ""}}, 99, exe).empty())
        << "no name at all: left out";
}

std::vector<std::int16_t> frames(std::size_t count, std::int16_t value) {
    return std::vector<std::int16_t>(count * 2, value);
}

TEST(TrackAligner, HandsOnTheMicrophoneInStepWithLateAppPackets) {
    TrackAligner aligner(2, 9600, true);
    const std::uint32_t app = aligner.addAppStream();
    SampleBuffer mic(2), appTrack(2);

    aligner.addMic(frames(480, 100));
    aligner.release(mic, appTrack, false);
    EXPECT_TRUE(mic.empty()) << "waits for the app packet that is a little late";
    aligner.addApp(app, frames(480, 7));
    aligner.release(mic, appTrack, false);
    EXPECT_EQ(mic.frames(), 480u);
    EXPECT_EQ(appTrack.frames(), 480u);
    EXPECT_EQ(appTrack.at(0), 7) << "no silence in front of it";

    // A second stream joins at the current position; the track is the clamped sum.
    const std::uint32_t second = aligner.addAppStream();
    aligner.addApp(app, frames(100, 30000));
    aligner.addApp(second, frames(100, 30000));
    aligner.addMic(frames(100, 0));
    aligner.release(mic, appTrack, false);
    ASSERT_EQ(appTrack.frames(), 580u);
    EXPECT_EQ(appTrack.at(std::size_t{2} * 480), 32767);

    // A stream that stops delivering (its app paused it) holds the microphone back by at most
    // the lag limit; past that its gap is silence.
    aligner.removeAppStream(second);
    aligner.addMic(frames(20000, 1));
    aligner.release(mic, appTrack, false);
    EXPECT_EQ(mic.frames(), 580u + 20000 - 9600);
    EXPECT_EQ(appTrack.frames(), mic.frames());

    // At stop everything goes.
    aligner.release(mic, appTrack, true);
    EXPECT_EQ(mic.frames(), 20580u);
    EXPECT_EQ(appTrack.frames(), 20580u);
}

TEST(TrackAligner, AppRunsAheadOfASilentMicrophoneWithinTheLagOnly) {
    TrackAligner aligner(2, 9600, true);
    const std::uint32_t app = aligner.addAppStream();
    SampleBuffer mic(2), appTrack(2);
    for (int i = 0; i < 100; ++i) {
        aligner.addApp(app, frames(4800, 5));
        aligner.release(mic, appTrack, false);
    }
    EXPECT_TRUE(mic.empty());
    EXPECT_EQ(appTrack.frames(), 480000u - 9600) << "handed on for the mixer to bound";

    TrackAligner micOnly(1, 9600, false);
    SampleBuffer mono(1), none(1);
    micOnly.addMic(std::vector<std::int16_t>(300, 1));
    micOnly.release(mono, none, false);
    EXPECT_EQ(mono.frames(), 300u);
    EXPECT_TRUE(none.empty());
}

TEST(LinuxProcesses, TreeFollowsChildrenThroughProc) {
    QProcess shell;
    shell.start(QStringLiteral("sh"),
                {QStringLiteral("-c"), QStringLiteral("sleep 30 & echo $!; wait")});
    ASSERT_TRUE(shell.waitForReadyRead(5000));
    const auto child = shell.readLine().trimmed().toUInt();
    const auto shellId = static_cast<std::uint32_t>(shell.processId());

    EXPECT_TRUE(ProcessTree(shellId).contains(child));
    EXPECT_TRUE(ProcessTree(shellId).contains(shellId));
    EXPECT_FALSE(ProcessTree(child).contains(shellId));
    EXPECT_FALSE(ProcessTree(shellId).contains(static_cast<std::uint32_t>(::getpid())));
    EXPECT_TRUE(processAlive(child));
    // Started directly, the process has run its executable once started (the shell's child
    // may not have yet).
    QProcess sleeper;
    sleeper.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    ASSERT_TRUE(sleeper.waitForStarted(5000));
    EXPECT_EQ(executableName(static_cast<std::uint32_t>(sleeper.processId())), "sleep");
    sleeper.kill();
    sleeper.waitForFinished(5000);

    ::kill(static_cast<pid_t>(child), SIGTERM);
    ASSERT_TRUE(shell.waitForFinished(5000));
    EXPECT_FALSE(processAlive(child)) << "reaped";
    EXPECT_FALSE(processAlive(shellId)) << "reaped";
}

TEST(LinuxCapture, ListsPlayingAppsSortedByName) {
    Recorder recorder;
    TonePlayer beta(soundServer(), 1000, 20, QStringLiteral("Beta tone"));
    TonePlayer alpha(soundServer(), 2500, 20, QStringLiteral("alpha tone"));
    recorder.waitUntilListed({beta.processId(), alpha.processId()});

    const Value list = recorder.call("listAppAudioSources");
    std::vector<std::string> names;
    for (const Value &entry : list.asList()) {
        const ValueMap &map = entry.asMap();
        names.push_back(map.get("displayName").asString());
        if (map.get("id") == Value(std::to_string(alpha.processId()))) {
            EXPECT_EQ(map.get("displayName"), Value("alpha tone"));
            EXPECT_EQ(map.get("subtitle"), Value("pacat")) << "paplay is pacat on disk";
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"alpha tone", "Beta tone"}));
}

TEST(LinuxCapture, PreflightChecksTheServerThenTheSourceThenTheEncoder) {
    Recorder recorder;
    TonePlayer app(soundServer(), 1000, 20, QStringLiteral("Tone"));
    QProcess ended;
    ended.start(QStringLiteral("true"));
    ASSERT_TRUE(ended.waitForStarted(5000));
    const auto endedId = static_cast<std::uint32_t>(ended.processId());
    ASSERT_TRUE(ended.waitForFinished(5000));

    const auto preflight = [&recorder](Value arguments) {
        return recorder.call("runPreflight", std::move(arguments));
    };
    EXPECT_EQ(preflight(Value::map({{"sourceId", std::to_string(app.processId())}})),
              Value::map({{"ready", true}}));
    EXPECT_EQ(
        preflight(Value::map({{"sourceId", std::to_string(endedId)}})),
        Value::map({{"ready", false},
                    {"reason", "The selected desktop app is no longer available to capture."}}));

    // Without a sound server the first check fails, whatever the source.
    const QByteArray address = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER",
            "unix:" + QDir::temp().filePath(QStringLiteral("no-such-server")).toUtf8());
    EXPECT_EQ(
        preflight(Value()),
        Value::map({{"ready", false},
                    {"reason",
                     "Mic + app audio capture on Linux requires a running PulseAudio or PipeWire "
                     "sound server."}}));
    EXPECT_EQ(recorder.call("listAppAudioSources"), Value(Value::List{}));
    try {
        recorder.start(app.processId(), scratch("no-server.m4a"));
        ADD_FAILURE() << "started without a sound server";
    } catch (const PlatformException &e) {
        EXPECT_EQ(e.code(), "start_failed");
        EXPECT_EQ(e.details(), Value("0xA0020006")) << "connection refused";
    }
    qputenv("PULSE_SERVER", address);
}

// ---------------------------------------------------------------------------------------------
// Recordings

TEST(LinuxCapture, RecordsTheMicrophoneWithTheChosenAppAndItsChildrenOnly) {
    Recorder recorder;
    TonePlayer chosen(soundServer(), 1000, 20, QStringLiteral("Chosen"), /*asChildOfShell=*/true);
    TonePlayer other(soundServer(), 2500, 20, QStringLiteral("Other"));
    recorder.waitUntilListed({chosen.playerProcessId(), other.playerProcessId()});

    const std::string path = scratch("mic-and-app.m4a");
    // The shell is picked; the audio comes from its child.
    recorder.start(chosen.processId(), path);
    QElapsedTimer clock;
    clock.start();
    spin(3000);
    EXPECT_GT(recorder.call("getLevel").asDouble(), 0.1);
    recorder.call("stopRecording");
    const double recorded = static_cast<double>(clock.elapsed()) / 1000.0;

    const DecodedAudio audio = decodeAudioFile(path);
    EXPECT_EQ(audio.codec, "aac");
    EXPECT_EQ(audio.profile, "LC");
    EXPECT_EQ(audio.sampleRate, 48000);
    EXPECT_EQ(audio.channels, 2);
    EXPECT_NEAR(audio.seconds(), recorded, 0.3);
    const auto body = audio.between(0.3, audio.seconds() - 0.3);
    // Both at full level (the players' -6 and -12 dBFS) and unbroken: a gap anywhere would
    // shift the phase of what follows and lower these sums.
    EXPECT_NEAR(toneAmplitude(body, 48000, 440), 0.5, 0.03) << "the microphone";
    EXPECT_NEAR(toneAmplitude(body, 48000, 1000), 0.25, 0.02) << "the chosen app";
    EXPECT_LT(toneAmplitude(body, 48000, 2500), kAbsent) << "another app";
}

TEST(LinuxCapture, AddsStreamsTheAppOpensDuringTheRecording) {
    Recorder recorder;
    // Nothing plays yet; a child of the chosen process starts playing a moment later.
    TonePlayer app(soundServer(), 1000, 20, QStringLiteral("Later"), /*asChildOfShell=*/true,
                   /*delaySeconds=*/1.0);
    const std::string path = scratch("later.m4a");
    recorder.start(app.processId(), path);
    spin(2500);
    recorder.call("stopRecording");

    const DecodedAudio audio = decodeAudioFile(path);
    EXPECT_LT(toneAmplitude(audio.between(0.1, 0.6), 48000, 1000), kAbsent) << "before it played";
    EXPECT_GT(
        toneAmplitude(audio.between(audio.seconds() - 0.9, audio.seconds() - 0.2), 48000, 1000),
        kPresent);
    EXPECT_GT(toneAmplitude(audio.between(0.1, audio.seconds() - 0.2), 48000, 440), kPresent);
}

TEST(LinuxCapture, PausedTimeIsLeftOutOfTheFile) {
    Recorder recorder;
    TonePlayer app(soundServer(), 1000, 20, QStringLiteral("Tone"));
    recorder.waitUntilListed({app.processId()});

    const std::string path = scratch("paused.m4a");
    recorder.start(app.processId(), path);
    QElapsedTimer clock;
    clock.start();
    spin(1000);
    recorder.call("pauseRecording");
    QElapsedTimer paused;
    paused.start();
    EXPECT_EQ(recorder.call("getLevel"), Value(0.0));
    spin(1000);
    recorder.call("resumeRecording");
    const double pausedFor = static_cast<double>(paused.elapsed()) / 1000.0;
    spin(1000);
    recorder.call("stopRecording");
    const double recorded = static_cast<double>(clock.elapsed()) / 1000.0 - pausedFor;

    const DecodedAudio audio = decodeAudioFile(path);
    EXPECT_NEAR(audio.seconds(), recorded, 0.3);
    // Before the pause and after it; the cut joins the tones at another phase.
    EXPECT_GT(toneAmplitude(audio.between(0.2, 0.8), 48000, 1000), kPresent);
    EXPECT_GT(
        toneAmplitude(audio.between(audio.seconds() - 0.8, audio.seconds() - 0.2), 48000, 1000),
        kPresent);
}

TEST(LinuxCapture, GoesOnWithTheMicrophoneAfterTheAppExits) {
    Recorder recorder;
    TonePlayer app(soundServer(), 1000, 1.2, QStringLiteral("Short tone"));
    recorder.waitUntilListed({app.processId()});

    const std::string path = scratch("app-exits.m4a");
    recorder.start(app.processId(), path);
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(app.waitForEnd(5000));
    spin(1500);
    recorder.call("stopRecording");
    const double recorded = static_cast<double>(clock.elapsed()) / 1000.0;

    const DecodedAudio audio = decodeAudioFile(path);
    EXPECT_NEAR(audio.seconds(), recorded, 0.3);
    const auto withApp = audio.between(0.2, 0.8);
    const auto afterApp = audio.between(audio.seconds() - 1.0, audio.seconds() - 0.1);
    EXPECT_GT(toneAmplitude(withApp, 48000, 1000), kPresent);
    EXPECT_LT(toneAmplitude(afterApp, 48000, 1000), kAbsent) << "the app is gone";
    EXPECT_GT(toneAmplitude(afterApp, 48000, 440), kPresent) << "the microphone goes on";
}

TEST(LinuxCapture, KilledRecorderLeavesAFilePlayableUpToTheLastSecond) {
    TonePlayer app(soundServer(), 1000, 20, QStringLiteral("Tone"));
    const std::string path = scratch("killed.m4a");
    QProcess child;
    child.start(QStringLiteral(QUILLMARK_BIN_DIR "/capture_record_child"),
                {QString::number(app.processId()), QString::fromStdString(path)});
    ASSERT_TRUE(child.waitForReadyRead(15000)) << "the recorder did not start";
    ASSERT_EQ(child.readLine().trimmed(), "recording");
    QElapsedTimer clock;
    clock.start();
    spin(3000);
    ::kill(static_cast<pid_t>(child.processId()), SIGKILL);
    const double killedAt = static_cast<double>(clock.elapsed()) / 1000.0;
    ASSERT_TRUE(child.waitForFinished(5000));

    const DecodedAudio audio = decodeAudioFile(path);
    EXPECT_EQ(audio.codec, "aac");
    EXPECT_GT(audio.seconds(), killedAt - 1.25) << "at most about a second is lost";
    EXPECT_LT(audio.seconds(), killedAt + 0.3);
    EXPECT_GT(toneAmplitude(audio.between(0.3, audio.seconds()), 48000, 440), kPresent);
}

TEST(FfmpegAacWriter, TreatsThePathAsALocalFileOnly) {
    QTemporaryDir dir;
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    // FFmpeg would read these as a pipe to descriptor 1 and a network address.
    for (const char *name : {"pipe:1.m4a", "tcp:localhost:9.m4a"}) {
        FfmpegAacWriter writer;
        ASSERT_EQ(writer.open(name, kMicAppEncoding), kOk) << name;
        const std::vector<std::int16_t> silence(std::size_t{4800} * 2, 0);
        ASSERT_EQ(writer.writeChunk(silence, 4800, chunkTime(0, 4800, 48000)), kOk);
        writer.finalise();
        EXPECT_TRUE(QFileInfo(dir.filePath(QString::fromUtf8(name))).size() > 0) << name;
    }
    FfmpegAacWriter unknown;
    EXPECT_EQ(unknown.open("recording.unknown-container", kMicAppEncoding), 0xA0030002u)
        << "no muxer for it";
    QDir::setCurrent(previous);
}

} // namespace
