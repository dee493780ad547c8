// The desktop capture backend against fake host handlers for the microphone recorder plug-in
// and the mic + app audio channel. The fakes write a real file so sealing and hashing are real.

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/timestamp.h"
#include "engine/binary_messenger.h"
#include "engine/channel_errors.h"
#include "engine/event_channel.h"
#include "engine/method_channel.h"
#include "services/windows_recorder_fallback.h"
#include "support/test_support.h"

using namespace quillmark;
using namespace std::chrono;

namespace {

#if defined(_WIN32)
// The platform name the backend puts in its messages; expected texts are built from it so the same
// tests run on both platforms.
const std::string kOs = "Windows";
#else
const std::string kOs = "Linux";
#endif

void writeAt(const std::string &path, const QByteArray &content) {
    test::writeFile(QString::fromStdString(path), content);
}

// Stands in for the microphone recorder plug-in.
struct FakePlugin {
    // Each method name is recorded in `calls` in order, so tests can compare the exact call
    // sequence. `start` keeps the path and config it was given and writes `content` there, so a
    // real file exists to seal and hash. `stop` answers with that path. Any other method, such as
    // pause, resume, dispose or the level-check calls, simply succeeds.
    explicit FakePlugin(BinaryMessenger &host) : channel("quillmark/audio_recorder", host),
                                                  amplitude("quillmark/audio_recorder/amplitude", host) {
        channel.setMethodCallHandler([this](const MethodCall &call, std::unique_ptr<MethodResult> result) {
            calls.push_back(call.method);
            if (call.method == "hasPermission") {
                if (permissionError) return result->error("denied", "no portal");
                result->success(permission);
            } else if (call.method == "listInputDevices") {
                result->success(devices);
            } else if (call.method == "isEncoderSupported") {
                result->success(aac);
            } else if (call.method == "start") {
                if (startError) return result->error("start_failed", "Failed to start recording.");
                const ValueMap &args = call.arguments.asMap();
                path = args.get("path").asString();
                config = args.get("config");
                writeAt(path, content);
                result->success();
            } else if (call.method == "stop") {
                result->success(path);
            } else {
                result->success();
            }
        });
        // The sink is kept only while the backend listens to the amplitude stream. Tests wait for
        // it to appear before pushing samples or errors through it.
        amplitude.setStreamHandler(StreamHandler{
            [this](const Value &, EventSink s) { sink.emplace(std::move(s)); },
            [this](const Value &) { sink.reset(); }});
    }

    MethodChannel channel;
    EventChannel amplitude;
    std::optional<EventSink> sink;
    std::vector<std::string> calls;
    bool permission = true;
    bool permissionError = false;
    Value devices = Value::list({Value::map({{"id", "default"}, {"label", "Built-in"}})});
    bool aac = true;
    bool startError = false;
    std::string path;
    Value config;
    // 14 bytes repeated 5000 times gives 70,000 bytes, which is the `byteLength` a sealed mic-only
    // segment must report.
    QByteArray content = QByteArray("mic-only-audio").repeated(5000); // more than one chunk
};

// Stands in for the host's mic + app audio channel.
struct FakeMicApp {
    // Same pattern as the plug-in fake: every method is recorded. The flags below turn preflight,
    // stop or level polling into failures.
    explicit FakeMicApp(BinaryMessenger &host) : channel("quillmark/windows_mic_app_recorder", host) {
        channel.setMethodCallHandler([this](const MethodCall &call, std::unique_ptr<MethodResult> result) {
            calls.push_back(call.method);
            if (call.method == "runPreflight") {
                if (preflightError) return result->error("boom", "engine down");
                result->success(preflight);
            } else if (call.method == "startRecording") {
                startArguments = call.arguments;
                // "mic-app-audio" is 13 bytes, the `byteLength` the mic + app test expects.
                writeAt(call.arguments.asMap().get("outputPath").asString(), "mic-app-audio");
                result->success();
            } else if (call.method == "listAppAudioSources") {
                result->success(sources);
            } else if (call.method == "stopRecording" && stopError) {
                result->error("stop_failed", "encoder stuck");
            } else if (call.method == "getLevel") {
                // Level polls answer with the host's capture failure while `captureEnded` is set;
                // this is how the backend learns that the capture ended by itself.
                if (captureEnded) return result->error("capture_failed", "The disk is full.", Value("0xA001001C"));
                result->success(0.5);
            } else {
                result->success();
            }
        });
    }

    MethodChannel channel;
    std::vector<std::string> calls;
    bool preflightError = false;
    bool stopError = false;
    bool captureEnded = false;
    Value preflight = Value::map({{"ready", true}});
    Value startArguments;
    Value sources;
};

// Members are built in declaration order, so the scratch folder, the bus and the fakes on its host
// side exist before the backend that talks to them.
class Backend : public ::testing::Test {
protected:
    Backend() {
        // Every payload the backend emits is kept in order; tests index into `events` by position.
        QObject::connect(&backend, &RecorderBackend::payload, [this](const ValueMap &map) { events.push_back(map); });
    }

    std::string type(std::size_t i) const { return events.at(i).get("type").asString(); }

    test::ScratchAppSupport appSupport;
    MessageBus bus;
    FakePlugin plugin{bus.host()};
    FakeMicApp micApp{bus.host()};
    // The wall clock only stamps `startedAt` and `sealedAt`, while durations come from `mono`,
    // which the backend reads through the lambda. Tests move the two apart to show which one is
    // used.
    ManualClock clock{sys_days{2026y / 3 / 4} + 10h};
    microseconds mono{0};
    WindowsRecorderFallback backend{bus.app(), clock, [this] { return mono; }};
    std::vector<ValueMap> events;
};

// Hex SHA-256 of the bytes on disk, to check that the sealed event's hash describes the file
// actually written.
std::string sha256Of(const QString &path) {
    return QCryptographicHash::hash(test::readFile(path), QCryptographicHash::Sha256).toHex().toStdString();
}

// The bounds fit a level of 10^(dBFS/20), cut to 0 at -80 dBFS and capped at 1. For example, -20
// gives 0.1 and -79.9 gives about 0.000101. Anything not finite, including NaN, gives 0.
TEST(NormalizedLevel, MapsDbfsToZeroToOne) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double dbfs;
        double low, high;
    } cases[] = {
        {-80.0, 0.0, 0.0},         {-79.9, 0.0001, 0.000102}, {-20.0, 0.1 - 1e-12, 0.1 + 1e-12},
        {0.0, 1.0, 1.0},           {3.0, 1.0, 1.0},           {-160.0, 0.0, 0.0},
        {-inf, 0.0, 0.0},          {inf, 0.0, 0.0},           {std::nan(""), 0.0, 0.0},
    };
    for (const auto &c : cases) {
        const double level = WindowsRecorderFallback::normalizedLevel(c.dbfs);
        EXPECT_GE(level, c.low) << c.dbfs;
        EXPECT_LE(level, c.high) << c.dbfs;
    }
    // Strictly above 0.0001: a sample just above the -80 floor keeps its small level rather than
    // dropping to zero.
    EXPECT_GT(WindowsRecorderFallback::normalizedLevel(-79.9), 0.0001);
}

// The boundary is exactly 2 GiB: one byte under warns, 2 GiB itself does not.
TEST(StorageWarning, OnlyBelowTwoGibibytes) {
    const std::int64_t gib = std::int64_t{1} << 30;
    EXPECT_TRUE(WindowsRecorderFallback::storageWarningFor(0));
    EXPECT_TRUE(WindowsRecorderFallback::storageWarningFor(2 * gib - 1));
    EXPECT_FALSE(WindowsRecorderFallback::storageWarningFor(2 * gib));
    EXPECT_FALSE(WindowsRecorderFallback::storageWarningFor(50 * gib));
}

// Each refusal must fail with its exact text and leave the backend idle. Arguments are checked
// before the host is asked, so the mic + app channel receives no call, and "../escape" creates
// nothing outside the recordings folder.
TEST_F(Backend, RefusalsKeepTheStateIdleOrUnchanged) {
    const struct {
        const char *what;
        std::function<QCoro::Task<>()> call;
        std::string text;
    } refusals[] = {
        {"mic+app without source", [&] { return backend.startRecording(CaptureMode::micPlusAppAudio, "r1", std::nullopt); },
         "Invalid argument(s): Missing desktop app audio source."},
        {"mic+app with empty source", [&] { return backend.startRecording(CaptureMode::micPlusAppAudio, "r1", ""); },
         "Invalid argument(s): Missing desktop app audio source."},
        {"id leaving the folder", [&] { return backend.startRecording(CaptureMode::micOnly, "../escape", std::nullopt); },
         "Invalid argument(s): Invalid recording id."},
        {"assembly of two", [&] { return backend.assembleRecording(appSupport.file(QStringLiteral("a.m4a")), {QStringLiteral("x"), QStringLiteral("y")}); },
         "Unsupported operation: " + kOs + " fallback assembly supports one continuous M4A segment."},
        {"assembly of none", [&] { return backend.assembleRecording(appSupport.file(QStringLiteral("a.m4a")), {}); },
         "Unsupported operation: " + kOs + " fallback assembly supports one continuous M4A segment."},
    };
    for (const auto &r : refusals) {
        EXPECT_EQ(test::failureOf(r.call()), r.text) << r.what;
        EXPECT_EQ(backend.state(), WindowsRecorderState::idle) << r.what;
    }
    EXPECT_TRUE(micApp.calls.empty());
    EXPECT_FALSE(QFileInfo::exists(appSupport.file(QStringLiteral("escape"))));

    // Once a take is running, a second start in either mode is refused, and preflight reports not
    // ready instead of changing the state.
    test::run(backend.startRecording(CaptureMode::micOnly, "r1", std::nullopt));
    EXPECT_EQ(test::failureOf(backend.startRecording(CaptureMode::micOnly, "r2", std::nullopt)),
              "Bad state: " + kOs + " recorder is already recording.");
    EXPECT_EQ(test::failureOf(backend.startRecording(CaptureMode::micPlusAppAudio, "r2", "app-1")),
              "Bad state: " + kOs + " recorder is already recording.");
    for (CaptureMode mode : {CaptureMode::micOnly, CaptureMode::micPlusAppAudio}) {
        const ValueMap busy = test::run(backend.runPreflight(mode, "app-1"));
        EXPECT_FALSE(busy.get("ready").asBool());
        EXPECT_EQ(busy.get("reason").asString(), "Finish the current recording before starting another one.");
    }
    EXPECT_EQ(backend.state(), WindowsRecorderState::recording);
}

// Each case flips one thing on fresh fakes and a fresh backend, so no flag leaks into the next
// case. A hasPermission error is reported in the PlatformException form inside the mic-only
// preflight text.
TEST(Preflight, ReasonsStopAtTheFirstFailedCheck) {
    test::ScratchAppSupport appSupport;
    ManualClock clock{sys_days{2026y / 3 / 4}};
    const struct {
        std::function<void(FakePlugin &, FakeMicApp &)> setup;
        CaptureMode mode;
        std::optional<std::string> reason; // none: ready
    } cases[] = {
        {[](FakePlugin &, FakeMicApp &) {}, CaptureMode::micOnly, std::nullopt},
        {[](FakePlugin &p, FakeMicApp &) { p.permission = false; }, CaptureMode::micOnly,
         "Allow microphone access in " + kOs + " settings to record."},
        {[](FakePlugin &p, FakeMicApp &) { p.devices = Value::list({}); }, CaptureMode::micOnly,
         "No microphone input device was found."},
        {[](FakePlugin &p, FakeMicApp &) { p.aac = false; }, CaptureMode::micOnly,
         kOs + " does not report support for AAC recording on this device."},
        {[](FakePlugin &p, FakeMicApp &) { p.permissionError = true; }, CaptureMode::micOnly,
         kOs + " recorder preflight failed: PlatformException(denied, no portal, null, null)"},
        {[](FakePlugin &, FakeMicApp &) {}, CaptureMode::micPlusAppAudio, std::nullopt},
        {[](FakePlugin &, FakeMicApp &m) { m.preflight = Value::map({{"ready", false}, {"reason", "Pick one."}}); },
         CaptureMode::micPlusAppAudio, "Pick one."},
        {[](FakePlugin &, FakeMicApp &m) { m.preflightError = true; }, CaptureMode::micPlusAppAudio,
         kOs + " mic + app audio preflight failed: PlatformException(boom, engine down, null, null)"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto &c = cases[i];
        MessageBus bus;
        FakePlugin plugin(bus.host());
        FakeMicApp micApp(bus.host());
        c.setup(plugin, micApp);
        WindowsRecorderFallback backend(bus.app(), clock);
        const ValueMap result = test::run(backend.runPreflight(c.mode, "app-1"));
        // Ready exactly when the case expects no reason.
        EXPECT_EQ(result.get("ready").asBool(), !c.reason) << i;
        if (c.reason) {
            EXPECT_EQ(result.get("reason").asString(), *c.reason) << i;
        }
        // The free space of the recordings volume rides along.
        EXPECT_TRUE(result.get("freeBytes").isInt()) << i;
        // A mic-only preflight ends by disposing the plug-in's recorder; mic + app preflight
        // leaves the plug-in alone.
        if (c.mode == CaptureMode::micOnly) {
            ASSERT_FALSE(plugin.calls.empty()) << i;
            EXPECT_EQ(plugin.calls.back(), "dispose") << i;
        } else {
            EXPECT_TRUE(plugin.calls.empty()) << i;
        }
    }
}

// No fake handlers are on this bus. Mic + app is then reported unavailable with a reason, and
// listing sources yields an empty list rather than a failure.
TEST(WithoutHost, MicAppIsUnavailableAndListsNothing) {
    test::ScratchAppSupport appSupport;
    MessageBus bus;
    WindowsRecorderFallback backend(bus.app());
    const ValueMap result = test::run(backend.runPreflight(CaptureMode::micPlusAppAudio, "app-1"));
    EXPECT_FALSE(result.get("ready").asBool());
    EXPECT_EQ(result.get("reason").asString(), "Mic + app audio capture is not available in this " + kOs + " build yet.");
    EXPECT_TRUE(test::run(backend.listAppAudioSources()).empty());
}

// Nothing is recording, so no segment is sealed and no level reset is emitted: only `stopped`.
TEST_F(Backend, StopWhileIdleOnlyReportsStopped) {
    test::run(backend.stopRecording());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (ValueMap{{"type", "stopped"}}));
}

// The file goes to recordings/<id>/000000.m4a under the app-support folder. The config asks for
// AAC-LC at 128 kbps, 48 kHz, mono, with all processing off. The device is null because no
// microphone was chosen.
TEST_F(Backend, MicOnlySealsTheFileWithRecordedTimeWithoutPauses) {
    const Timestamp startedAt = clock.now();
    test::run(backend.startRecording(CaptureMode::micOnly, "rec-1", std::nullopt));
    const QString file = appSupport.file(QStringLiteral("recordings/rec-1/000000.m4a"));
    EXPECT_EQ(plugin.path, file.toStdString());
    EXPECT_EQ(plugin.config, Value::map({{"encoder", "aacLc"}, {"bitRate", 128000}, {"sampleRate", 48000},
                                         {"numChannels", 1}, {"autoGain", false}, {"echoCancel", false},
                                         {"noiseSuppress", false}, {"device", Value()}}));

    // An amplitude sample becomes a level.
    for (int i = 0; i < 1000 && !plugin.sink; ++i) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    ASSERT_TRUE(plugin.sink);
    // The level is taken from `current`, not `max`: -20 dBFS gives 0.1.
    plugin.sink->success(Value::map({{"current", -20.0}, {"max", -3.0}}));
    for (int i = 0; i < 1000 && events.empty(); ++i) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(type(0), "level_changed");
    EXPECT_NEAR(events[0].get("level").asDouble(), 0.1, 1e-9);
    events.clear();

    // Recorded time traced through `mono`: 5 minutes, a 2-minute pause, then 5 more, giving
    // `durationMs` 600000. The wall clock moves 12 minutes and only shows up in `sealedAt`.
    mono += minutes(5);
    test::run(backend.pauseRecording());
    EXPECT_EQ(backend.state(), WindowsRecorderState::paused);
    mono += minutes(2);
    test::run(backend.pauseRecording()); // no effect while paused
    test::run(backend.resumeRecording());
    EXPECT_EQ(backend.state(), WindowsRecorderState::recording);
    mono += minutes(5);
    clock.advance(minutes(12));
    test::run(backend.stopRecording());
    EXPECT_EQ(backend.state(), WindowsRecorderState::idle);

    // Stopping resets the level to 0, then seals the segment, then reports `stopped`.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], (ValueMap{{"type", "level_changed"}, {"level", 0.0}}));
    const ValueMap expected{{"type", "segment_sealed"},
                            {"index", 0},
                            {"path", file.toStdString()},
                            {"durationMs", std::int64_t{600000}},
                            {"byteLength", std::int64_t{plugin.content.size()}},
                            {"sha256", sha256Of(file)},
                            {"codec", "aac-lc"},
                            {"sampleRate", 48000},
                            {"channelCount", 1},
                            {"startedAt", formatIso8601(startedAt)},
                            {"sealedAt", formatIso8601(clock.now())}};
    EXPECT_EQ(events[1], expected);
    // The keys are also compared as sequences, which pins the order in which the sealed event
    // lists them.
    std::vector<std::string> keys;
    for (const auto &[key, value] : events[1]) keys.push_back(key.asString());
    std::vector<std::string> expectedKeys;
    for (const auto &[key, value] : expected) expectedKeys.push_back(key.asString());
    EXPECT_EQ(keys, expectedKeys);
    EXPECT_EQ(events[2], (ValueMap{{"type", "stopped"}}));
    // The pause while already paused made no second plug-in call, and the plug-in's recorder is
    // disposed after every stop.
    EXPECT_EQ(plugin.calls, (std::vector<std::string>{"start", "pause", "resume", "stop", "dispose"}));

    // Ready for the next recording.
    test::run(backend.startRecording(CaptureMode::micOnly, "rec-2", std::nullopt));
    EXPECT_EQ(backend.state(), WindowsRecorderState::recording);
}

// The chosen microphone in both modes, and its level between takes: the check runs until a
// take has begun (the plug-in's start ends it in the microphone-only mode) and comes back after.
TEST_F(Backend, TheChosenMicrophoneRecordsAndIsCheckedBetweenTakes) {
    // A device with an empty label is listed under its id, and one without an id is dropped.
    plugin.devices = Value::list({Value::map({{"id", "usb-mic"}, {"label", "USB microphone"}}),
                                  Value::map({{"id", "headset"}, {"label", ""}}), Value::map({{"label", "no id"}})});
    EXPECT_EQ(test::run(backend.listInputDevices()),
              (std::vector<InputDevice>{{"usb-mic", "USB microphone"}, {"headset", "headset"}}));
    backend.setMicrophone(std::string("usb-mic"));

    // With the level check on and no take, samples from the plug-in still become levels.
    test::run(backend.setLevelCheck(true));
    for (int i = 0; i < 1000 && !plugin.sink; ++i) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    ASSERT_TRUE(plugin.sink);
    plugin.sink->success(Value::map({{"current", -20.0}, {"max", -20.0}}));
    for (int i = 0; i < 1000 && events.empty(); ++i) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NEAR(events[0].get("level").asDouble(), 0.1, 1e-9) << "a level without a take";

    test::run(backend.startRecording(CaptureMode::micOnly, "r-usb", std::nullopt));
    EXPECT_EQ(plugin.config.asMap().get("device"), Value("usb-mic"));
    test::run(backend.stopRecording());
    test::run(backend.startRecording(CaptureMode::micPlusAppAudio, "r-usb-app", "app-7"));
    EXPECT_EQ(micApp.startArguments.asMap().get("microphone"), Value("usb-mic"));
    test::run(backend.stopRecording());
    test::run(backend.setLevelCheck(false));
    test::run(backend.setLevelCheck(false)); // already off
    // The mic-only start ends the check without a stopLevelCheck; it is restarted after dispose.
    // The mic + app start stops it explicitly and restarts it after stopping. The second
    // `setLevelCheck(false)` sends nothing.
    EXPECT_EQ(plugin.calls, (std::vector<std::string>{"listInputDevices", "startLevelCheck", "start", "stop",
                                                      "dispose", "startLevelCheck", "stopLevelCheck",
                                                      "startLevelCheck", "stopLevelCheck"}));
}

// With no microphone chosen, the host gets only the source and the output path. Every call goes to
// the mic + app channel, and the plug-in is never touched.
TEST_F(Backend, MicPlusAppPassesTheSourceAndSealsATwoChannelFile) {
    test::run(backend.startRecording(CaptureMode::micPlusAppAudio, "rec-9", "app-7"));
    const QString file = appSupport.file(QStringLiteral("recordings/rec-9/000000.m4a"));
    EXPECT_EQ(micApp.startArguments, Value::map({{"sourceId", "app-7"}, {"outputPath", file.toStdString()}}));
    test::run(backend.pauseRecording());
    test::run(backend.resumeRecording());
    test::run(backend.stopRecording());
    EXPECT_EQ(micApp.calls, (std::vector<std::string>{"startRecording", "pauseRecording", "resumeRecording",
                                                      "stopRecording"}));
    EXPECT_TRUE(plugin.calls.empty());
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(type(1), "segment_sealed");
    // Two channels here against one in mic-only mode; 13 bytes is what the fake wrote.
    EXPECT_EQ(events[1].get("channelCount").asInt64(), 2);
    EXPECT_EQ(events[1].get("byteLength").asInt64(), 13);
    EXPECT_EQ(events[1].get("sha256").asString(), sha256Of(file));
    EXPECT_EQ(type(2), "stopped");
}

// The host's capture ends by itself (its writes keep failing): the recording is interrupted
// with the host's reason, once; Done still seals what was written.
TEST_F(Backend, ACaptureThatEndsByItselfInterruptsTheRecordingOnce) {
    // Counts `interrupted` events in the log so far.
    const auto interruptions = [this] {
        return std::count_if(events.begin(), events.end(),
                             [](const ValueMap &e) { return e.get("type") == Value("interrupted"); });
    };
    const auto waitForInterruption = [&] {
        QElapsedTimer clock;
        clock.start();
        while (interruptions() == 0 && clock.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    };

    micApp.captureEnded = true;
    test::run(backend.startRecording(CaptureMode::micPlusAppAudio, "rec-1", "app-7"));
    waitForInterruption();
    ASSERT_EQ(interruptions(), 1);
    const auto interrupted = std::find_if(events.begin(), events.end(),
                                          [](const ValueMap &e) { return e.get("type") == Value("interrupted"); });
    EXPECT_EQ(interrupted->get("reason"), Value("The disk is full."));
    // Later polls fail the same way; nothing more is reported.
    QElapsedTimer later;
    later.start();
    // A further 600 ms of failing polls must add no second interruption.
    while (later.elapsed() < 600)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    EXPECT_EQ(interruptions(), 1);
    // Even after an interruption, stopping still seals what was written before `stopped`.
    test::run(backend.stopRecording());
    EXPECT_EQ(events.back().get("type"), Value("stopped"));
    EXPECT_EQ(events.at(events.size() - 2).get("type"), Value("segment_sealed"));

    // Microphone only: the plug-in says so on its amplitude stream.
    events.clear();
    test::run(backend.startRecording(CaptureMode::micOnly, "rec-2", std::nullopt));
    QElapsedTimer listening;
    listening.start();
    while (!plugin.sink && listening.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    ASSERT_TRUE(plugin.sink.has_value());
    // Only the `capture_failed` code interrupts the recording. The error below, with another code,
    // leaves the count at one.
    plugin.sink->error("capture_failed", std::string("The disk is full."), Value("0xA001001C"));
    waitForInterruption();
    EXPECT_EQ(interruptions(), 1);
    // Another stream error is only a level of zero.
    plugin.sink->error("boom", std::string("something else"));
    QCoreApplication::processEvents();
    test::run(backend.stopRecording());
    EXPECT_EQ(interruptions(), 1);
}

TEST_F(Backend, AMissingFileIsNotSealed) {
    test::run(backend.startRecording(CaptureMode::micOnly, "rec-3", std::nullopt));
    // With the file gone there is nothing to hash, so no `segment_sealed` event is emitted.
    QFile::remove(QString::fromStdString(plugin.path));
    test::run(backend.stopRecording());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(type(0), "stopped");
}

// The level check that ran before the failed start runs on: it is stopped by nothing but a
// take that has begun or the dashboard.
TEST_F(Backend, AFailedStartReleasesTheRecorderAndStaysIdle) {
    // Trace: the start fails after reaching the plug-in and its recorder is disposed. The level
    // check, never stopped, needs no restart, so the next call is the dashboard's stopLevelCheck.
    test::run(backend.setLevelCheck(true));
    plugin.startError = true;
    EXPECT_EQ(test::failureOf(backend.startRecording(CaptureMode::micOnly, "rec-4", std::nullopt)),
              "PlatformException(start_failed, Failed to start recording., null, null)");
    EXPECT_EQ(backend.state(), WindowsRecorderState::idle);
    test::run(backend.setLevelCheck(false));
    EXPECT_EQ(plugin.calls, (std::vector<std::string>{"startLevelCheck", "start", "dispose", "stopLevelCheck"}));
}

TEST_F(Backend, AFailedStopReachesTheCallerAndLeavesTheBackendReady) {
    micApp.stopError = true;
    test::run(backend.startRecording(CaptureMode::micPlusAppAudio, "rec-5", "app-1"));
    // The stop error reaches the caller, nothing is emitted, and the backend is idle again.
    EXPECT_EQ(test::failureOf(backend.stopRecording()), "PlatformException(stop_failed, encoder stuck, null, null)");
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(backend.state(), WindowsRecorderState::idle);
    micApp.stopError = false;
    test::run(backend.startRecording(CaptureMode::micOnly, "rec-6", std::nullopt));
    test::run(backend.stopRecording());
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].get("channelCount").asInt64(), 1); // the mode was reset after the failed stop
}

TEST_F(Backend, ListsSourcesAndSkipsNonMaps) {
    // The non-map entry is skipped, and a missing subtitle becomes an empty optional. A map whose
    // id is not a string fails the whole listing.
    micApp.sources = Value::list({Value::map({{"id", "a"}, {"displayName", "Call"}, {"subtitle", "pid 3"}}), Value(5),
                                  Value::map({{"id", "b"}, {"displayName", "Music"}})});
    const auto sources = test::run(backend.listAppAudioSources());
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources[0].displayName, "Call");
    EXPECT_EQ(sources[0].subtitle, "pid 3");
    EXPECT_EQ(sources[1].id, "b");
    EXPECT_FALSE(sources[1].subtitle);
    micApp.sources = Value::list({Value::map({{"id", 1}, {"displayName", "Call"}})});
    EXPECT_FALSE(test::failureOf(backend.listAppAudioSources()).empty());
}

// The missing out/deeper folders are created, and the segment itself is kept. Assembling again
// replaces the earlier output, and assembling onto the segment itself leaves it untouched.
TEST_F(Backend, AssemblyCopiesTheOneSegment) {
    const QString segment = appSupport.file(QStringLiteral("recordings/r/000000.m4a"));
    QDir().mkpath(appSupport.file(QStringLiteral("recordings/r")));
    test::writeFile(segment, "segment-bytes");
    const QString output = appSupport.file(QStringLiteral("out/deeper/assembled.m4a"));
    test::run(backend.assembleRecording(output, {segment}));
    EXPECT_EQ(test::readFile(output), "segment-bytes");
    EXPECT_TRUE(QFileInfo::exists(segment));
    test::writeFile(segment, "newer-bytes");
    test::run(backend.assembleRecording(output, {segment})); // replaces the earlier copy
    EXPECT_EQ(test::readFile(output), "newer-bytes");
    test::run(backend.assembleRecording(segment, {segment})); // same file: left as it is
    EXPECT_EQ(test::readFile(segment), "newer-bytes");
}

// The upload file is the segment under a second name: assembling needs no second copy's space,
// even on a nearly full disk. Where a link cannot be made (another file system), the copy that
// replaces it says when the disk is full and leaves no partial file.
TEST_F(Backend, AssemblyLinksTheSegmentAndACopyOnAFullDiskSaysSo) {
    // A 160 KiB segment on a 256 KiB file system leaves no room for a second copy, so success here
    // together with equal inodes shows a link was made.
    test::SmallFileSystem disk("256k");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here: " << disk.error();
    const QString segment = disk.filePath(QStringLiteral("000000.m4a"));
    test::writeFile(segment, QByteArray(160 * 1024, 'a'));

    const QString linked = disk.filePath(QStringLiteral("assembled.m4a"));
    test::run(backend.assembleRecording(linked, {segment}));
    EXPECT_EQ(test::readFile(linked), test::readFile(segment));
    const auto inode = [](const QString &path) {
        struct stat status {};
        return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_ino : ino_t(0);
    };
    EXPECT_EQ(inode(linked), inode(segment)) << "the same file, not a copy";

    // A separate file system cannot hold a link to the segment, so the backend falls back to
    // copying, and 160 KiB cannot fit in 64 KiB.
    test::SmallFileSystem other("64k");
    ASSERT_TRUE(other.mounted()) << other.error();
    const QString copied = other.filePath(QStringLiteral("assembled.m4a"));
    const std::string failure = test::failureOf(backend.assembleRecording(copied, {segment}));
    EXPECT_NE(failure.find("No space left on device"), std::string::npos) << failure;
    EXPECT_TRUE(QDir(other.path()).entryList(QDir::Files).isEmpty())
        << "neither the target nor a temporary file is left";
}

// The warning appears exactly when free space is under 2 GiB (2 << 30), the same boundary
// `storageWarningFor` uses.
TEST_F(Backend, StorageStatusReportsFreeSpace) {
    const ValueMap status = test::run(backend.getStorageStatus());
    ASSERT_TRUE(status.get("freeBytes").isInt());
    EXPECT_EQ(status.contains("warning"), status.get("freeBytes").asInt64() < (std::int64_t{2} << 30));
}

} // namespace
