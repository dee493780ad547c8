// The WASAPI source under wine. The microphone is real: wine's PulseAudio driver records the
// test sound server's default source, a 440 Hz sine (sound_server.sh). Process loopback is
// not there under wine, so the app stream comes from the fakes.

#include <gtest/gtest.h>

#include <mmdeviceapi.h>

#include "com_fakes.h"
#include "host/capture/windows/com_ref.h"
#include "host/capture/windows/text_conversion.h"
#include "host/capture/windows/wasapi_capture_source.h"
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
    std::string text = utf8FromUtf16(id);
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
    // Waits and drains until the microphone has delivered `frames` frames (at most 10 s).
    void collect(std::size_t frames) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (mic.frames() < frames && std::chrono::steady_clock::now() < deadline) {
            source.wait(100ms);
            source.drain(mic, app, false);
        }
    }

    WasapiCaptureSource source;
    StatusCode entered;
    SampleBuffer mic{2};
    SampleBuffer app{2};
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
        capture.collect(entry.format.sampleRate / 2);
        ASSERT_GE(capture.mic.frames(), entry.format.sampleRate / 2);
        EXPECT_TRUE(capture.app.empty());
        for (unsigned channel = 0; channel < entry.format.channels; ++channel) {
            const Tone tone = findTone(capture.mic.view(), entry.format.channels, channel,
                                       entry.format.sampleRate);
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
// (silent packets as zeros) and released.
TEST(WasapiCaptureSource, CapturesTheAppThroughProcessLoopback) {
    fakes::FakeAudioClient client;
    fakes::FakeActivation activation;
    activation.operation.activated = &client;
    using Packet = fakes::FakeCaptureClient::Packet;
    client.capture.packets = {
        Packet{{1, -1, 2, -2, 3, -3}, 3, 0},
        Packet{{99, 99, 99, 99}, 2, AUDCLNT_BUFFERFLAGS_SILENT},
        Packet{{}, 1, 0},
        Packet{{7, 8}, 1, 0},
    };
    {
        SourceOnThisThread capture({activation.function(), 10s, 2000ms});
        ASSERT_EQ(capture.entered, kOk);
        ASSERT_EQ(capture.source.open({4242u, {}, {48000, 2}}, kNotCancelled), kOk);
        EXPECT_EQ(activation.parameters.ProcessLoopbackParams.TargetProcessId, 4242u);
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

        ASSERT_EQ(capture.source.start(kNotCancelled), kOk);
        EXPECT_EQ(client.starts, 1);
        // The app's event wakes the wait like the microphone's.
        SetEvent(client.event);
        capture.source.wait(10s);
        capture.source.drain(capture.mic, capture.app, true);
        const std::vector<std::int16_t> expected = {1, -1, 2, -2, 3, -3, 0, 0, 0, 0, 0, 0, 7, 8};
        EXPECT_EQ(std::vector<std::int16_t>(capture.app.view().begin(), capture.app.view().end()),
                  expected);

        capture.source.close();
        EXPECT_EQ(client.stops, 1);
    }
    EXPECT_EQ(activation.finish(), 0);
    EXPECT_EQ(client.references(), 1u);
    EXPECT_EQ(client.capture.references(), 1u);
    EXPECT_EQ(activation.operation.references(), 1u);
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
        SourceOnThisThread capture({activation.function(), 10s, 2000ms});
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

// A packet after a gap the engine reports is placed by its device position, so the lost audio
// becomes silence of its length and the stream stays in step with the other one. The first
// packet's flag is no gap, and a position the engine marks as wrong fills nothing.
TEST(WasapiCaptureSource, FillsAReportedGapWithSilenceOfItsLength) {
    fakes::FakeAudioClient client;
    fakes::FakeActivation activation;
    activation.operation.activated = &client;
    using Packet = fakes::FakeCaptureClient::Packet;
    constexpr DWORD kGap = AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
    client.capture.packets = {
        Packet{{1, 1, 2, 2}, 2, kGap, 1000},
        Packet{{3, 3}, 1, 0, 1002},
        Packet{{4, 4, 5, 5}, 2, kGap, 1006}, // frames 1003 to 1005 were lost
        Packet{{6, 6}, 1, kGap | AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR, 5000},
        Packet{{7, 7}, 1, 0, 1009},
    };
    SourceOnThisThread capture({activation.function(), 10s, 2000ms});
    ASSERT_EQ(capture.entered, kOk);
    EXPECT_TRUE(capture.source.proAudioTask()) << "the capture thread is an MMCSS task";
    ASSERT_EQ(capture.source.open({4242u, {}, {48000, 2}}, kNotCancelled), kOk);
    ASSERT_EQ(capture.source.start(kNotCancelled), kOk);
    capture.source.drain(capture.mic, capture.app, false);
    const std::vector<std::int16_t> expected = {1, 1, 2, 2, 3, 3, 0, 0, 0, 0,
                                                0, 0, 4, 4, 5, 5, 6, 6, 7, 7};
    EXPECT_EQ(std::vector<std::int16_t>(capture.app.view().begin(), capture.app.view().end()),
              expected);
    EXPECT_EQ(capture.source.discontinuities(), 2u);
    capture.source.close();
    activation.finish();
}

// Process loopback's device going away leaves the microphone recording alone: the take goes
// on, and the app client is stopped and released.
TEST(WasapiCaptureSource, AnAppStreamThatIsGoneLeavesTheMicrophoneAlone) {
    fakes::FakeAudioClient client;
    fakes::FakeActivation activation;
    activation.operation.activated = &client;
    using Packet = fakes::FakeCaptureClient::Packet;
    client.capture.packets = {Packet{{1, 1}, 1, 0, 0}};
    client.capture.afterPackets = AUDCLNT_E_DEVICE_INVALIDATED;
    {
        SourceOnThisThread capture({activation.function(), 10s, 2000ms});
        ASSERT_EQ(capture.entered, kOk);
        ASSERT_EQ(capture.source.open({4242u, {}, {48000, 2}}, kNotCancelled), kOk);
        ASSERT_EQ(capture.source.start(kNotCancelled), kOk);
        capture.source.drain(capture.mic, capture.app, false);
        EXPECT_EQ(capture.app.frames(), 1u);
        EXPECT_EQ(client.stops, 1);
        EXPECT_EQ(capture.source.failure(), kOk);
        capture.collect(4800);
        EXPECT_GE(capture.mic.frames(), 4800u) << "the microphone goes on";
        EXPECT_EQ(capture.app.frames(), 1u);
        EXPECT_EQ(client.capture.references(), 1u) << "released when it went";
    }
    EXPECT_EQ(client.stops, 1);
    EXPECT_EQ(activation.finish(), 0);
    EXPECT_EQ(client.references(), 1u);
}
