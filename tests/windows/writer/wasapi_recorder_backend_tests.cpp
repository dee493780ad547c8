// The microphone recorder's Windows backend under wine, against a private PulseAudio server
// whose default source plays a 440 Hz sine (tests/windows/capture/sound_server.sh): the
// microphones it lists, the privacy switches it reads, and a recording through the source and
// writer it hands out, as the plug-in drives them (the Media Foundation writer's sink writer is
// a fake: wine has no AAC encoder).

#include <gtest/gtest.h>

#include <windows.h>

#include "fake_sink_writer.h"

#include <mmdeviceapi.h>

#include <chrono>
#include <set>
#include <thread>

#include "host/capture/mic_app_capture_session.h"
#include "host/capture/windows/com_ref.h"
#include "host/capture/windows/writer/sink_writer_factory.h"
#include "host/windows/text_conversion.h"
#include "plugins/audio_recorder/windows/wasapi_recorder_backend.h"
#include "tone.h"

using namespace std::chrono_literals;
using namespace quillmark;
using namespace quillmark::capture;
using namespace quillmark::capture::windows_audio;
using quillmark::plugins::InputDevice;
using quillmark::plugins::RecorderBackend;
using quillmark::test::FakeSinkWriter;

// The plug-in's channel code defines it on a full build.
quillmark::plugins::RecorderBackend::~RecorderBackend() = default;

namespace {

std::string defaultMicrophoneId() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    std::string text;
    {
        ComRef<IMMDeviceEnumerator> devices;
        ComRef<IMMDevice> device;
        LPWSTR id = nullptr;
        if (SUCCEEDED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                       __uuidof(IMMDeviceEnumerator), devices.putVoid())) &&
            SUCCEEDED(devices->GetDefaultAudioEndpoint(eCapture, eConsole, device.put())) &&
            SUCCEEDED(device->GetId(&id))) {
            text = quillmark::host::windows::toUtf8(id).value_or(std::string());
            CoTaskMemFree(id);
        }
    }
    CoUninitialize();
    return text;
}

// Sets or removes one "Value" of the microphone's consent keys, and removes it again at the
// end of the test.
class ConsentSwitch {
public:
    ConsentSwitch(HKEY root, std::wstring path) : root_(root), path_(std::move(path)) {}
    ~ConsentSwitch() { RegDeleteKeyValueW(root_, path_.c_str(), L"Value"); }
    bool set(const wchar_t *value) {
        const auto bytes = static_cast<DWORD>((wcslen(value) + 1) * sizeof(wchar_t));
        return RegSetKeyValueW(root_, path_.c_str(), L"Value", REG_SZ, value, bytes) ==
               ERROR_SUCCESS;
    }

private:
    HKEY root_;
    std::wstring path_;
};

} // namespace

TEST(WasapiRecorderBackend, RefusesWhenAPrivacySwitchDeniesTheMicrophone) {
    const std::unique_ptr<RecorderBackend> backend = plugins::createPlatformRecorderBackend();
    const std::wstring key = plugins::windows_recorder::kMicrophoneConsentKey;
    EXPECT_TRUE(backend->hasPermission()) << "no switch set: nothing refuses";

    for (const auto &[root, path] :
         {std::pair{HKEY_LOCAL_MACHINE, key}, std::pair{HKEY_CURRENT_USER, key},
          std::pair{HKEY_CURRENT_USER, key + L"\\NonPackaged"}}) {
        SCOPED_TRACE(std::string(path.begin(), path.end()));
        ConsentSwitch consent(root, path);
        ASSERT_TRUE(consent.set(L"Deny"));
        EXPECT_FALSE(backend->hasPermission());
        ASSERT_TRUE(consent.set(L"Allow"));
        EXPECT_TRUE(backend->hasPermission());
    }
    EXPECT_TRUE(backend->hasPermission());
}

TEST(WasapiRecorderBackend, ListsTheActiveMicrophonesFromAnyThread) {
    const std::unique_ptr<RecorderBackend> backend = plugins::createPlatformRecorderBackend();
    const std::string defaultId = defaultMicrophoneId();
    ASSERT_FALSE(defaultId.empty()) << "the test sound server's source is not there";

    // The plug-in's worker thread has not entered COM; the UI thread is a single-threaded
    // apartment. Both get the same list.
    std::vector<InputDevice> fromWorker;
    std::thread([&] { fromWorker = backend->inputDevices(); }).join();
    std::vector<InputDevice> fromApartment;
    std::thread([&] {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        fromApartment = backend->inputDevices();
        CoUninitialize();
    }).join();

    ASSERT_FALSE(fromWorker.empty());
    std::set<std::string> ids;
    bool hasDefault = false;
    for (const InputDevice &device : fromWorker) {
        EXPECT_FALSE(device.label.empty()) << device.id;
        EXPECT_TRUE(ids.insert(device.id).second) << "listed twice: " << device.id;
        hasDefault = hasDefault || device.id == defaultId;
    }
    EXPECT_TRUE(hasDefault) << "the default microphone " << defaultId;
    ASSERT_EQ(fromApartment.size(), fromWorker.size());
    for (std::size_t i = 0; i < fromWorker.size(); ++i) {
        EXPECT_EQ(fromApartment[i].id, fromWorker[i].id);
        EXPECT_EQ(fromApartment[i].label, fromWorker[i].label);
    }
}

// What the plug-in does with "start", "pause", "resume" and "stop": one session on the
// backend's source, mono at 128 kbit/s, on the microphone picked from the list.
TEST(WasapiRecorderBackend, RecordsThePickedMicrophoneIntoOneFileAcrossAPause) {
    const std::unique_ptr<RecorderBackend> backend = plugins::createPlatformRecorderBackend();
    const std::string microphone = defaultMicrophoneId();
    ASSERT_FALSE(microphone.empty());

    FakeSinkWriter fake;
    int sinkWriters = 0;
    std::unique_ptr<AudioFileWriter> writer = createMediaFoundationAacWriter(
        [&](const std::wstring &, IMFAttributes *, IMFSinkWriter **out) -> HRESULT {
            ++sinkWriters;
            fake.AddRef();
            *out = &fake;
            return S_OK;
        });
    MicAppCaptureSession::Settings settings;
    settings.encoding = {{48000, 1}, 128000};
    settings.microphone = microphone;
    {
        MicAppCaptureSession session(backend->createSource(), std::move(writer), settings);
        ASSERT_EQ(session.start(std::nullopt, L"000000.m4a"), kOk);
        std::this_thread::sleep_for(700ms);
        session.setPaused(true);
        std::this_thread::sleep_for(300ms);
        session.setPaused(false);
        std::this_thread::sleep_for(700ms);
        session.stop();
        EXPECT_EQ(session.failure(), kOk);
    }

    EXPECT_EQ(sinkWriters, 1) << "one file across the pause";
    EXPECT_EQ(fake.finalizeCalls, 1);
    EXPECT_EQ(fake.references(), 1u);
    UINT32 channels = 0;
    ASSERT_TRUE(fake.output);
    fake.output->GetUINT32(MF_MT_AUDIO_NUM_CHANNELS, &channels);
    EXPECT_EQ(channels, 1u);
    UINT32 bytesPerSecond = 0;
    fake.output->GetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, &bytesPerSecond);
    EXPECT_EQ(bytesPerSecond, 16000u) << "128 kbit/s";

    // The chunks follow each other without a gap, the pause included.
    std::vector<std::int16_t> pcm;
    std::uint64_t frames = 0;
    for (const FakeSinkWriter::Written &sample : fake.written) {
        EXPECT_EQ(sample.time, static_cast<LONGLONG>(frames * 10'000'000 / 48000));
        frames += sample.samples.size();
        pcm.insert(pcm.end(), sample.samples.begin(), sample.samples.end());
    }
    EXPECT_GT(frames, 48000u) << "more than a second of the 1.4 s recorded";
    // The take counts from when it was asked for; wine's driver delivers its first audio later.
    const Tone tone = findTone(afterLeadingSilence(pcm, 1), 1, 0, 48000);
    EXPECT_NEAR(tone.frequency, kMicToneHz, 10.0);
    EXPECT_GT(tone.peak, 1000);
}
