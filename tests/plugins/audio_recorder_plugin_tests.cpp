// The microphone recorder plug-in against a private PulseAudio server (started once for this
// binary) whose default input plays a 440 Hz sine.

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "audio_probe.h"
#include "engine/binary_messenger.h"
#include "engine/channel_errors.h"
#include "engine/event_channel.h"
#include "engine/method_channel.h"
#include "plugins/audio_recorder/audio_recorder_plugin.h"
#include "sound_server.h"
#include "support/test_support.h"

using namespace quillmark;
using namespace quillmark::plugins;
using namespace quillmark::test;

namespace {


struct Fixture {
    MessageBus bus;
    AudioRecorderPlugin plugin{bus.host(), createPlatformRecorderBackend()};
    MethodChannel channel{kAudioRecorderChannel, bus.app()};

    Value call(const std::string &method, Value arguments = {}) {
        return test::run(channel.invokeMethod(method, std::move(arguments)));
    }
    std::string errorCode(const std::string &method, Value arguments) {
        try {
            call(method, std::move(arguments));
        } catch (const PlatformException &e) {
            return e.code();
        }
        return "no error";
    }
    // Starts the level check of `device` (none: the default input) and waits until it hears
    // something, as the dashboard's meter shows it before Record is pressed.
    bool levelCheckHears(const char *device = nullptr) {
        EventChannel amplitude(kAudioRecorderAmplitudeChannel, bus.app());
        const auto subscription = amplitude.listen(Value::map({{"intervalMs", 20}}));
        double loudest = -160;
        QObject::connect(subscription.get(), &EventSubscription::event,
                         [&loudest](const Value &event) { loudest = event.asMap().get("max").asDouble(); });
        call("startLevelCheck", device != nullptr ? Value::map({{"device", device}}) : Value());
        QElapsedTimer waited;
        waited.start();
        while (loudest < -30 && waited.elapsed() < 8000) spin(20);
        subscription->cancel();
        return loudest >= -30;
    }
};

Value micConfig() {
    return Value::map({{"encoder", "aacLc"},
                       {"bitRate", 128000},
                       {"sampleRate", 48000},
                       {"numChannels", 1},
                       {"autoGain", false},
                       {"echoCancel", false},
                       {"noiseSuppress", false}});
}

TEST(AudioRecorderPlugin, AnswersTheQueriesAndRefusesBadStarts) {
    Fixture f;
    EXPECT_EQ(f.call("hasPermission"), Value(true));
    std::vector<std::string> devices;
    const Value listed = f.call("listInputDevices");
    for (const Value &device : listed.asList()) {
        devices.push_back(device.asMap().get("id").asString());
        EXPECT_TRUE(device.asMap().get("label").isString());
    }
    EXPECT_EQ(devices, (std::vector<std::string>{"mic", kRoomMicrophone}))
        << "outputs' monitors are not microphones";
    EXPECT_EQ(f.call("isEncoderSupported", Value::map({{"encoder", "aacLc"}})), Value(true));
    EXPECT_EQ(f.call("isEncoderSupported", Value::map({{"encoder", "opus"}})), Value(false));
    EXPECT_EQ(f.call("isEncoderSupported"), Value(false));

    const std::string path = soundServer().scratchPath(QStringLiteral("refused.m4a")).toStdString();
    const auto withConfig = [&path](const char *key, Value value) {
        ValueMap config = micConfig().asMap();
        config.set(key, std::move(value));
        return Value::map({{"path", path}, {"config", std::move(config)}});
    };
    const struct {
        const char *name;
        Value arguments;
        std::string code;
    } cases[] = {
        {"no arguments", Value(), "bad_args"},
        {"empty path", Value::map({{"path", ""}, {"config", micConfig()}}), "bad_args"},
        {"config not a map", Value::map({{"path", path}, {"config", "aacLc"}}), "bad_args"},
        {"three channels", withConfig("numChannels", 3), "bad_args"},
        {"rate as text", withConfig("sampleRate", "48000"), "bad_args"},
        {"another encoder", withConfig("encoder", "opus"), "unsupported_encoder"},
        {"unknown device", withConfig("device", "no-such-mic"), "start_failed"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(f.errorCode("start", c.arguments), c.code) << c.name;
    EXPECT_EQ(f.call("stop"), Value()) << "nothing was recording";
    EXPECT_THROW(f.call("record"), MissingPluginException);

    EventChannel amplitude(kAudioRecorderAmplitudeChannel, f.bus.app());
    const auto subscription = amplitude.listen(Value::map({{"intervalMs", 0}}));
    std::exception_ptr refused;
    QObject::connect(subscription.get(), &EventSubscription::error,
                     [&refused](std::exception_ptr e) { refused = std::move(e); });
    QEventLoop loop;
    QObject::connect(subscription.get(), &EventSubscription::error, &loop, &QEventLoop::quit);
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    loop.exec();
    ASSERT_TRUE(refused) << "a zero interval is refused";
}

TEST(AudioRecorderPlugin, RecordsTheMicrophoneInMonoWithPauseAndReportsAmplitude) {
    Fixture f;
    EventChannel amplitude(kAudioRecorderAmplitudeChannel, f.bus.app());
    const std::string path = soundServer().scratchPath(QStringLiteral("mic.m4a")).toStdString();
    // As in the app, the input's level check runs when the take starts.
    ASSERT_TRUE(f.levelCheckHears());
    ASSERT_TRUE(f.call("start", Value::map({{"path", path}, {"config", micConfig()}})).isNull());
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(
        f.errorCode("start", Value::map({{"path", path + ".2.m4a"}, {"config", micConfig()}})),
        "already_recording");

    // Amplitude every 100 ms: wait for six events and look at their spacing and values.
    const auto subscription = amplitude.listen(Value::map({{"intervalMs", 100}}));
    std::vector<qint64> arrivals;
    std::vector<Value> events;
    QEventLoop loop;
    QElapsedTimer since;
    since.start();
    QObject::connect(subscription.get(), &EventSubscription::event, &loop, [&](const Value &event) {
        arrivals.push_back(since.elapsed());
        events.push_back(event);
        if (events.size() == 6) loop.quit();
    });
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    ASSERT_EQ(events.size(), 6u);
    // The events keep a 100 ms schedule: one that comes late (the loop was busy) is followed
    // by one on time, so single gaps vary, but five of them span about 500 ms.
    for (std::size_t i = 1; i < arrivals.size(); ++i)
        EXPECT_LT(arrivals[i] - arrivals[i - 1], 400) << "event " << i;
    EXPECT_GT(arrivals.back() - arrivals.front(), 350);
    EXPECT_LT(arrivals.back() - arrivals.front(), 1000);
    // The sine of the test microphone peaks at half of full scale, -6 dBFS.
    const double current = events.back().asMap().get("current").asDouble();
    EXPECT_NEAR(current, -6.0, 1.0);
    EXPECT_GE(events.back().asMap().get("max").asDouble(), current);
    subscription->cancel();

    ASSERT_TRUE(f.call("pause").isNull());
    QElapsedTimer paused;
    paused.start();
    spin(700);
    ASSERT_TRUE(f.call("resume").isNull());
    const double pausedFor = static_cast<double>(paused.elapsed()) / 1000.0;
    spin(500);
    EXPECT_EQ(f.call("stop"), Value(path));
    const double recorded = static_cast<double>(clock.elapsed()) / 1000.0 - pausedFor;
    EXPECT_EQ(f.call("stop"), Value()) << "already stopped";

    const DecodedAudio audio = decodeAudioFile(path);
    EXPECT_EQ(audio.codec, "aac");
    EXPECT_EQ(audio.profile, "LC");
    EXPECT_EQ(audio.sampleRate, 48000);
    EXPECT_EQ(audio.channels, 1);
    EXPECT_NEAR(audio.seconds(), recorded, 0.3);
    // Before the pause: the cut there joins the sine at another phase.
    if (soundServer().isPipeWire()) {
        // A busy machine makes PipeWire's graph skip a cycle now and then, which breaks the
        // sine; the unbroken check runs on PulseAudio.
        EXPECT_GE(tenthsAtLevel(audio.between(0.1, 0.6), 48000, kMicToneHz, 0.5).atLevel, 4u);
    } else {
        EXPECT_NEAR(toneAmplitude(audio.between(0.1, 0.6), 48000, kMicToneHz), 0.5, 0.05);
    }
}

// Between recordings the level of the chosen input shows, so a user sees that the microphone
// works before pressing Record; a recording's start ends the check and frees the device.
TEST(AudioRecorderPlugin, LevelCheckFollowsTheChosenInputUntilARecordingStarts) {
    Fixture f;
    EventChannel amplitude(kAudioRecorderAmplitudeChannel, f.bus.app());
    const auto subscription = amplitude.listen(Value::map({{"intervalMs", 50}}));
    double current = 0;
    QObject::connect(subscription.get(), &EventSubscription::event,
                     [&current](const Value &event) { current = event.asMap().get("current").asDouble(); });
    const auto settles = [&current](const std::function<bool(double)> &condition) {
        QElapsedTimer waited;
        waited.start();
        while (!condition(current) && waited.elapsed() < 5000) spin(20);
        return condition(current);
    };

    // The default input: the test microphone's -6 dBFS tone.
    EXPECT_TRUE(f.call("startLevelCheck").isNull());
    EXPECT_TRUE(settles([](double db) { return db > -7.0 && db < -5.0; })) << current;
    // The room microphone hears nothing until something plays.
    EXPECT_TRUE(f.call("startLevelCheck", Value::map({{"device", kRoomMicrophone}})).isNull());
    EXPECT_TRUE(settles([](double db) { return db < -60.0; })) << current;
    {
        TonePlayer player(soundServer(), 1000, 10, QStringLiteral("Room"));
        EXPECT_TRUE(settles([](double db) { return db > -20.0; })) << current;
    }
    EXPECT_EQ(f.errorCode("startLevelCheck", Value::map({{"device", 5}})), "bad_args");

    // Takes start while the check of their device runs, as Record is pressed in the app, and
    // nothing checks after them. Each file holds what was said from the moment its take was
    // asked for: beside the check's flowing stream the take's own needs no wait (alone, on a
    // source at the server's default latency, a new stream's first audio comes up to 2 s late).
    struct Take {
        const char *device; // none: the default input
        double hz;          // what it hears
        double otherHz;     // what the other input hears
    };
    TonePlayer player(soundServer(), 1000, 20, QStringLiteral("Room"));
    for (const Take &take : {Take{kRoomMicrophone, 1000, kMicToneHz}, Take{nullptr, kMicToneHz, 1000}}) {
        SCOPED_TRACE(take.device != nullptr ? take.device : "the default input");
        ASSERT_TRUE(f.call("startLevelCheck", take.device != nullptr ? Value::map({{"device", take.device}}) : Value())
                        .isNull());
        EXPECT_TRUE(settles([](double db) { return db > -20.0; })) << current;
        const std::string path =
            soundServer().scratchPath(QStringLiteral("after-check-%1.m4a").arg(take.hz)).toStdString();
        ValueMap config = micConfig().asMap();
        if (take.device != nullptr) config.set("device", take.device);
        QElapsedTimer clock;
        clock.start();
        ASSERT_TRUE(f.call("start", Value::map({{"path", path}, {"config", std::move(config)}})).isNull());
        EXPECT_EQ(f.errorCode("startLevelCheck", Value()), "already_recording");
        spin(1200);
        EXPECT_EQ(f.call("stop"), Value(path));
        const double recorded = static_cast<double>(clock.elapsed()) / 1000.0;
        EXPECT_TRUE(settles([](double db) { return db == -160.0; })) << current;
        const DecodedAudio audio = decodeAudioFile(path);
        EXPECT_NEAR(audio.seconds(), recorded, 0.3) << "from the moment the take was asked for";
        EXPECT_GT(toneAmplitude(audio.between(0.3, audio.seconds() - 0.1), 48000, take.hz), 0.01)
            << "the chosen input";
        EXPECT_LT(toneAmplitude(audio.between(0.3, audio.seconds() - 0.1), 48000, take.otherHz), 0.001)
            << "not the other input";
    }
    EXPECT_TRUE(f.call("stopLevelCheck").isNull());
}

// A take counts from the moment it was asked for: its file is as long as the take, and every
// click the input heard lies where it was heard, counted from that moment. That holds also
// when the level check has only just (re)started: on an idle source a new stream gets its first
// audio up to 2 s late, and what the server delivered to no reader before then can be in no
// file (there it is silence, and the file keeps the take's length).
TEST(AudioRecorderPlugin, ATakeCountsFromTheMomentItWasAskedFor) {
    Fixture f;
    ClickPlayer clicks(soundServer());

    struct Case {
        const char *what;
        const char *flowingCheck; // a check that runs and hears before the take's check starts
    };
    const Case cases[] = {{"right after the level check starts", nullptr},
                          {"right after the level check restarts", kRoomMicrophone},
                          {"right after the microphone changed", "mic"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.flowingCheck != nullptr) ASSERT_TRUE(f.levelCheckHears(c.flowingCheck));
        ASSERT_TRUE(f.call("startLevelCheck", Value::map({{"device", kRoomMicrophone}})).isNull());
        const std::string path =
            soundServer().scratchPath(QStringLiteral("asked-%1.m4a").arg(&c - cases)).toStdString();
        ValueMap config = micConfig().asMap();
        config.set("device", kRoomMicrophone);
        // A reader made at the same moment hears what any new reader could.
        SourceTap tap(kRoomMicrophone, 2);
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_TRUE(f.call("start", Value::map({{"path", path}, {"config", std::move(config)}})).isNull());
        ASSERT_TRUE(tap.waitFor(2.2, 10000)) << "the room microphone delivers nothing";
        const auto secondsSince = [asked](std::chrono::steady_clock::time_point at) {
            return std::chrono::duration<double>(at - asked).count();
        };
        const double stopAsked = secondsSince(std::chrono::steady_clock::now());
        EXPECT_EQ(f.call("stop"), Value(path));
        const double stopDone = secondsSince(std::chrono::steady_clock::now());
        EXPECT_TRUE(f.call("stopLevelCheck").isNull());

        const DecodedAudio audio = decodeAudioFile(path);
        const double delivered = secondsSince(*tap.firstHeard());
        SCOPED_TRACE(testing::Message() << "the server's first audio came " << delivered
                                        << " s after the take was asked for");
        // The decoder gives up to one AAC frame (21 ms) of padding after the end.
        EXPECT_GE(audio.seconds(), stopAsked - 0.02) << "the file holds the take from its start";
        EXPECT_LE(audio.seconds(), stopDone + 0.03) << "and no more";
        // Every click heard from 100 ms after the start (or after the server first delivered)
        // until shortly before the stop is in the file, where it was heard. PipeWire's headless
        // graph may skip a 21 ms cycle on one path.
        const double slack = soundServer().isPipeWire() ? 0.05 : 0.03;
        const std::vector<double> inFile = clickOnsets(audio.mono);
        std::size_t checked = 0;
        for (const double at : clickOnsets(tap.channel(0))) {
            const double heard = delivered + at;
            if (heard < 0.1 || heard > stopAsked - 0.1) continue;
            ++checked;
            double nearest = 1e9;
            for (const double other : inFile)
                nearest = std::min(nearest, std::abs(other - heard));
            EXPECT_LT(nearest, slack) << "the click heard " << heard << " s after the start";
        }
        EXPECT_GE(checked, 2u) << "clicks to compare";
    }
}

TEST(AudioRecorderPlugin, WithoutASoundServerThereIsNoPermission) {
    Fixture f;
    const QByteArray address = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER",
            "unix:" + QDir::temp().filePath(QStringLiteral("no-such-server")).toUtf8());
    EXPECT_EQ(f.call("hasPermission"), Value(false));
    EXPECT_EQ(f.call("listInputDevices"), Value(Value::List{}));
    try {
        f.call("start",
               Value::map({{"path", soundServer().scratchPath(QStringLiteral("x.m4a")).toStdString()}}));
        ADD_FAILURE() << "started without a sound server";
    } catch (const PlatformException &e) {
        EXPECT_EQ(e.code(), "start_failed");
        EXPECT_EQ(e.details(), Value("0xA0020006"));
    }
    qputenv("PULSE_SERVER", address);
}

} // namespace
