// The portable capture core: the recorder channel's protocol, the mixer and the session, on
// generated PCM with stand-ins for the platform's streams and writer.

#include <gtest/gtest.h>

#include <numeric>

#include "capture_fakes.h"
#include "engine/binary_messenger.h"
#include "engine/channel_errors.h"
#include "engine/method_channel.h"
#include "host/capture/app_sources.h"
#include "host/capture/capture_mixer.h"
#include "host/capture/mic_app_capture_session.h"
#include "host/capture/mic_app_recorder_channel.h"
#include "host/capture/microphone_level_check.h"
#include "support/test_support.h"

using namespace quillmark;
using namespace quillmark::capture;
using namespace quillmark::test;

namespace {

// Returns interleaved samples, frames × channels of them: 480 stereo frames give 960 values.
std::vector<std::int16_t> constant(std::size_t frames, std::int16_t value, unsigned channels = 2) {
    return std::vector<std::int16_t>(frames * channels, value);
}

// A ramp, so that order and position of every sample can be checked.
std::vector<std::int16_t> ramp(std::size_t frames, std::int16_t first = 1, unsigned channels = 2) {
    // The ramp runs per sample, not per frame, so left and right differ. ramp(2, 5) gives 5, 6, 7,
    // 8, and values wrap modulo 30000 to stay within int16.
    std::vector<std::int16_t> samples(frames * channels);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>((first + i) % 30000);
    return samples;
}

// Wires a MicAppRecorderChannel on the host side of a MessageBus to a MethodChannel on the app
// side, so every call crosses the bus as the app's would.
struct ChannelFixture {
    MessageBus bus;
    FakePlatform platform;
    std::unique_ptr<MicAppRecorderChannel> recorder;
    // bus and platform are declared before recorder and channel, so they are built first and
    // destroyed last, outliving the recorder that refers to them.
    MethodChannel channel{kMicAppRecorderChannel, bus.app()};

    // The defaults are a 12 s start time-out and a 3 s limit for failing writes. Tests shorten
    // them to reach these paths quickly.
    explicit ChannelFixture(std::chrono::milliseconds startTimeout = std::chrono::seconds(12),
                            std::chrono::milliseconds writeFailureLimit = std::chrono::seconds(3)) {
        recorder = std::make_unique<MicAppRecorderChannel>(
            bus.host(), platform, MicAppRecorderChannel::Options{startTimeout, writeFailureLimit});
    }
    Value call(const std::string &method, Value arguments = {}) {
        // An error reply arrives as a thrown PlatformException, which errorOf relies on.
        return test::run(channel.invokeMethod(method, std::move(arguments)));
    }
    // Other tests compare the writer's path and the process id against these defaults.
    Value start(const std::string &sourceId = "42", const std::string &path = "/tmp/out.m4a") {
        return call("startRecording", Value::map({{"sourceId", sourceId}, {"outputPath", path}}));
    }
};

struct ErrorReply {
    std::string code;
    std::string message;
    Value details;
};

// Returns nullopt when the call succeeds, and an absent message becomes an empty string.
// Exceptions other than PlatformException, such as MissingPluginException, pass through.
std::optional<ErrorReply> errorOf(ChannelFixture &fixture, const std::string &method,
                                  Value arguments) {
    try {
        fixture.call(method, std::move(arguments));
    } catch (const PlatformException &e) {
        return ErrorReply{e.code(), e.message().value_or(""), e.details()};
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Channel protocol

TEST(SourceId, ReadsLikeA32BitUnsignedLongConversionOfTheWholeText) {
    // These cases show that leading whitespace and one sign are accepted, a minus wraps modulo
    // 2^32 ("-4294967295" → 2^32 − 4294967295 = 1), and overflow saturates at 0xFFFFFFFF. Zero,
    // trailing text and hex prefixes yield no id.
    const struct {
        std::string text;
        std::optional<std::uint32_t> id;
    } cases[] = {
        {"42", 42u},
        {" \t\n42", 42u},
        {"+42", 42u},
        {"-1", 0xFFFFFFFFu},
        {"-4294967295", 1u},
        {"4294967295", 0xFFFFFFFFu},
        {"99999999999", 0xFFFFFFFFu},
        {"0", std::nullopt},
        {"-0", std::nullopt},
        {"", std::nullopt},
        {" ", std::nullopt},
        {"42 ", std::nullopt},
        {"12a", std::nullopt},
        {"0x10", std::nullopt},
        {"+", std::nullopt},
        {"+-1", std::nullopt},
        {"4294967296", 0xFFFFFFFFu},
    };
    // The quotes in the failure message make whitespace-only and trailing-space cases visible.
    for (const auto &c : cases)
        EXPECT_EQ(parseSourceId(c.text), c.id) << '"' << c.text << '"';
}

TEST(OutputPath, IsStrictUtf8OrEmpty) {
    EXPECT_EQ(pathFromUtf8("/tmp/\xc3\xa9.m4a"), std::filesystem::path(u8"/tmp/\u00e9.m4a"));
    // Each text holds a byte sequence that strict UTF-8 decoding rejects, so the whole path must
    // come back empty rather than altered.
    for (const char *text : {"/tmp/\xff.m4a", "/tmp/\xc3.m4a", "/tmp/\xc0\xaf.m4a",
                             "/tmp/\xed\xa0\x80.m4a", "/tmp/\xf4\x90\x80\x80.m4a"}) {
        EXPECT_TRUE(pathFromUtf8(text).empty()) << text;
    }
}

// The source id is checked before the path, so "bad id and no path" still reports the missing
// source. The path message appears only once the id is valid.
TEST(MicAppRecorderChannel, StartRecordingRefusesInTheOrderOfItsChecks) {
    const Value goodPath("/tmp/out.m4a");
    const struct {
        const char *name;
        Value arguments;
        std::string code;
        std::string message;
    } cases[] = {
        {"no arguments", Value(), "bad_args", "Missing desktop app audio source."},
        {"arguments not a map", Value::list({"42", "/tmp/out.m4a"}), "bad_args",
         "Missing desktop app audio source."},
        {"id as an integer", Value::map({{"sourceId", 42}, {"outputPath", goodPath}}), "bad_args",
         "Missing desktop app audio source."},
        {"id 0", Value::map({{"sourceId", "0"}, {"outputPath", goodPath}}), "bad_args",
         "Missing desktop app audio source."},
        {"id with a letter", Value::map({{"sourceId", "12a"}, {"outputPath", goodPath}}),
         "bad_args", "Missing desktop app audio source."},
        {"empty id", Value::map({{"sourceId", ""}, {"outputPath", goodPath}}), "bad_args",
         "Missing desktop app audio source."},
        {"bad id and no path", Value::map({{"sourceId", "x"}}), "bad_args",
         "Missing desktop app audio source."},
        {"no path", Value::map({{"sourceId", "42"}}), "bad_args", "Missing outputPath."},
        {"path as a number", Value::map({{"sourceId", "42"}, {"outputPath", 7}}), "bad_args",
         "Missing outputPath."},
        {"empty path", Value::map({{"sourceId", "42"}, {"outputPath", ""}}), "bad_args",
         "Missing outputPath."},
    };
    // One fixture serves all cases, so each refusal must also leave nothing behind for the next
    // call.
    ChannelFixture fixture;
    for (const auto &c : cases) {
        const auto error = errorOf(fixture, "startRecording", c.arguments);
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->code, c.code) << c.name;
        EXPECT_EQ(error->message, c.message) << c.name;
        EXPECT_TRUE(error->details.isNull()) << c.name;
    }
    EXPECT_FALSE(fixture.platform.log->opened) << "nothing started";
}

TEST(MicAppRecorderChannel, FailedStartRepliesWithTheStatusAndLeavesNoSession) {
    ChannelFixture fixture;
    // openResult makes the platform's open report this status instead of success.
    fixture.platform.script->openResult = 0xA0020006; // the sound server refused
    auto error = errorOf(fixture, "startRecording",
                         Value::map({{"sourceId", "42"}, {"outputPath", "/tmp/a.m4a"}}));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, "start_failed");
    EXPECT_EQ(error->message, "Failed to start Linux mic + app audio capture.");
    // The status travels in the details as a 0x-prefixed, eight-digit uppercase hex string.
    EXPECT_EQ(error->details, Value("0xA0020006"));

    // No session was left behind: the next start begins from scratch.
    fixture.platform.script->openResult = kOk;
    // A successful start replies null. The UTF-8 path must reach the writer as the matching
    // filesystem path, and the id as the number 42.
    EXPECT_TRUE(fixture.start("42", "/tmp/\xc3\xa9.m4a").isNull());
    EXPECT_EQ(fixture.platform.log->path, std::filesystem::path(u8"/tmp/\u00e9.m4a"));
    EXPECT_EQ(fixture.platform.script->processId, std::optional<std::uint32_t>(42));
}

TEST(MicAppRecorderChannel, StartThatDoesNotOpenInTimeFailsWithTheTimeoutStatus) {
    // A 200 ms start time-out lets the open that never finishes fail within the test.
    ChannelFixture fixture(std::chrono::milliseconds(200));
    fixture.platform.script->openNeverFinishes = true;
    const auto error = errorOf(fixture, "startRecording",
                               Value::map({{"sourceId", "42"}, {"outputPath", "/tmp/a.m4a"}}));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, "start_failed");
    EXPECT_EQ(error->details, Value("0x80070102"));
    // A level of 0.0 here shows that no session was kept after the time-out.
    EXPECT_EQ(fixture.call("getLevel"), Value(0.0));

    fixture.platform.script->openNeverFinishes = false;
    EXPECT_TRUE(fixture.start().isNull()) << "no session remains after the time-out";
}

TEST(MicAppRecorderChannel, OneSessionAtATimeWithPauseLevelAndStop) {
    ChannelFixture fixture;
    WriterLog &log = *fixture.platform.log;
    EXPECT_EQ(fixture.call("getLevel"), Value(0.0)) << "before any recording";
    EXPECT_TRUE(fixture.call("pauseRecording").isNull()) << "nothing records";
    EXPECT_TRUE(fixture.call("resumeRecording").isNull()) << "nothing records";

    ASSERT_TRUE(fixture.start().isNull());
    // 480 frames are 10 ms at 48 kHz, and the writer must have received all of them before the
    // level is read.
    fixture.platform.script->feed(constant(480, 16384));
    ASSERT_TRUE(fixture.platform.script->waitUntilProcessed());
    ASSERT_EQ(log.frames(), 480u);
    // The level is the peak divided by 32767: 16384 gives about 0.50002.
    EXPECT_DOUBLE_EQ(fixture.call("getLevel").asDouble(), 16384 / 32767.0);

    const auto second = errorOf(fixture, "startRecording",
                                Value::map({{"sourceId", "7"}, {"outputPath", "/tmp/b.m4a"}}));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->code, "already_recording");
    EXPECT_EQ(second->message, "Linux mic + app audio capture is already recording.");

    EXPECT_TRUE(fixture.call("pauseRecording").isNull());
    EXPECT_EQ(fixture.call("getLevel"), Value(0.0)) << "while paused";
    // A paused session still counts as recording, so a second start is refused.
    const auto whilePaused = errorOf(fixture, "startRecording",
                                     Value::map({{"sourceId", "7"}, {"outputPath", "/tmp/b.m4a"}}));
    ASSERT_TRUE(whilePaused);
    EXPECT_EQ(whilePaused->code, "already_recording");
    EXPECT_EQ(log.path, std::filesystem::path("/tmp/out.m4a"))
        << "the running capture is untouched";
    EXPECT_TRUE(fixture.call("resumeRecording").isNull());

    EXPECT_TRUE(fixture.call("stopRecording").isNull());
    EXPECT_TRUE(log.finalised);
    EXPECT_EQ(fixture.call("getLevel"), Value(0.0)) << "after stop";
    EXPECT_TRUE(fixture.call("stopRecording").isNull()) << "a second stop does nothing";

    // Method names are matched exactly, so a case variant or an unknown name is answered as not
    // implemented.
    for (const char *method : {"StartRecording", "getlevel", "listSources", "dispose"}) {
        EXPECT_THROW(fixture.call(method), MissingPluginException) << method;
    }
}

// The checks run in this order: the system reason, the source id, whether that process is alive,
// the encoder query status, then AAC support. The first one that fails gives the reason.
TEST(MicAppRecorderChannel, PreflightAnswersWithTheFirstFailingCheck) {
    const struct {
        const char *name;
        std::optional<std::string> systemReason;
        Value sourceId;
        EncoderAvailability encoder;
        std::optional<std::string> reason; // none: ready
    } cases[] = {
        {"system check first, even without a source",
         "no sound server",
         Value(),
         {kOk, true},
         "no sound server"},
        {"no source",
         std::nullopt,
         Value(),
         {kOk, true},
         "Pick a desktop app audio source before recording."},
        {"id as an integer",
         std::nullopt,
         Value(42),
         {kOk, true},
         "Pick a desktop app audio source before recording."},
        {"id 0",
         std::nullopt,
         Value("0"),
         {kOk, true},
         "Pick a desktop app audio source before recording."},
        {"id with a letter",
         std::nullopt,
         Value("42a"),
         {kOk, true},
         "Pick a desktop app audio source before recording."},
        {"empty id",
         std::nullopt,
         Value(""),
         {kOk, true},
         "Pick a desktop app audio source before recording."},
        {"process gone",
         std::nullopt,
         Value("43"),
         {kOk, true},
         "The selected desktop app is no longer available to capture."},
        {"encoder query failed",
         std::nullopt,
         Value("42"),
         {0x80004005, false},
         "Linux recorder preflight failed: 0x80004005"},
        {"no AAC encoder",
         std::nullopt,
         Value("42"),
         {kOk, false},
         "Linux does not report support for AAC recording."},
        {"ready", std::nullopt, Value(" 42"), {kOk, true}, std::nullopt},
    };
    ChannelFixture fixture;
    // Only process 42 is alive, so the "43" case reaches the check for a gone process.
    fixture.platform.alive = {42};
    for (const auto &c : cases) {
        fixture.platform.systemReason = c.systemReason;
        fixture.platform.encoder = c.encoder;
        // A null sourceId in a case means the map omits the key entirely.
        const Value arguments =
            c.sourceId.isNull() ? Value::map({}) : Value::map({{"sourceId", c.sourceId}});
        // A ready reply carries only "ready"; a refusal adds "reason".
        const Value expected = c.reason ? Value::map({{"ready", false}, {"reason", *c.reason}})
                                        : Value::map({{"ready", true}});
        EXPECT_EQ(fixture.call("runPreflight", arguments), expected) << c.name;
    }
    // Arguments that are not a map count as no source.
    EXPECT_EQ(fixture.call("runPreflight", Value("42")),
              Value::map({{"ready", false},
                          {"reason", "Pick a desktop app audio source before recording."}}));
}

TEST(MicAppRecorderChannel, ListsSourcesPlayingFirstThenSortedIgnoringAsciiCase) {
    ChannelFixture fixture;
    // Only entry 6 is playing, so it leads. The rest are ordered by name ignoring ASCII case,
    // where '_' sorts before letters and "beta" before "b\xc3\xa9ta".
    fixture.platform.entries = {
        {6, "zz player", "zz", /*playing=*/true},
        {3, "beta", "beta-bin"},
        {1, "Alpha", ""},
        {2, "_under", "u"},
        {4, "Zed\xff", "zed"},
        {5, "b\xc3\xa9ta", "\xed\xa0\x80"},
    };
    // Entry 4 keeps its place from its raw name but is sent with an empty displayName. Entry 1's
    // empty subtitle and entry 5's unreadable subtitle are left out rather than sent empty.
    const Value expected = Value::list({
        Value::map({{"id", "6"}, {"displayName", "zz player"}, {"subtitle", "zz"}}),
        Value::map({{"id", "2"}, {"displayName", "_under"}, {"subtitle", "u"}}),
        Value::map({{"id", "1"}, {"displayName", "Alpha"}}),
        Value::map({{"id", "3"}, {"displayName", "beta"}, {"subtitle", "beta-bin"}}),
        Value::map({{"id", "5"}, {"displayName", "b\xc3\xa9ta"}}),
        Value::map({{"id", "4"}, {"displayName", ""}, {"subtitle", "zed"}}),
    });
    EXPECT_EQ(fixture.call("listAppAudioSources"), expected);
    fixture.platform.entries.clear();
    EXPECT_EQ(fixture.call("listAppAudioSources"), Value(Value::List{}));
}

// ---------------------------------------------------------------------------------------------
// Mixer

struct MixerFixture {
    // The mixer writes through writer into the shared log and stores its latest peak in level.
    std::shared_ptr<WriterLog> log = std::make_shared<WriterLog>();
    FakeWriter writer{log};
    std::atomic<double> level{0.0};
    // The format is 48 kHz stereo, so 4800 frames are the 100 ms chunk limit seen below.
    CaptureMixer mixer{writer, AudioFormat{48000, 2}, level};
};

TEST(CaptureMixer, SumsAtUnityGainWithClampAndKeepsThePeakAsLevel) {
    const struct {
        std::int16_t mic, app, out;
        double level;
    } cases[] = {
        {30000, 10000, 32767, 1.0},
        {-30000, -10000, -32768, 1.0},
        {1000, -3000, -2000, 2000 / 32767.0},
        {-32768, 0, -32768, 1.0},
        {0, 0, 0, 0.0},
        {16384, 0, 16384, 16384 / 32767.0},
    };
    for (const auto &c : cases) {
        MixerFixture f;
        f.mixer.mic().append(constant(100, c.mic));
        f.mixer.app().append(constant(100, c.app));
        ASSERT_EQ(f.mixer.mixAndWrite(false), kOk);
        EXPECT_EQ(f.log->samples, constant(100, c.out)) << c.mic << " + " << c.app;
        EXPECT_DOUBLE_EQ(f.level.load(), c.level) << c.mic << " + " << c.app;
    }
}

TEST(CaptureMixer, MicrophonePacesAndTheLastPassWritesTheLongerBuffer) {
    MixerFixture f;
    // The microphone paces each pass: with 1000 mic frames and 3000 app frames, only 1000 frames
    // are written.
    f.mixer.mic().append(constant(1000, 100));
    f.mixer.app().append(constant(3000, 1));
    ASSERT_EQ(f.mixer.mixAndWrite(false), kOk);
    EXPECT_EQ(f.log->frames(), 1000u) << "only what the microphone delivered";
    EXPECT_EQ(f.mixer.app().frames(), 2000u) << "the rest of the app waits";

    // Microphone ahead of the app: missing app audio is silence and the app buffer empties.
    f.mixer.mic().append(constant(6000, 100));
    ASSERT_EQ(f.mixer.mixAndWrite(false), kOk);
    EXPECT_EQ(f.log->frames(), 7000u);
    EXPECT_EQ(f.log->chunkFrames, (std::vector<std::uint32_t>{1000, 4800, 1200}))
        << "100 ms at most per chunk";
    EXPECT_EQ(f.log->samples[std::size_t{2} * 1000], 101);
    EXPECT_EQ(f.log->samples[std::size_t{2} * 3500], 100);
    EXPECT_TRUE(f.mixer.app().empty());

    // At stop the longer buffer decides.
    f.mixer.app().append(constant(500, 7));
    ASSERT_EQ(f.mixer.mixAndWrite(false), kOk);
    EXPECT_EQ(f.log->frames(), 7000u) << "nothing from the microphone: the app waits";
    // Only the final pass (true) writes app audio without microphone frames, padding the
    // microphone with silence.
    ASSERT_EQ(f.mixer.mixAndWrite(true), kOk);
    EXPECT_EQ(f.log->frames(), 7500u);
    EXPECT_EQ(f.log->samples.back(), 7);
}

TEST(CaptureMixer, FailedWriteKeepsTheAudioForTheNextPass) {
    MixerFixture f;
    const auto mic = ramp(6000, 1);
    const auto app = ramp(6000, 5);
    f.mixer.mic().append(mic);
    f.mixer.app().append(app);
    // A failed first chunk consumes nothing, so both buffers still hold 6000 frames.
    f.log->failures = 1;
    EXPECT_EQ(f.mixer.mixAndWrite(false), FakeWriter::kWriteFailure);
    EXPECT_EQ(f.mixer.mic().frames(), 6000u);
    EXPECT_EQ(f.mixer.app().frames(), 6000u);
    EXPECT_EQ(f.mixer.framesWritten(), 0u);

    // The second chunk fails after the first went through: only the first leaves the buffers.
    f.log->okBeforeFailure = 1;
    f.log->failures = 1;
    EXPECT_EQ(f.mixer.mixAndWrite(false), FakeWriter::kWriteFailure);
    EXPECT_EQ(f.mixer.framesWritten(), 4800u);
    EXPECT_EQ(f.mixer.mic().frames(), 1200u);
    EXPECT_EQ(f.mixer.app().frames(), 1200u);
    ASSERT_EQ(f.mixer.mixAndWrite(false), kOk);
    std::vector<std::int16_t> expected(mic.size());
    // Both ramps stay below 12005, so every sum fits in int16 and no clamping affects the expected
    // values.
    for (std::size_t i = 0; i < mic.size(); ++i)
        expected[i] = static_cast<std::int16_t>(mic[i] + app[i]);
    EXPECT_EQ(f.log->samples, expected) << "the same audio, once, in order";
    // The failed attempts did not advance the clock, so the first written chunk still starts at
    // time 0.
    EXPECT_EQ(f.log->times.front().start, 0);
}

TEST(CaptureMixer, ChunksOfVaryingSizeGetContiguousTimeStamps) {
    MixerFixture f;
    // The 9600-frame pass splits into two 4800-frame chunks, giving 9 chunks in all, hence more
    // than 8 timestamps.
    for (std::size_t frames : {1u, 441u, 960u, 4800u, 4799u, 7u, 9600u, 3u}) {
        f.mixer.mic().append(constant(frames, 1));
        ASSERT_EQ(f.mixer.mixAndWrite(false), kOk);
    }
    const auto &times = f.log->times;
    ASSERT_GT(times.size(), 8u);
    std::uint64_t frames = 0;
    for (std::size_t i = 0; i < times.size(); ++i) {
        EXPECT_EQ(times[i].startFrame, frames);
        // Times are in 100 ns units, derived from the frame count and truncated: frame 1 starts at
        // 208 (208.33). Per-chunk rounding therefore leaves a gap of 0 or 1 unit between a chunk's
        // end and the next start.
        EXPECT_EQ(times[i].start, static_cast<std::int64_t>(frames * 10'000'000 / 48000))
            << "from the frame count";
        if (i > 0) {
            const std::int64_t end = times[i - 1].start + times[i - 1].duration;
            EXPECT_LE(times[i].start - end, 1) << "chunk " << i;
            EXPECT_GE(times[i].start - end, 0) << "chunk " << i;
        }
        frames += f.log->chunkFrames[i];
        if (f.log->chunkFrames[i] == 4800) {
            // 4800 frames are exactly 100 ms, or 1'000'000 units.
            EXPECT_EQ(times[i].duration, 1'000'000);
        }
    }
    EXPECT_EQ(f.mixer.framesWritten(), frames);
}

TEST(CaptureMixer, SilentMicrophoneHoldsAtMostTwoSecondsOfAppAudioAndDropsNone) {
    MixerFixture f;
    const auto app = ramp(std::size_t{48000} * 5, 3);
    // Each step appends 9600 samples, that is 4800 frames or 100 ms of app audio, with no
    // microphone input at all.
    for (std::size_t at = 0; at < app.size(); at += std::size_t{4800} * 2) {
        f.mixer.app().append(std::span(app).subspan(at, std::size_t{4800} * 2));
        ASSERT_EQ(f.mixer.mixAndWrite(false), kOk);
        EXPECT_LE(f.mixer.app().frames(), f.mixer.maxAppLeadFrames());
    }
    // Out of 5 s fed, 3 s have been written against microphone silence, so the 2 s still held
    // equal the lead limit.
    EXPECT_EQ(f.log->frames(), 48000u * 3) << "advanced with microphone silence";
    ASSERT_EQ(f.mixer.mixAndWrite(true), kOk);
    // Microphone silence adds 0, so the output must equal the app audio sample for sample once the
    // final pass writes what was held.
    EXPECT_EQ(f.log->samples, app) << "every app sample, in order";
}

// ---------------------------------------------------------------------------------------------
// Session

// A full disk does not empty itself: writes that keep failing end the capture (audio does not
// pile up in memory), the file is finalised with what was written, and the level poll says why.
TEST(MicAppRecorderChannel, WritesThatKeepFailingEndTheCaptureWithTheReason) {
    const struct {
        const char *what;
        StatusCode failure;
        const char *reasonStart;
    } cases[] = {
        {"full disk", 0xA001001C, "Recording stopped because the disk is full."},
        {"other failure", FakeWriter::kWriteFailure,
         "Recording stopped because the recording file could not be written (0xA0010005)."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // With a 200 ms limit, continuous write failures end the capture within the test.
        ChannelFixture fixture(std::chrono::seconds(12), std::chrono::milliseconds(200));
        WriterLog &log = *fixture.platform.log;
        log.failureStatus = c.failure;
        ASSERT_TRUE(fixture.start().isNull());
        fixture.platform.script->feed(constant(480, 100));
        // The first 480 frames must reach the file before writes start failing, so the test can
        // check that they survive.
        ASSERT_TRUE(log.waitForFrames(480));
        log.failures = 1'000'000;
        fixture.platform.script->feed(constant(480, 100));
        {
            // The test waits on the log's condition variable, up to 10 s, until the writer has
            // been finalised.
            std::unique_lock lock(log.mutex);
            ASSERT_TRUE(log.changed.wait_for(lock, 10s, [&] { return log.finalised; }))
                << "the capture ends by itself";
        }
        const auto reply = errorOf(fixture, "getLevel", {});
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->code, "capture_failed");
        // rfind at position 0 is a starts-with check; the message may go on after this prefix.
        EXPECT_EQ(reply->message.rfind(c.reasonStart, 0), 0u) << reply->message;
        EXPECT_EQ(log.frames(), 480u) << "what was written stays";
        // After a failure, stopping replies null and clears the session, so the level reads 0.0
        // again.
        EXPECT_TRUE(fixture.call("stopRecording").isNull());
        EXPECT_EQ(fixture.call("getLevel"), Value(0.0)) << "a new recording starts afresh";
    }
}

// A microphone that never delivers, or whose device is gone, ends the take with the reason
// instead of recording silence for good; what the source held (the app's audio) is written.
TEST(MicAppRecorderChannel, ALostMicrophoneEndsTheCaptureWithTheReason) {
    ChannelFixture fixture;
    WriterLog &log = *fixture.platform.log;
    ASSERT_TRUE(fixture.start().isNull());
    // The microphone delivers 480 frames and the app 960, so 480 app frames are still held when
    // the microphone is lost.
    fixture.platform.script->feed(constant(480, 100), constant(960, 7));
    ASSERT_TRUE(log.waitForFrames(480));
    fixture.platform.script->lose(kErrorMicrophoneLost);
    {
        std::unique_lock lock(log.mutex);
        ASSERT_TRUE(log.changed.wait_for(lock, 10s, [&] { return log.finalised; }))
            << "the capture ends by itself";
    }
    const auto reply = errorOf(fixture, "getLevel", {});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, "capture_failed");
    EXPECT_EQ(reply->message.rfind("Recording stopped because no sound comes from the microphone", 0), 0u)
        << reply->message;
    EXPECT_EQ(reply->details, Value("0x8007048F"));
    // 480 frames are mixed while the microphone works, plus the 480 held app frames written at the
    // end, giving 960.
    EXPECT_EQ(log.frames(), 960u) << "the app's audio it held is written too";
}

TEST(MicAppCaptureSession, PauseDiscardsAudioAndAStopWhilePausedWritesNothingMore) {
    auto script = std::make_shared<SourceScript>();
    auto log = std::make_shared<WriterLog>();
    MicAppCaptureSession session(std::make_unique<FakeSource>(script),
                                 std::make_unique<FakeWriter>(log), {});
    ASSERT_EQ(session.start(42, "/tmp/s.m4a"), kOk);
    EXPECT_TRUE(session.running());
    // A second start on a running session returns kErrorBusy and leaves the running capture as it
    // was.
    EXPECT_EQ(session.start(42, "/tmp/s.m4a"), kErrorBusy);

    script->feed(ramp(100, 1));
    ASSERT_TRUE(log->waitForFrames(100));
    session.setPaused(true);
    // The 1000 frames fed while paused are dropped, not buffered, so only 100 + 200 frames reach
    // the file.
    script->feed(constant(500, 9), constant(500, 9));
    ASSERT_TRUE(script->waitUntilProcessed());
    session.setPaused(false);
    script->feed(ramp(200, 201));
    ASSERT_TRUE(log->waitForFrames(300));
    EXPECT_EQ(log->frames(), 300u) << "the paused audio is gone";
    // Timestamps follow the written frames, not the elapsed audio, so the last chunk ends at frame
    // 300.
    EXPECT_EQ(log->times.back().startFrame + log->chunkFrames.back(), 300u)
        << "no gap in the time stamps";

    session.setPaused(true);
    // These 50 paused frames are still discarded when stop drains the source, so the file stays at
    // 300 frames.
    script->feed(constant(50, 9));
    const auto beforeStop = std::chrono::steady_clock::now();
    session.stop();
    const auto afterStop = std::chrono::steady_clock::now();
    EXPECT_FALSE(session.running());
    // The source is told when the take ends before it hands on the rest.
    ASSERT_TRUE(script->endedAt);
    EXPECT_GE(*script->endedAt, beforeStop);
    EXPECT_LE(*script->endedAt, afterStop);
    EXPECT_TRUE(script->lastDrainAfterEnd);
    EXPECT_EQ(log->frames(), 300u);
    EXPECT_TRUE(log->finalised);
    EXPECT_EQ(session.level(), 0.0);
}

TEST(MicrophoneLevelCheck, TheCheckItReplacesRunsUntilItsOwnStreamFlows) {
    enum class Then { Flows, Fails, IsStopped };
    for (const Then then : {Then::Flows, Then::Fails, Then::IsStopped}) {
        SCOPED_TRACE(static_cast<int>(then));
        auto oldGate = std::make_shared<SourceScript>();
        auto previous = std::make_shared<capture::MicrophoneLevelCheck>(
            std::make_unique<FakeSource>(oldGate), "");
        previous->start();
        auto newGate = std::make_shared<SourceScript>();
        // startHeld keeps the new source's start pending until letStart, so the handover can be
        // observed while the new stream waits.
        newGate->startHeld = true;
        capture::MicrophoneLevelCheck next(std::make_unique<FakeSource>(newGate), "other");
        next.start(std::move(previous));
        // Time for a check that ended its predecessor at once to have done so.
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(oldGate->isClosed()) << "the old check runs while the new stream waits";
        switch (then) {
        case Then::Flows:
            // Started, but no audio yet: a stream whose first data is late does not flow.
            newGate->letStart();
            ASSERT_TRUE(newGate->waitUntilProcessed());
            EXPECT_FALSE(oldGate->isClosed()) << "the old check runs until the new one hears";
            // Only actual audio counts as flowing, so the old check may close only after these
            // samples.
            newGate->feed(std::vector<std::int16_t>(96, 1));
            EXPECT_TRUE(oldGate->waitUntilClosed());
            EXPECT_EQ(next.failure(), kOk);
            EXPECT_FALSE(newGate->isClosed());
            break;
        case Then::Fails:
            // When the new stream fails to start, both streams close and failure() reports the
            // start status.
            newGate->letStart(kErrorFail);
            EXPECT_TRUE(oldGate->waitUntilClosed()) << "no check of the device no longer chosen";
            EXPECT_TRUE(newGate->waitUntilClosed());
            EXPECT_EQ(next.failure(), kErrorFail);
            break;
        case Then::IsStopped:
            next.stop();
            EXPECT_TRUE(oldGate->isClosed()) << "nothing runs on after a stop";
            break;
        }
        // stop runs in every branch, so the IsStopped branch also covers a repeated stop.
        // Afterwards neither stream may remain open.
        next.stop();
        EXPECT_TRUE(oldGate->isClosed());
        EXPECT_TRUE(newGate->isClosed());
    }
}

} // namespace
