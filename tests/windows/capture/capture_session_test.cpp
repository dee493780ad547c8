// The capture session with the Windows source: the capture thread enters COM and Media
// Foundation before the source and the file open and leaves them only after the file is
// finalised; a failed set-up fails the start; a microphone that goes away ends the take with
// its reason.

#include <gtest/gtest.h>

#include <windows.h>

#include <mfapi.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include "host/capture/mic_app_capture_session.h"
#include "host/capture/windows/wasapi_capture_source.h"
#include "tone.h"

using namespace std::chrono_literals;
using namespace quillmark::capture;
using namespace quillmark::capture::windows_audio;

namespace {

// On the calling thread: in the multithreaded apartment, with Media Foundation started.
bool comAndMediaFoundationEntered() {
    const HRESULT apartment = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (SUCCEEDED(apartment)) CoUninitialize();
    DWORD queue = 0;
    const bool mediaFoundation = SUCCEEDED(MFAllocateWorkQueue(&queue));
    if (mediaFoundation) MFUnlockWorkQueue(queue);
    return apartment == S_FALSE && mediaFoundation;
}

struct WriterLog {
    std::mutex mutex;
    std::condition_variable changed;
    bool opened = false;
    bool enteredAtOpen = false;
    bool finalised = false;
    bool enteredAtFinalise = false;
    std::vector<std::int16_t> samples;
};

class RecordingWriter final : public AudioFileWriter {
public:
    explicit RecordingWriter(WriterLog &log) : log_(log) {}
    StatusCode open(const std::filesystem::path &, const EncodingSettings &) override {
        std::lock_guard lock(log_.mutex);
        log_.opened = true;
        log_.enteredAtOpen = comAndMediaFoundationEntered();
        return kOk;
    }
    StatusCode writeChunk(std::span<const std::int16_t> samples, std::uint32_t,
                          const ChunkTime &) override {
        std::lock_guard lock(log_.mutex);
        log_.samples.insert(log_.samples.end(), samples.begin(), samples.end());
        log_.changed.notify_all();
        return kOk;
    }
    void finalise() override {
        std::lock_guard lock(log_.mutex);
        log_.finalised = true;
        log_.enteredAtFinalise = comAndMediaFoundationEntered();
        log_.changed.notify_all();
    }

private:
    WriterLog &log_;
};

class SetUpFails final : public AudioStreamSource {
public:
    int opens = 0;
    int leaves = 0;
    StatusCode enterCaptureThread() override { return 0x8001010E; } // RPC_E_WRONG_THREAD
    void leaveCaptureThread() override { ++leaves; }
    StatusCode open(const CaptureTarget &, const std::atomic<bool> &) override {
        ++opens;
        return kOk;
    }
    StatusCode start(const std::atomic<bool> &) override { return kOk; }
    void wait(std::chrono::milliseconds) override {}
    void drain(SampleBuffer &, SampleBuffer &, bool) override {}
    void close() override {}
    void wake() override {}
};

// Starts `command` with the system's shell (wine starts Unix programs, with the Windows PATH),
// in a session of its own. Wine cannot wait for a Unix process: its effect is what counts.
bool startUnixShell(const std::string &command) {
    std::wstring line = L"/bin/sh -c \"PATH=/usr/bin:/bin; exec setsid ";
    line.append(command.begin(), command.end());
    line += L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(L"Z:\\bin\\sh", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        return false;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

} // namespace

// The sound server this process records from is stopped mid-take, as an unplugged microphone
// vanishes. Runs against a server of its own (ctest's WindowsCapture.MicrophoneLoss, which
// names it in QM_LOSS_SOUND_SERVER); the shared one serves the other tests.
TEST(CaptureSessionLoss, AMicrophoneThatIsGoneEndsTheTakeWithItsReason) {
    const char *server = std::getenv("QM_LOSS_SOUND_SERVER");
    const char *script = std::getenv("QM_SOUND_SERVER_SCRIPT");
    if (server == nullptr || script == nullptr)
        GTEST_SKIP() << "runs as WindowsCapture.MicrophoneLoss";
    WriterLog log;
    MicAppCaptureSession session(std::make_unique<WasapiCaptureSource>(),
                                 std::make_unique<RecordingWriter>(log), {});
    ASSERT_EQ(session.start(std::nullopt, "recording.m4a"), kOk);
    {
        std::unique_lock lock(log.mutex);
        ASSERT_TRUE(log.changed.wait_for(lock, 10s, [&] { return log.samples.size() >= 48000; }));
    }
    ASSERT_TRUE(startUnixShell("sh '" + std::string(script) + "' stop '" + server + "'"));
    {
        // The take ends by itself: the file is finalised without a stop.
        std::unique_lock lock(log.mutex);
        ASSERT_TRUE(log.changed.wait_for(lock, 20s, [&] { return log.finalised; }));
    }
    // Wine's driver just stops delivering; Windows reports the device gone at once. Either way
    // the reason is the one the app shows as "no sound comes from the microphone".
    EXPECT_EQ(session.failure(), kErrorMicrophoneLost);
    session.stop();
}

TEST(CaptureSession, RecordsTheMicrophoneWithComAndMediaFoundationAroundTheFile) {
    WriterLog log;
    MicAppCaptureSession session(std::make_unique<WasapiCaptureSource>(),
                                 std::make_unique<RecordingWriter>(log), {});
    ASSERT_EQ(session.start(std::nullopt, "recording.m4a"), kOk);
    {
        // Half a second of the microphone, after the silence before its first audio.
        std::unique_lock lock(log.mutex);
        ASSERT_TRUE(log.changed.wait_for(
            lock, 10s, [&] { return afterLeadingSilence(log.samples, 2).size() >= 48000; }));
    }
    session.stop();

    EXPECT_TRUE(log.opened && log.enteredAtOpen);
    EXPECT_TRUE(log.finalised && log.enteredAtFinalise);
    const std::span<const std::int16_t> heard = afterLeadingSilence(log.samples, 2);
    const Tone tone = findTone(heard, 2, 0, 48000);
    EXPECT_NEAR(tone.frequency, kMicToneHz, 10.0);
}

TEST(CaptureSession, AFailedThreadSetUpFailsTheStart) {
    WriterLog log;
    auto source = std::make_unique<SetUpFails>();
    SetUpFails &script = *source;
    MicAppCaptureSession session(std::move(source), std::make_unique<RecordingWriter>(log), {});

    EXPECT_EQ(session.start(std::nullopt, "recording.m4a"), 0x8001010Eu);
    EXPECT_FALSE(session.running());
    EXPECT_EQ(script.opens, 0);
    EXPECT_EQ(script.leaves, 0);
    EXPECT_FALSE(log.opened);
}
