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

#include <chrono>
#include <cmath>
#include <optional>
#include <span>
#include <unistd.h>

#include "audio_probe.h"
#include "engine/binary_messenger.h"
#include "engine/channel_errors.h"
#include "engine/method_channel.h"
#include "host/capture/linux/app_source_list.h"
#include "host/capture/linux/ffmpeg_aac_writer.h"
#include "host/capture/linux/linux_capture_platform.h"
#include "host/capture/linux/process_tree.h"
#include "host/capture/mic_app_capture_session.h"
#include "host/capture/mic_app_recorder_channel.h"
#include "host/capture/microphone_level_check.h"
#include "host/capture/track_aligner.h"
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
    void start(std::uint32_t sourceId, const std::string &path, const std::string &microphone = {}) {
        ValueMap arguments{{"sourceId", std::to_string(sourceId)}, {"outputPath", path}};
        if (!microphone.empty()) arguments.set("microphone", microphone);
        call("startRecording", Value(std::move(arguments)));
        // The app's backend ends the level check once the take runs.
        check.reset();
    }
    // As the dashboard has it when Record is pressed after a while in mic + app mode: the
    // microphone's level check runs and flows, and so does the channel's watch on the apps it
    // listed (on a server at its default latency a new stream's first audio comes up to 2 s
    // late otherwise).
    void dashboardWaits(std::initializer_list<std::uint32_t> processIds, const std::string &microphone = {}) {
        check = std::make_unique<MicrophoneLevelCheck>(platform.createStreamSource(), microphone);
        check->start();
        waitUntilListed(processIds);
        QElapsedTimer clock;
        clock.start();
        while (!(check->flowing() && host.appsWatched())) {
            ASSERT_LT(clock.elapsed(), 10000) << "the microphone or the apps never flowed";
            spin(20);
        }
    }
    std::unique_ptr<MicrophoneLevelCheck> check;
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

    // An app plays when one of its streams on the default output (sink 0 here) is not paused.
    const std::vector<SinkInputInfo> streams = {
        {1, 1, 10, "Elsewhere", "a"},
        {2, 0, 20, "Paused", "b", std::nullopt, /*corked=*/true},
        {3, 0, 30, "Playing", "c"},
        {4, 1, 30, "Playing elsewhere too", "c"},
    };
    std::vector<bool> playing;
    for (const AppSourceEntry &entry : sourcesFromSinkInputs(streams, 99, exe, 0u))
        playing.push_back(entry.playing);
    EXPECT_EQ(playing, (std::vector<bool>{false, false, true}));
}

// Drives a TrackAligner with 10 ms packets on a simulated clock (48 kHz stereo). Every app
// packet carries a code of its own time as its sample value, so where it lands shows its offset.
struct AlignerSim {
    TrackAligner aligner{2, 48000, true};
    SampleBuffer mic{2}, app{2};

    static std::int64_t us(double ms) { return static_cast<std::int64_t>(ms * 1000); }
    // Packets heard from `fromMs` on; the stream's timing says `timingErrorMs` more than that
    // (as a new stream's does at first), their arrival tells the truth.
    void micPackets(double fromMs, double toMs, std::int16_t value = 1, double timingErrorMs = 0) {
        for (double t = fromMs; t < toMs; t += 10)
            aligner.addMic(std::vector<std::int16_t>(960, value), us(t + timingErrorMs), us(t));
    }
    void appPackets(std::uint32_t id, double fromMs, double toMs) {
        for (double t = fromMs; t < toMs; t += 10)
            aligner.addApp(id, std::vector<std::int16_t>(960, code(t)), us(t), us(t));
    }
    static std::int16_t code(double ms) { return static_cast<std::int16_t>(1000 + ms / 10); }
    void release(double nowMs, bool last = false) { aligner.release(mic, app, last, us(nowMs)); }
    // The time (ms into the file) where the app packet heard at `heardMs` was placed.
    double placedAt(double heardMs) const {
        for (std::size_t i = 0; i < app.samples(); i += 2) {
            if (app.at(i) == code(heardMs)) return static_cast<double>(i / 2) / 48.0;
        }
        return -1;
    }
};

TEST(TrackAligner, PlacesAppStreamsByTheirTime) {
    struct Case {
        const char *what;
        double joinsMs;   // the app's first packet is heard then
        double arrivesMs; // ... and each packet reaches us this much later
    };
    for (const Case &c : {Case{"joins 500 ms in", 500, 0}, Case{"joins at once", 0, 0},
                          Case{"packets 60 ms late", 300, 60}}) {
        SCOPED_TRACE(c.what);
        AlignerSim sim;
        sim.aligner.reset(0);
        const std::uint32_t stream = sim.aligner.addAppStream();
        for (double now = 0; now < 2000; now += 10) {
            sim.micPackets(now, now + 10);
            const double heard = now - c.arrivesMs;
            if (heard >= c.joinsMs) sim.appPackets(stream, heard, heard + 10);
            sim.release(now + 10);
        }
        sim.release(2000, true);
        EXPECT_EQ(sim.mic.frames(), 96000u) << "the microphone paces the file";
        EXPECT_EQ(sim.app.frames(), sim.mic.frames()) << "no app-only tail";
        for (const double heard : {c.joinsMs, c.joinsMs + 500, 1500.0})
            EXPECT_NEAR(sim.placedAt(heard), heard, 0.05) << "heard at " << heard;
    }
}

TEST(TrackAligner, StalledStreamResumesWhereItsTimeSays) {
    // The app delivers nothing for 800 ms (stalled), then goes on in real time: after its
    // timing has settled, and while it still settles.
    const double settleMs = static_cast<double>(TrackAligner::Tuning{}.settleUs) / 1000;
    for (const double stallMs : {settleMs + 300, 600.0}) {
        SCOPED_TRACE(stallMs);
        AlignerSim sim;
        sim.aligner.reset(0);
        const std::uint32_t stream = sim.aligner.addAppStream();
        const double resumeMs = stallMs + 800;
        for (double now = 0; now < 4500; now += 10) {
            sim.micPackets(now, now + 10);
            if (now < stallMs || now >= resumeMs) sim.appPackets(stream, now, now + 10);
            sim.release(now + 10);
            if (stallMs > settleMs && now == stallMs + 500) {
                EXPECT_GE(sim.mic.frames(), static_cast<std::size_t>(48 * (now - 200)))
                    << "the microphone waits for a settled stream no longer than the lag limit";
            }
        }
        sim.release(4500, true);
        EXPECT_NEAR(sim.placedAt(stallMs - 10), stallMs - 10, 0.05);
        EXPECT_NEAR(sim.placedAt(resumeMs), resumeMs, 0.05) << "after the stall, in step again";
        EXPECT_NEAR(sim.placedAt(4400), 4400, 0.05);
        EXPECT_EQ(sim.app.at(static_cast<std::size_t>(2 * 48 * (stallMs + 400))), 0)
            << "the stall is silence";
    }
}

TEST(TrackAligner, MicrophoneKeepsTimeAndPausesAreCutByTime) {
    AlignerSim sim;
    // Audio heard before the start does not count.
    sim.aligner.reset(AlignerSim::us(100));
    sim.micPackets(0, 100, 7);
    sim.release(100);
    EXPECT_FALSE(sim.aligner.micHeard());
    sim.micPackets(100, 1000);
    // The microphone stalls for 3 s, then delivers again: the time it missed is silence.
    sim.micPackets(4000, 4500);
    sim.release(4500);
    EXPECT_NEAR(static_cast<double>(sim.mic.frames()) / 48, 4400, 1);
    EXPECT_EQ(sim.mic.at(std::size_t{2} * 48 * 1200), 0);
    EXPECT_EQ(sim.mic.at(std::size_t{2} * 48 * 3950), 1);

    // Paused from 4800 to 5300 ms; the pause and resume are told late, as a capture loop does.
    sim.micPackets(4500, 4900);
    sim.aligner.pause(AlignerSim::us(4800));
    sim.micPackets(4900, 5400);
    sim.aligner.resume(AlignerSim::us(5300));
    sim.micPackets(5400, 6000);
    sim.release(6000, true);
    EXPECT_NEAR(static_cast<double>(sim.mic.frames()) / 48, 5900 - 500, 1);

    // A small jump in its timing (the server lowered its latency) loses nothing and adds
    // nothing: the audio itself is contiguous.
    AlignerSim jump;
    jump.aligner.reset(0);
    jump.micPackets(0, 1000);
    jump.micPackets(1100, 2000);
    jump.release(2000);
    EXPECT_NEAR(static_cast<double>(jump.mic.frames()) / 48, 1900, 1);

    // A microphone that delivers nothing at all: the time goes on in silence, to the stop.
    AlignerSim silent;
    silent.aligner.reset(0);
    silent.release(2000);
    silent.release(3000, true);
    EXPECT_NEAR(static_cast<double>(silent.mic.frames()) / 48, 3000, 1);
}

TEST(TrackAligner, MicrophoneOnlyHandsOnWhatItHas) {
    TrackAligner micOnly(1, 48000, false);
    micOnly.reset(0);
    SampleBuffer mono(1), none(1);
    micOnly.addMic(std::vector<std::int16_t>(300, 1), 0, 0);
    micOnly.release(mono, none, false, 6250);
    EXPECT_EQ(mono.frames(), 300u);
    EXPECT_TRUE(none.empty());
}

// The take counts from its start: the microphone's first audio lands where it was heard,
// whenever it comes and whatever its first timing says, and what came before it is silence.
TEST(TrackAligner, TheMicrophonesFirstAudioLandsWhereItWasHeard) {
    for (const double firstMs : {0.0, 700.0, 1800.0}) {
        SCOPED_TRACE(firstMs);
        AlignerSim sim;
        sim.aligner.reset(0);
        for (double now = 0; now < 3000; now += 10) {
            // Its timing first says 400 ms earlier than the truth, then settles.
            if (now >= firstMs) sim.micPackets(now, now + 10, static_cast<std::int16_t>(now / 10 + 1),
                                               now < firstMs + 700 ? -400 : 0);
            sim.release(now + 10);
        }
        sim.release(3000, true);
        EXPECT_NEAR(static_cast<double>(sim.mic.frames()) / 48, 3000, 1);
        const auto heardAt = [&sim](double ms) { return sim.mic.at(static_cast<std::size_t>(2 * 48 * ms)); };
        EXPECT_EQ(heardAt(firstMs + 5), static_cast<std::int16_t>(firstMs / 10 + 1));
        EXPECT_EQ(heardAt(2505), 251) << "and so on, frame by frame";
        if (firstMs > 0) EXPECT_EQ(heardAt(firstMs - 5), 0) << "nothing was delivered then";
    }
}

// Nothing is held without bound: app audio is handed on by its time whatever the microphone
// does, and a short app sound lands where it was heard.
TEST(TrackAligner, NothingWaitsWithoutBound) {
    constexpr double kEndMs = 10000;
    struct Case {
        const char *what;
        double micUntilMs; // the microphone delivers until then
        double appFromMs, appUntilMs;
    };
    for (const Case &c : {Case{"a microphone that never delivers", 0, 0, kEndMs},
                          Case{"a microphone that dies early", 1000, 0, kEndMs},
                          Case{"a short app sound, then a quiet stream", kEndMs, 3000, 4500}}) {
        SCOPED_TRACE(c.what);
        AlignerSim sim;
        sim.aligner.reset(0);
        const std::uint32_t stream = sim.aligner.addAppStream();
        // Paused for a moment early on, before any timing could settle.
        for (double now = 0; now < kEndMs; now += 10) {
            if (now < c.micUntilMs) sim.micPackets(now, now + 10);
            if (now >= c.appFromMs && now < c.appUntilMs) sim.appPackets(stream, now, now + 10);
            if (now == 500) sim.aligner.pause(AlignerSim::us(500));
            if (now == 700) sim.aligner.resume(AlignerSim::us(700));
            sim.release(now + 10);
        }
        // Behind by no more than a microphone's stall allowance and an app's settling.
        EXPECT_GE(static_cast<double>(sim.app.frames()) / 48, kEndMs - 200 - 5500);
        sim.release(kEndMs, true);
        EXPECT_NEAR(static_cast<double>(sim.app.frames()) / 48, kEndMs - 200, 1);
        // (The pause took out 200 ms.)
        for (const double heard : {c.appFromMs + 100, c.appUntilMs - 100})
            EXPECT_NEAR(sim.placedAt(heard), heard < 500 ? heard : heard - 200, 0.05) << "heard at " << heard;
    }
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

// The apps that play to the default output come first (the picker's first one is what the app
// chooses when it remembers none), by name; one that plays elsewhere (a feed into another
// output) after them.
TEST(LinuxCapture, ListsPlayingAppsSortedByName) {
    Recorder recorder;
    TonePlayer beta(soundServer(), 1000, 20, QStringLiteral("Beta tone"));
    TonePlayer alpha(soundServer(), 2500, 20, QStringLiteral("alpha tone"));
    QProcess feed;
    feed.start(QStringLiteral("paplay"), {QStringLiteral("--device=micfeed"), QStringLiteral("--client-name=A feed"),
                                          soundServer().scratchPath(QStringLiteral("tone-1000-20.wav"))});
    ASSERT_TRUE(feed.waitForStarted(5000));
    struct Stop {
        QProcess &process;
        ~Stop() {
            process.kill();
            process.waitForFinished(5000);
        }
    } stop{feed};
    recorder.waitUntilListed({beta.processId(), alpha.processId(), static_cast<std::uint32_t>(feed.processId())});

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
    EXPECT_EQ(names, (std::vector<std::string>{"alpha tone", "Beta tone", "A feed"}));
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

// The file holds the take's time: from its start to the stop request, and at most up to the
// moment the stop was done (its last pass also writes what arrived meanwhile, which on a busy
// machine can be a while). Times count from just before the start was asked for; the caller
// takes the start call's own time off `asked`, since the take may count from its end.
void expectRecordedTime(double fileSeconds, double asked, double done, double tolerance) {
    EXPECT_GE(fileSeconds, asked - tolerance) << "the file holds the time up to the stop request";
    EXPECT_LE(fileSeconds, done + tolerance) << "the file ends when the stop is done";
}

// The tone at `level` in each tenth of a second, but for the few one or two skipped server cycles
// touch, and those the audio the server lost (`lostSeconds`, one 1024-frame cycle at a time)
// may touch.
void expectSteadyTone(std::span<const float> samples, double hz, double level, const char *what,
                      double lostSeconds) {
    const SteadyTenths tenths = tenthsAtLevel(samples, 48000, hz, level);
    const auto lostCycles = static_cast<std::size_t>(std::ceil(lostSeconds * 48000 / 1024));
    EXPECT_GE(tenths.all, 20u) << what;
    EXPECT_GE(tenths.atLevel + lostCycles, tenths.all - tenths.all / 6)
        << what << ": " << tenths.all - tenths.atLevel << " of " << tenths.all
        << " tenths of a second not at full level (the server lost " << lostSeconds << " s)";
}

TEST(LinuxCapture, RecordsTheMicrophoneWithTheChosenAppAndItsChildrenOnly) {
    Recorder recorder;
    TonePlayer chosen(soundServer(), 1000, 20, QStringLiteral("Chosen"), /*asChildOfShell=*/true);
    TonePlayer other(soundServer(), 2500, 20, QStringLiteral("Other"));
    recorder.dashboardWaits({chosen.playerProcessId(), other.playerProcessId()});

    const std::string path = scratch("mic-and-app.m4a");
    // The shell is picked; the audio comes from its child.
    DeliveryWatch delivered(soundServer(), "mic");
    // The take counts from the moment its start was asked for, so the clock starts before.
    QElapsedTimer clock;
    clock.start();
    recorder.start(chosen.processId(), path);
    const double startTook = static_cast<double>(clock.elapsed()) / 1000.0;
    delivered.mark();
    spin(300);
    EXPECT_GT(recorder.call("getLevel").asDouble(), 0.1)
        << "the meter follows what is heard at once, while the app's timing settles";
    spin(2700);
    EXPECT_GT(recorder.call("getLevel").asDouble(), 0.1);
    const double asked = static_cast<double>(clock.elapsed()) / 1000.0;
    const double lost = delivered.lostSeconds();
    recorder.call("stopRecording");
    const double done = static_cast<double>(clock.elapsed()) / 1000.0;

    const DecodedAudio audio = decodeAudioFile(path);
    EXPECT_EQ(audio.codec, "aac");
    EXPECT_EQ(audio.profile, "LC");
    EXPECT_EQ(audio.sampleRate, 48000);
    EXPECT_EQ(audio.channels, 2);
    // The file holds the recorded time from its start: the microphone from the first frame
    // after the encoder's 1024 frames of priming.
    SCOPED_TRACE(testing::Message() << "the server lost " << lost << " s");
    expectRecordedTime(audio.seconds() - 1024.0 / 48000, asked - startTook - lost, done, 0.1);
    EXPECT_GT(toneAmplitude(audio.between(0.03, 0.1), 48000, 440), kPresent);
    const auto body = audio.between(0.3, audio.seconds() - 0.3);
    if (soundServer().isPipeWire()) {
        // PipeWire's headless graph skips a whole cycle now and then when this machine is busy
        // (the audio is gone before it reaches any reader), which breaks the phase of the rest of
        // the take; the unbroken take is checked on PulseAudio below. Here every tenth of a second
        // must hold the tone at full level, but for the few a skipped cycle touches.
        expectSteadyTone(body, 440, 0.5, "the microphone", lost);
        expectSteadyTone(body, 1000, 0.25, "the chosen app", lost);
    } else {
        // Both at full level (the players' -6 and -12 dBFS) and unbroken: a gap anywhere would
        // shift the phase of what follows and lower these sums.
        EXPECT_NEAR(toneAmplitude(body, 48000, 440), 0.5, 0.03) << "the microphone";
        // Without low-latency readers the server's timing of the app's new stream moves for its
        // first seconds; one correction of its place (a few ms cut or added) lowers this sum a
        // little.
        EXPECT_NEAR(toneAmplitude(body, 48000, 1000), 0.25,
                    soundServer().hasKeepers() ? 0.02 : 0.05)
            << "the chosen app";
    }
    EXPECT_LT(toneAmplitude(body, 48000, 2500), kAbsent) << "another app";
}

TEST(LinuxCapture, MicrophoneAndAppStayInTimeAcrossAPause) {
    ClickPlayer clicks(soundServer());
    Recorder lister;
    lister.dashboardWaits({clicks.processId()}, kRoomMicrophone);

    LinuxCapturePlatform platform;
    MicAppCaptureSession::Settings settings;
    settings.microphone = kRoomMicrophone;
    MicAppCaptureSession session(platform.createStreamSource(), platform.createFileWriter(),
                                 settings);
    const std::string path = scratch("clicks.m4a");
    DeliveryWatch delivered(soundServer(), kRoomMicrophone);
    QElapsedTimer clock;
    clock.start();
    ASSERT_EQ(session.start(clicks.processId(), path), kOk);
    const double startTook = static_cast<double>(clock.elapsed()) / 1000.0;
    lister.check.reset();
    delivered.mark();
    spin(2600);
    session.setPaused(true);
    double lost = delivered.lostSeconds();
    QElapsedTimer paused;
    paused.start();
    spin(1000);
    session.setPaused(false);
    delivered.mark();
    const double pausedFor = static_cast<double>(paused.elapsed()) / 1000;
    spin(2600);
    const double asked = static_cast<double>(clock.elapsed()) / 1000 - pausedFor;
    lost += delivered.lostSeconds();
    session.stop();
    const double done = static_cast<double>(clock.elapsed()) / 1000 - pausedFor;

    const DecodedAudio audio = decodeAudioFile(path);
    // The encoder's 1024 frames of priming come first.
    {
        SCOPED_TRACE(testing::Message() << "the server lost " << lost << " s");
        expectRecordedTime(audio.seconds() - 1024.0 / 48000, asked - startTook - lost, done, 0.1);
    }
    const std::vector<double> heard = clickOnsets(audio.left);
    const std::vector<double> played = clickOnsets(audio.right);
    // (A click may fall into audio the server lost.)
    ASSERT_GE(played.size() + (lost > 0 ? 1 : 0), 6u)
        << "the app's clicks are in the file (the server lost " << lost << " s)";
    EXPECT_LE(std::abs(static_cast<int>(heard.size()) - static_cast<int>(played.size())), 1);
    // PipeWire's headless graph, when this machine is busy, now and then skips one of its
    // 1024-frame cycles on the way from the player to a monitor, shifting that copy by 21 ms
    // (the other copy may skip a cycle elsewhere), so 30 ms more is allowed there.
    // Audio the server lost (see DeliveryWatch) moves what follows it on each copy by as much.
    const double slack = (soundServer().isPipeWire() ? 0.06 : 0.03) + lost;
    // A click that falls on the pause's cut may survive on one channel only.
    int unmatched = 0;
    for (const double at : played) {
        double nearest = 1e9;
        for (const double other : heard)
            nearest = std::min(nearest, std::abs(other - at));
        if (nearest > 0.3) {
            ++unmatched;
            continue;
        }
        EXPECT_LT(nearest, slack) << "the app's click at " << at << " s";
    }
    EXPECT_LE(unmatched, 1);
    // Clicks follow each other every 700 ms, except across the pause, which takes out the
    // paused time: the gap there plus the pause is a whole number of periods. (Measured on the
    // microphone's copy; the app's is held to it above.)
    int jumps = 0;
    for (std::size_t i = 1; i < heard.size(); ++i) {
        const double gap = heard[i] - heard[i - 1];
        if (std::abs(gap - ClickPlayer::kPeriod) < slack) continue;
        ++jumps;
        const double periods = (gap + pausedFor) / ClickPlayer::kPeriod;
        EXPECT_LT(std::abs(periods - std::round(periods)) * ClickPlayer::kPeriod, slack)
            << "gap " << gap << " s across a pause of " << pausedFor << " s";
    }
    EXPECT_LE(jumps, 1) << "the only jump is the pause";
}

// An app that is already playing when Record is pressed (the dashboard waited in mic + app
// mode, its watch on the app flowing) is in the take from its first moment: every click it
// played from 150 ms after the start is in the file where it was heard. With the room
// microphone the microphone's copy of each click lies beside it; with the default one nothing
// but the channel's watch reads the output before the take.
TEST(LinuxCapture, AnAppAlreadyPlayingIsInTheTakeFromItsFirstMoment) {
    ClickPlayer clicks(soundServer(), 0.15);
    for (const char *microphone : {"", kRoomMicrophone}) {
        SCOPED_TRACE(*microphone != '\0' ? microphone : "the default microphone");
        const bool hearsTheApp = *microphone != '\0';
        Recorder recorder;
        recorder.dashboardWaits({clicks.processId()}, microphone);
        const std::string path = scratch(hearsTheApp ? "already-playing-room.m4a" : "already-playing.m4a");
        // A reader of the output made at the press hears what any new reader could.
        SourceTap tap("speakers.monitor", 2);
        const auto asked = std::chrono::steady_clock::now();
        recorder.start(clicks.processId(), path, microphone);
        ASSERT_TRUE(tap.waitFor(2.0, 10000));
        const auto secondsSince = [asked](std::chrono::steady_clock::time_point at) {
            return std::chrono::duration<double>(at - asked).count();
        };
        const double stopAsked = secondsSince(std::chrono::steady_clock::now());
        recorder.call("stopRecording");

        const DecodedAudio audio = decodeAudioFile(path);
        const double delivered = secondsSince(*tap.firstHeard());
        SCOPED_TRACE(testing::Message() << "the output's first audio came " << delivered << " s after the start");
        EXPECT_GE(audio.seconds(), stopAsked - 0.02) << "the file holds the take from its start";
        // The app's clicks are on the right; the room microphone's copies on the left. The
        // default microphone's 440 Hz tone is on both: a first difference keeps the 3 kHz
        // clicks well above it.
        const auto differenced = [](std::span<const float> samples) {
            std::vector<float> out(samples.size(), 0.0f);
            for (std::size_t i = 1; i < samples.size(); ++i)
                out[i] = samples[i] - samples[i - 1];
            return out;
        };
        const std::vector<double> app = clickOnsets(differenced(audio.right));
        const std::vector<double> copies = clickOnsets(differenced(audio.left));
        const auto nearest = [](const std::vector<double> &onsets, double at) {
            double best = 1e9;
            for (const double onset : onsets)
                best = std::min(best, std::abs(onset - at));
            return best;
        };
        // PipeWire's headless graph may skip a 21 ms cycle on one path.
        const double slack = soundServer().isPipeWire() ? 0.05 : 0.03;
        std::size_t checked = 0;
        for (const double at : clickOnsets(differenced(tap.channel(1)))) {
            const double heard = delivered + at;
            if (heard < 0.15 || heard > stopAsked - 0.1) continue;
            ++checked;
            EXPECT_LT(nearest(app, heard), slack) << "the app's click heard " << heard << " s after the start";
            if (hearsTheApp)
                EXPECT_LT(nearest(copies, heard), slack) << "the microphone's copy of the click heard " << heard;
        }
        EXPECT_GE(checked, 8u) << "clicks to compare";
    }
}

TEST(LinuxCapture, AddsStreamsTheAppOpensDuringTheRecording) {
    Recorder recorder;
    // Nothing plays yet; a child of the chosen process starts playing 3.5 s later. Where that
    // falls in the file depends on how long the start took, so it is measured.
    QElapsedTimer sinceLaunch;
    sinceLaunch.start();
    TonePlayer app(soundServer(), 1000, 20, QStringLiteral("Later"), /*asChildOfShell=*/true,
                   /*delaySeconds=*/3.5);
    const std::string path = scratch("later.m4a");
    recorder.start(app.processId(), path);
    const double playsAt = 3.5 - static_cast<double>(sinceLaunch.elapsed()) / 1000; // in the file
    ASSERT_GT(playsAt, 0.6) << "the start took too long for this case";
    // A server without low-latency readers hands the app's new stream its first audio up to
    // 2 s late (what it rendered before is never delivered), so the app is looked for after that.
    spin(static_cast<int>((playsAt + 3.5) * 1000));
    recorder.call("stopRecording");

    const DecodedAudio audio = decodeAudioFile(path);
    EXPECT_LT(toneAmplitude(audio.between(0.1, playsAt - 0.3), 48000, 1000), kAbsent)
        << "before it played";
    EXPECT_GT(toneAmplitude(audio.between(playsAt + 2.5, audio.seconds() - 0.2), 48000, 1000),
              kPresent);
    EXPECT_GT(toneAmplitude(audio.between(0.1, audio.seconds() - 0.2), 48000, 440), kPresent);
}

TEST(LinuxCapture, PausedTimeIsLeftOutOfTheFile) {
    Recorder recorder;
    TonePlayer app(soundServer(), 1000, 20, QStringLiteral("Tone"));
    recorder.dashboardWaits({app.processId()});

    const std::string path = scratch("paused.m4a");
    QElapsedTimer clock;
    clock.start();
    recorder.start(app.processId(), path);
    const double startTook = static_cast<double>(clock.elapsed()) / 1000.0;
    spin(1000);
    recorder.call("pauseRecording");
    QElapsedTimer paused;
    paused.start();
    EXPECT_EQ(recorder.call("getLevel"), Value(0.0));
    spin(1000);
    recorder.call("resumeRecording");
    const double pausedFor = static_cast<double>(paused.elapsed()) / 1000.0;
    spin(1000);
    const double asked = static_cast<double>(clock.elapsed()) / 1000.0 - pausedFor;
    recorder.call("stopRecording");
    const double done = static_cast<double>(clock.elapsed()) / 1000.0 - pausedFor;

    const DecodedAudio audio = decodeAudioFile(path);
    expectRecordedTime(audio.seconds(), asked - startTook, done, 0.3);
    // Before the pause and after it; the cut joins the tones at another phase.
    EXPECT_GT(toneAmplitude(audio.between(0.2, 0.8), 48000, 1000), kPresent);
    EXPECT_GT(
        toneAmplitude(audio.between(audio.seconds() - 0.8, audio.seconds() - 0.2), 48000, 1000),
        kPresent);
}

TEST(LinuxCapture, GoesOnWithTheMicrophoneAfterTheAppExits) {
    Recorder recorder;
    // Long enough to outlast the wait for the streams to flow before the take.
    TonePlayer app(soundServer(), 1000, 3.5, QStringLiteral("Short tone"));
    recorder.dashboardWaits({app.processId()});

    const std::string path = scratch("app-exits.m4a");
    QElapsedTimer clock;
    clock.start();
    recorder.start(app.processId(), path);
    const double startTook = static_cast<double>(clock.elapsed()) / 1000.0;
    ASSERT_TRUE(app.waitForEnd(5000));
    spin(1500);
    const double asked = static_cast<double>(clock.elapsed()) / 1000.0;
    recorder.call("stopRecording");
    const double done = static_cast<double>(clock.elapsed()) / 1000.0;

    const DecodedAudio audio = decodeAudioFile(path);
    expectRecordedTime(audio.seconds(), asked - startTook, done, 0.3);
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

// The disk fills up mid-take (a 64 KiB file system holds about 2.5 s): the capture ends by
// itself with the reason, and what was written plays.
TEST(LinuxCapture, AFullDiskEndsTheTakeWithTheReasonAndKeepsWhatWasWritten) {
    test::SmallFileSystem disk("64k");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here: " << disk.error();
    MessageBus bus;
    LinuxCapturePlatform platform;
    MicAppRecorderChannel host(bus.host(), platform,
                               MicAppRecorderChannel::Options{std::chrono::seconds(12),
                                                              std::chrono::milliseconds(500)});
    MethodChannel channel(kMicAppRecorderChannel, bus.app());
    TonePlayer app(soundServer(), 1000, 20, QStringLiteral("Tone"));
    const std::string path = disk.filePath(QStringLiteral("take.m4a")).toStdString();
    test::run(channel.invokeMethod(
        "startRecording",
        Value::map({{"sourceId", std::to_string(app.processId())}, {"outputPath", path}})));

    std::optional<PlatformException> ended;
    QElapsedTimer clock;
    clock.start();
    while (!ended && clock.elapsed() < 20000) {
        try {
            test::run(channel.invokeMethod("getLevel", Value()));
            spin(100);
        } catch (const PlatformException &e) {
            ended = e;
        }
    }
    ASSERT_TRUE(ended) << "the capture did not end";
    EXPECT_EQ(ended->code(), "capture_failed");
    EXPECT_EQ(ended->message().value_or("").rfind("Recording stopped because the disk is full.", 0), 0u)
        << ended->message().value_or("");
    EXPECT_EQ(ended->details(), Value("0xA001001C"));
    test::run(channel.invokeMethod("stopRecording", Value()));

    const DecodedAudio audio = decodeAudioFile(path);
    EXPECT_EQ(audio.codec, "aac");
    EXPECT_GT(audio.seconds(), 1.0) << "what was written plays";
    EXPECT_GT(toneAmplitude(audio.between(0.2, audio.seconds() - 0.2), 48000, 440), kPresent);
}

// A microphone that delivers nothing (here a suspended source) ends the take with the reason
// after a few seconds, instead of recording silence for good; the app's audio it held is kept.
TEST(LinuxCapture, AMicrophoneThatNeverDeliversEndsTheTakeWithTheReason) {
    const auto suspend = [](bool on) {
        QProcess pactl;
        pactl.start(QStringLiteral("pactl"), {QStringLiteral("suspend-source"), QString::fromLatin1(kRoomMicrophone),
                                              on ? QStringLiteral("1") : QStringLiteral("0")});
        return pactl.waitForFinished(5000) && pactl.exitStatus() == QProcess::NormalExit && pactl.exitCode() == 0;
    };
    if (!suspend(true)) GTEST_SKIP() << "this server cannot suspend a source";
    struct Resume {
        decltype(suspend) &again;
        ~Resume() { again(false); }
    } resume{suspend};
    {
        QProcess reader;
        reader.start(QStringLiteral("parec"), {QStringLiteral("--latency-msec=20"), QStringLiteral("-d"),
                                               QString::fromLatin1(kRoomMicrophone)});
        const bool delivers = reader.waitForReadyRead(1000);
        reader.kill();
        reader.waitForFinished(5000);
        if (delivers) GTEST_SKIP() << "this server delivers from a suspended source (PipeWire resumes it)";
    }
    Recorder recorder;
    TonePlayer app(soundServer(), 1000, 20, QStringLiteral("Tone"));
    recorder.waitUntilListed({app.processId()});
    const std::string path = scratch("silent-mic.m4a");
    recorder.start(app.processId(), path, kRoomMicrophone);

    std::optional<PlatformException> ended;
    QElapsedTimer clock;
    clock.start();
    while (!ended && clock.elapsed() < 15000) {
        try {
            recorder.call("getLevel");
            spin(100);
        } catch (const PlatformException &e) {
            ended = e;
        }
    }
    ASSERT_TRUE(ended) << "the take went on without a microphone";
    EXPECT_EQ(ended->code(), "capture_failed");
    EXPECT_EQ(ended->message().value_or("").rfind("Recording stopped because no sound comes from the microphone", 0), 0u)
        << ended->message().value_or("");
    recorder.call("stopRecording");
    const DecodedAudio audio = decodeAudioFile(path);
    EXPECT_GT(toneAmplitude(audio.between(audio.seconds() - 2, audio.seconds()), 48000, 1000), kPresent)
        << "the app's audio up to the end is in the file";
}

// An app that plays through PipeWire itself (not through its PulseAudio server) names its
// process only on its client: it is listed and captured all the same.
TEST(LinuxCapture, AnAppPlayingThroughPipeWireDirectlyIsListedAndCaptured) {
    if (!soundServer().isPipeWire()) GTEST_SKIP() << "needs PipeWire";
    const QString wav = soundServer().scratchPath(QStringLiteral("native-1500.wav"));
    writeToneWav(wav, 1500, 20);
    QProcess native;
    native.start(QStringLiteral("pw-play"), {wav});
    ASSERT_TRUE(native.waitForStarted(5000));
    struct Stop {
        QProcess &process;
        ~Stop() {
            process.kill();
            process.waitForFinished(5000);
        }
    } stop{native};
    TonePlayer other(soundServer(), 2500, 20, QStringLiteral("Other"));
    const auto nativeId = static_cast<std::uint32_t>(native.processId());
    Recorder recorder;
    recorder.waitUntilListed({nativeId, other.processId()});

    const std::string path = scratch("native.m4a");
    recorder.start(nativeId, path);
    spin(2500);
    recorder.call("stopRecording");
    const DecodedAudio audio = decodeAudioFile(path);
    const auto body = audio.between(0.3, audio.seconds() - 0.3);
    EXPECT_GT(toneAmplitude(body, 48000, 1500), kPresent) << "the chosen app";
    EXPECT_LT(toneAmplitude(body, 48000, 2500), kAbsent) << "another app";
    EXPECT_GT(toneAmplitude(body, 48000, 440), kPresent) << "the microphone";
}

// The input device the user picked, not the system's default: the room microphone hears
// every player, the default microphone only its own tone.
TEST(LinuxCapture, RecordsTheChosenMicrophoneWithTheApp) {
    Recorder recorder;
    TonePlayer chosen(soundServer(), 1000, 20, QStringLiteral("Chosen"));
    TonePlayer other(soundServer(), 2500, 20, QStringLiteral("Other"));
    recorder.dashboardWaits({chosen.playerProcessId(), other.playerProcessId()}, kRoomMicrophone);
    const std::string path = scratch("chosen-mic.m4a");
    recorder.start(chosen.processId(), path, kRoomMicrophone);
    spin(1500);
    recorder.call("stopRecording");

    const DecodedAudio audio = decodeAudioFile(path);
    const auto body = audio.between(0.3, audio.seconds() - 0.2);
    EXPECT_GT(toneAmplitude(body, 48000, 2500), kPresent) << "heard through the chosen microphone";
    EXPECT_LT(toneAmplitude(body, 48000, 440), kAbsent) << "the default microphone";

    try {
        recorder.start(chosen.processId(), scratch("no-such-mic.m4a"), "no-such-microphone");
        ADD_FAILURE() << "started with a microphone that does not exist";
    } catch (const PlatformException &e) {
        EXPECT_EQ(e.code(), "start_failed");
    }
}

// A microphone the user named that does not exist is refused, not swapped for another one.
TEST(LinuxCapture, AnUnknownMicrophoneIsRefused) {
    LinuxCapturePlatform platform;
    MicAppCaptureSession::Settings settings;
    settings.microphone = "no-such-microphone";
    MicAppCaptureSession session(platform.createStreamSource(), platform.createFileWriter(),
                                 settings);
    EXPECT_TRUE(failed(session.start(std::nullopt, scratch("unknown-mic.m4a"))));
    EXPECT_FALSE(session.running());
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
