// The WASAPI source under wine. The microphone is real: wine's PulseAudio driver records the
// test sound server's default source, a 440 Hz sine (sound_server.sh). Process loopback is
// not there under wine, so the app stream comes from the fakes.

#include <gtest/gtest.h>

#include <mmdeviceapi.h>

#include <algorithm>
#include <cmath>

#include "com_fakes.h"
#include "host/capture/windows/com_ref.h"
#include "host/capture/windows/wasapi_capture_source.h"
#include "host/windows/text_conversion.h"
#include "tone.h"

using namespace std::chrono_literals;
using namespace quillmark::capture;
using namespace quillmark::capture::windows_audio;

namespace {

const std::atomic<bool> kNotCancelled{false};

std::string defaultEndpointId(EDataFlow flow) {
    ComRef<IMMDeviceEnumerator> devices;
    ComRef<IMMDevice> device;
    LPWSTR id = nullptr;
    if (FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                __uuidof(IMMDeviceEnumerator), devices.putVoid())) ||
        FAILED(devices->GetDefaultAudioEndpoint(flow, eConsole, device.put())) ||
        FAILED(device->GetId(&id))) {
        return {};
    }
    std::string text = quillmark::host::windows::toUtf8(id).value_or(std::string());
    CoTaskMemFree(id);
    return text;
}

// The source on this thread as the capture session drives it.
class SourceOnThisThread {
public:
    explicit SourceOnThisThread(WasapiCaptureSource::Options options = {})
        : source(std::move(options)) {
        entered = source.enterCaptureThread();
    }
    ~SourceOnThisThread() {
        source.close();
        if (!failed(entered)) source.leaveCaptureThread();
    }
    // Waits and drains until the microphone has delivered `frames` frames after the silence
    // the take begins with (at most 10 s).
    std::span<const std::int16_t> collect(std::size_t frames) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        const auto heard = [&] { return afterLeadingSilence(mic.view(), mic.channels()); };
        while (heard().size() < frames * mic.channels() &&
               std::chrono::steady_clock::now() < deadline) {
            source.wait(100ms);
            source.drain(mic, app, false);
        }
        return heard();
    }

    WasapiCaptureSource source;
    StatusCode entered;
    SampleBuffer mic{2};
    SampleBuffer app{2};
};

using Packet = fakes::FakeCaptureClient::Packet;

// 100-ns units, the performance counter's as WASAPI gives it.
constexpr std::int64_t kTakeStart = 1'000'000'000; // 100 s after boot

// When frame `frame` of a stream whose clock runs at `rate` was heard, on the performance
// counter, for a stream whose frame 0 was heard at `zero`.
std::int64_t counterAt(std::int64_t zero, std::int64_t frame, double rate = 48000) {
    return zero + static_cast<std::int64_t>(static_cast<double>(frame) * 1e7 / rate);
}

// A take through fakes of both streams on a simulated performance counter: each packet carries
// the stamps a device would give it, and the test says when "now" is.
struct FakeTake {
    std::int64_t now = kTakeStart;
    fakes::FakeAudioClient micClient;
    fakes::FakeAudioClient appClient;
    fakes::FakeActivation activation;
    std::optional<SourceOnThisThread> capture;

    explicit FakeTake(std::chrono::milliseconds silenceLimit = 5000ms) {
        activation.operation.activated = &appClient;
        capture.emplace(
            WasapiCaptureSource::Options{activation.function(), 10s, silenceLimit,
                                         [this](const std::string &, IAudioClient **client) {
                                             micClient.AddRef();
                                             *client = &micClient;
                                             return kOk;
                                         },
                                         [this] { return now; }});
    }
    ~FakeTake() {
        capture.reset();
        activation.finish();
    }
    // Opened at `now`, the take's first moment.
    StatusCode start(std::optional<std::uint32_t> app = 4242u) {
        if (failed(capture->entered)) return capture->entered;
        const StatusCode opened = capture->source.open({app, {}, {48000, 2}}, kNotCancelled);
        return failed(opened) ? opened : capture->source.start(kNotCancelled);
    }
    void drain(bool last = false) { capture->source.drain(capture->mic, capture->app, last); }
    std::vector<std::int16_t> app() const {
        return {capture->app.view().begin(), capture->app.view().end()};
    }
};

} // namespace

TEST(WasapiCaptureSource, RecordsTheMicrophoneInTheTargetFormat) {
    const struct {
        AudioFormat format;
        bool byEndpointId;
    } cases[] = {
        {{48000, 2}, false},
        {{48000, 1}, true},
        {{16000, 1}, false},
    };
    for (const auto &entry : cases) {
        SCOPED_TRACE(testing::Message()
                     << entry.format.sampleRate << " Hz, " << entry.format.channels << " channel(s)"
                     << (entry.byEndpointId ? ", by endpoint id" : ""));
        SourceOnThisThread capture;
        ASSERT_EQ(capture.entered, kOk);
        capture.mic = SampleBuffer(entry.format.channels);
        CaptureTarget target{std::nullopt, {}, entry.format};
        if (entry.byEndpointId) {
            target.microphone = defaultEndpointId(eCapture);
            ASSERT_FALSE(target.microphone.empty());
        }
        ASSERT_EQ(capture.source.open(target, kNotCancelled), kOk);
        ASSERT_EQ(capture.source.start(kNotCancelled), kOk);
        // Half a second is a few hundred periods of the tone.
        const std::span<const std::int16_t> heard = capture.collect(entry.format.sampleRate / 2);
        ASSERT_GE(heard.size(), std::size_t{entry.format.sampleRate} / 2 * entry.format.channels);
        EXPECT_TRUE(capture.app.empty());
        for (unsigned channel = 0; channel < entry.format.channels; ++channel) {
            const Tone tone =
                findTone(heard, entry.format.channels, channel, entry.format.sampleRate);
            EXPECT_NEAR(tone.frequency, kMicToneHz, 10.0) << "channel " << channel;
            EXPECT_GT(tone.peak, 1000) << "channel " << channel;
        }
    }
}

TEST(WasapiCaptureSource, RefusesAMicrophoneThatDoesNotExist) {
    SourceOnThisThread capture;
    ASSERT_EQ(capture.entered, kOk);
    constexpr StatusCode kNotFound = 0x80070490; // E_NOTFOUND
    const CaptureTarget unknown{
        std::nullopt, "{0.0.1.00000000}.{7c1b0d3e-0000-4000-8000-000000000000}", {48000, 2}};
    EXPECT_EQ(capture.source.open(unknown, kNotCancelled), kNotFound);
    const CaptureTarget speakers{std::nullopt, defaultEndpointId(eRender), {48000, 2}};
    ASSERT_FALSE(speakers.microphone.empty());
    EXPECT_EQ(capture.source.open(speakers, kNotCancelled), kNotFound);
    const CaptureTarget invalidText{std::nullopt, "\xFF", {48000, 2}};
    EXPECT_EQ(capture.source.open(invalidText, kNotCancelled), kErrorInvalidArg);
}

TEST(WasapiCaptureSource, WakeCutsAWaitShort) {
    WasapiCaptureSource source;
    auto began = std::chrono::steady_clock::now();
    source.wait(50ms);
    EXPECT_GE(std::chrono::steady_clock::now() - began, 40ms); // a tick early at most
    source.wake();
    began = std::chrono::steady_clock::now();
    source.wait(10s);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

// The app stream through a fake process-loopback client: how it is opened, started, drained
// (silent packets as zeros), placed beside the microphone by its stamps, and released.
TEST(WasapiCaptureSource, CapturesTheAppThroughProcessLoopback) {
    FakeTake take;
    take.appClient.capture.packets = {
        Packet{{1, -1, 2, -2, 3, -3}, 3, 0, 0, counterAt(kTakeStart, 0)},
        Packet{{99, 99, 99, 99}, 2, AUDCLNT_BUFFERFLAGS_SILENT, 3, counterAt(kTakeStart, 3)},
        Packet{{}, 1, 0, 5, counterAt(kTakeStart, 5)},
        Packet{{7, 8}, 1, 0, 6, counterAt(kTakeStart, 6)},
    };
    take.micClient.capture.packets = {
        Packet{std::vector<std::int16_t>(14, 5), 7, 0, 0, counterAt(kTakeStart, 0)}};
    ASSERT_EQ(take.start(), kOk);
    const fakes::FakeAudioClient &client = take.appClient;
    EXPECT_EQ(take.activation.parameters.ProcessLoopbackParams.TargetProcessId, 4242u);
    ASSERT_TRUE(client.initialized);
    EXPECT_EQ(client.shareMode, AUDCLNT_SHAREMODE_SHARED);
    EXPECT_EQ(client.streamFlags, 0x80060000u); // auto-convert, loopback, event-driven
    EXPECT_EQ(client.bufferDuration, 2'000'000) << "200 ms: a late wake-up loses nothing";
    EXPECT_EQ(client.periodicity, 0);
    EXPECT_FALSE(client.sessionGuid);
    EXPECT_EQ(client.format.wFormatTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(client.format.nChannels, 2);
    EXPECT_EQ(client.format.nSamplesPerSec, 48000u);
    EXPECT_EQ(client.format.nAvgBytesPerSec, 192000u);
    EXPECT_EQ(client.format.nBlockAlign, 4);
    EXPECT_EQ(client.format.wBitsPerSample, 16);
    EXPECT_EQ(client.format.cbSize, 0);
    EXPECT_NE(client.event, nullptr);
    EXPECT_EQ(client.starts, 1);
    EXPECT_EQ(take.micClient.streamFlags, 0x80040000u); // auto-convert, event-driven

    // The app's event wakes the wait like the microphone's.
    SetEvent(client.event);
    take.capture->source.wait(10s);
    take.now = counterAt(kTakeStart, 7);
    take.drain(true);
    EXPECT_EQ(take.app(), (std::vector<std::int16_t>{1, -1, 2, -2, 3, -3, 0, 0, 0, 0, 0, 0, 7, 8}));
    EXPECT_EQ(take.capture->mic.frames(), 7u);

    take.capture->source.close();
    EXPECT_EQ(client.stops, 1);
    take.capture.reset();
    EXPECT_EQ(take.activation.finish(), 0);
    EXPECT_EQ(client.references(), 1u);
    EXPECT_EQ(client.capture.references(), 1u);
    EXPECT_EQ(take.micClient.references(), 1u);
    EXPECT_EQ(take.activation.operation.references(), 1u);
}

TEST(WasapiCaptureSource, ReleasesTheAppClientWhenOpeningItFails) {
    const struct {
        const char *what;
        HRESULT initialize;
        HRESULT getService;
    } cases[] = {
        {"Initialize fails", AUDCLNT_E_UNSUPPORTED_FORMAT, S_OK},
        {"GetService fails", S_OK, AUDCLNT_E_DEVICE_INVALIDATED},
    };
    for (const auto &entry : cases) {
        SCOPED_TRACE(entry.what);
        fakes::FakeAudioClient client;
        client.initializeResult = entry.initialize;
        client.getServiceResult = entry.getService;
        fakes::FakeActivation activation;
        activation.operation.activated = &client;
        SourceOnThisThread capture({activation.function(), 10s});
        ASSERT_EQ(capture.entered, kOk);
        EXPECT_EQ(capture.source.open({4242u, {}, {48000, 2}}, kNotCancelled),
                  static_cast<StatusCode>(FAILED(entry.initialize) ? entry.initialize
                                                                   : entry.getService));
        capture.source.close();
        EXPECT_EQ(activation.finish(), 0);
        EXPECT_EQ(client.references(), 1u);
        EXPECT_EQ(client.starts, 0);
    }
}

// A packet after a gap the engine reports is preceded by silence of the gap's length (by its
// device position), so what follows stays where its stamp says. The first packet's flag is no
// gap, and a packet whose stamps the engine marks as wrong follows the one before it.
TEST(WasapiCaptureSource, FillsAReportedGapWithSilenceOfItsLength) {
    FakeTake take;
    constexpr DWORD kGap = AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
    const auto at = [](std::int64_t position) { return counterAt(kTakeStart, position - 1000); };
    take.appClient.capture.packets = {
        Packet{{1, 1, 2, 2}, 2, kGap, 1000, at(1000)},
        Packet{{3, 3}, 1, 0, 1002, at(1002)},
        Packet{{4, 4, 5, 5}, 2, kGap, 1006, at(1006)}, // frames 1003 to 1005 were lost
        Packet{{6, 6}, 1, kGap | AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR, 5000, 7},
        Packet{{7, 7}, 1, 0, 1009, at(1009)},
    };
    take.micClient.capture.packets = {
        Packet{std::vector<std::int16_t>(20, 9), 10, 0, 0, counterAt(kTakeStart, 0)}};
    EXPECT_TRUE(take.capture->source.proAudioTask()) << "the capture thread is an MMCSS task";
    ASSERT_EQ(take.start(), kOk);
    take.now = counterAt(kTakeStart, 10);
    take.drain(true);
    EXPECT_EQ(take.app(), (std::vector<std::int16_t>{1, 1, 2, 2, 3, 3, 0, 0, 0, 0,
                                                     0, 0, 4, 4, 5, 5, 6, 6, 7, 7}));
    EXPECT_EQ(take.capture->source.discontinuities(), 2u);
}

// Process loopback's device going away leaves the microphone recording alone: the take goes
// on, and the app client is stopped and released.
TEST(WasapiCaptureSource, AnAppStreamThatIsGoneLeavesTheMicrophoneAlone) {
    FakeTake take;
    take.appClient.capture.packets = {Packet{{1, 1}, 1, 0, 0, counterAt(kTakeStart, 0)}};
    take.appClient.capture.afterPackets = AUDCLNT_E_DEVICE_INVALIDATED;
    ASSERT_EQ(take.start(), kOk);
    std::int64_t micFrames = 0;
    for (int round = 0; round < 100; ++round) { // a second in 10 ms packets
        take.micClient.capture.packets.push_back(Packet{std::vector<std::int16_t>(960, 3), 480, 0,
                                                        UINT64(micFrames),
                                                        counterAt(kTakeStart, micFrames)});
        micFrames += 480;
        take.now = counterAt(kTakeStart, micFrames);
        take.drain();
        if (round == 0) {
            EXPECT_EQ(take.appClient.stops, 1);
            EXPECT_EQ(take.appClient.capture.references(), 1u) << "released when it went";
        }
    }
    take.drain(true);
    EXPECT_EQ(take.capture->source.failure(), kOk);
    EXPECT_EQ(take.capture->mic.frames(), 48000u) << "the microphone goes on";
    const std::vector<std::int16_t> app = take.app();
    ASSERT_EQ(app.size(), 96000u);
    EXPECT_EQ(app[0], 1) << "what the app delivered before it went is kept";
    EXPECT_EQ(std::count(app.begin(), app.end(), 0), 95998) << "then silence";
    take.capture.reset();
    EXPECT_EQ(take.appClient.stops, 1);
    EXPECT_EQ(take.activation.finish(), 0);
    EXPECT_EQ(take.appClient.references(), 1u);
}

// Two devices whose clocks drift apart, over a long take with gaps: the app stays in step with
// the microphone by the packets' stamps. Mixed by position, the two would be 75 ms apart after
// these six minutes. Every 10 ms packet carries the moment it was heard (in ms: seconds on the
// left, the rest on the right), so where a packet lands beside the other stream shows how far
// apart the two are in the file.
TEST(WasapiCaptureSource, KeepsTheAppInStepWithTheMicrophoneWhenTheirClocksDrift) {
    constexpr std::int64_t kTakeMs = 6 * 60 * 1000;
    constexpr std::int64_t kPacket = 480;
    const struct {
        const char *what;
        double micRate, appRate; // the devices' frames per second of the performance counter
    } cases[] = {
        {"the output runs fast", 48000, 48010},
        {"the microphone runs fast", 48010, 48000},
    };
    for (const auto &entry : cases) {
        SCOPED_TRACE(entry.what);
        FakeTake take;
        ASSERT_EQ(take.start(), kOk);
        struct Stream {
            double rate;
            fakes::FakeCaptureClient &client;
            std::int64_t frame = 0;    // the next packet's first frame, by the device's count
            std::int64_t position = 0; // ... and its device position (gaps skip ahead)
        };
        Stream mic{entry.micRate, take.micClient.capture};
        Stream app{entry.appRate, take.appClient.capture};
        const auto heardMs = [](const Stream &stream) {
            return static_cast<double>(stream.frame) * 1000.0 / stream.rate;
        };
        // Packets each stream has delivered by `nowMs`. A gap: the engine lost `lostMs` before
        // the packet heard at `gapAtMs` and says so; a pause: the app played nothing.
        const auto deliver = [&](Stream &stream, double nowMs, double gapAtMs, double lostMs,
                                 double quietFromMs = -1, double quietToMs = -1) {
            while (heardMs(stream) + kPacket * 1000.0 / stream.rate <= nowMs) {
                DWORD flags = 0;
                if (heardMs(stream) >= gapAtMs && heardMs(stream) < gapAtMs + 10) {
                    const auto lost = static_cast<std::int64_t>(lostMs * stream.rate / 1000);
                    stream.frame += lost;
                    stream.position += lost;
                    flags = AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
                }
                const double ms = heardMs(stream);
                if (ms < quietFromMs || ms >= quietToMs) {
                    const auto whole = static_cast<std::int64_t>(std::llround(ms));
                    std::vector<std::int16_t> samples(kPacket * 2);
                    for (std::size_t i = 0; i < samples.size(); i += 2) {
                        samples[i] = static_cast<std::int16_t>(whole / 1000 + 1);
                        samples[i + 1] = static_cast<std::int16_t>(whole % 1000 + 1);
                    }
                    stream.client.packets.push_back(
                        Packet{std::move(samples), UINT32(kPacket), flags, UINT64(stream.position),
                               UINT64(counterAt(kTakeStart, stream.frame, stream.rate))});
                }
                stream.frame += kPacket;
                stream.position += kPacket;
            }
        };

        // Walks what the source hands on: at every start of an app packet, the microphone's
        // moment at the same place in the file.
        struct Last {
            std::int64_t code = -1;
            std::size_t frame = 0;
        } lastMic, lastApp;
        std::size_t handedOn = 0;
        double worstMs = 0;
        int compared = 0;
        const auto decode = [](const SampleBuffer &buffer, std::size_t frame) -> std::int64_t {
            const std::int16_t seconds = buffer.at(frame * 2);
            const std::int16_t rest = buffer.at(frame * 2 + 1);
            if (seconds == 0 || rest == 0) return -1; // silence: a gap
            return (seconds - 1) * 1000 + (rest - 1);
        };
        const auto check = [&] {
            SampleBuffer &micOut = take.capture->mic;
            SampleBuffer &appOut = take.capture->app;
            ASSERT_EQ(micOut.frames(), appOut.frames());
            for (std::size_t i = 0; i < micOut.frames(); ++i) {
                const std::size_t frame = handedOn + i;
                const std::int64_t micCode = decode(micOut, i);
                if (micCode != lastMic.code) lastMic = {micCode, frame};
                const std::int64_t appCode = decode(appOut, i);
                if (appCode != lastApp.code) {
                    lastApp = {appCode, frame};
                    if (appCode >= 0 && lastMic.code >= 0) {
                        const double micMs =
                            static_cast<double>(lastMic.code) +
                            static_cast<double>(frame - lastMic.frame) * 1000.0 / entry.micRate;
                        worstMs = std::max(worstMs, std::abs(micMs - static_cast<double>(appCode)));
                        ++compared;
                    }
                }
            }
            handedOn += micOut.frames();
            micOut.clear();
            appOut.clear();
        };

        for (std::int64_t nowMs = 10; nowMs <= kTakeMs; nowMs += 10) {
            // The app joins a second in; it loses 50 ms at 2 minutes and plays nothing for
            // half a second at 3; the microphone loses 30 ms at 4 minutes.
            deliver(mic, static_cast<double>(nowMs), 240'000, 30);
            if (nowMs > 1000)
                deliver(app, static_cast<double>(nowMs), 120'000, 50, 180'000, 180'500);
            // The engine hands packets over a little after they were recorded.
            take.now = kTakeStart + (nowMs + 2) * 10'000;
            take.drain();
            check();
        }
        take.drain(true);
        check();
        EXPECT_GT(compared, 30'000) << "nearly every app packet was compared";
        EXPECT_LT(worstMs, 30.0) << "the app stays within 30 ms of the microphone";
        EXPECT_NEAR(static_cast<double>(handedOn) / 48, static_cast<double>(kTakeMs),
                    kTakeMs * 0.0003)
            << "the file is as long as the take (up to the microphone's drift)";
        EXPECT_EQ(take.capture->source.discontinuities(), 2u);
    }
}
