#pragma once

// The microphone and the audio of one process tree through WASAPI, shared mode, event-driven.
// The microphone is the default capture endpoint (or the one whose endpoint id is named); the
// app audio comes from a process-loopback client. Both are opened in the target format with
// the audio engine converting, so what drain() hands on needs no work here. The capture thread
// blocks in one WaitForMultipleObjects over the wake event and the two streams' events.
//
// The capture thread only moves audio: it runs as a "Pro Audio" task (MMCSS), each stream's
// buffer holds 200 ms so that a late wake-up loses nothing, and the file is written on a
// thread of its own (createCaptureFileWriter). A packet after a gap (the engine's
// discontinuity flag) is placed by its device position, so what was lost becomes silence of
// its length instead of pulling the rest of the stream earlier. A microphone that is gone
// (unplugged, disabled, the audio service restarted) or that delivers nothing for
// `silenceLimit` ends the take through failure(); an app stream that is gone leaves the
// microphone alone.
//
// The source also enters COM and Media Foundation for the capture thread.

#include <windows.h>

#include <audioclient.h>

#include <optional>

#include "host/capture/audio_stream_source.h"
#include "host/capture/windows/com_ref.h"
#include "host/capture/windows/loopback_activation.h"
#include "host/capture/windows/media_foundation_scope.h"

namespace quillmark::capture::windows_audio {

class WasapiCaptureSource final : public AudioStreamSource {
public:
    struct Options {
        ActivateAudioInterface activate = systemActivateAudioInterface();
        std::chrono::milliseconds activationTimeout = kLoopbackActivationTimeout;
        // How long start() waits for the microphone's first packet.
        std::chrono::milliseconds firstAudioWait{2000};
        // A microphone that delivers no packet for this long is gone.
        std::chrono::milliseconds silenceLimit{5000};
    };

    // How much each stream's buffer holds (100-ns units).
    static constexpr REFERENCE_TIME kBufferDuration = 2'000'000;

    WasapiCaptureSource();
    explicit WasapiCaptureSource(Options options);
    WasapiCaptureSource(const WasapiCaptureSource &) = delete;
    WasapiCaptureSource &operator=(const WasapiCaptureSource &) = delete;
    ~WasapiCaptureSource() override;

    StatusCode enterCaptureThread() override;
    void leaveCaptureThread() override;
    StatusCode open(const CaptureTarget &target, const std::atomic<bool> &cancelled) override;
    StatusCode start(const std::atomic<bool> &cancelled) override;
    void wait(std::chrono::milliseconds timeout) override;
    void drain(SampleBuffer &mic, SampleBuffer &app, bool last) override;
    StatusCode failure() override { return failure_; }
    void close() override;
    void wake() override;

    // Whether the capture thread runs as an MMCSS "Pro Audio" task.
    bool proAudioTask() const { return mmcssTask_ != nullptr; }
    // Gaps the engine reported in either stream since open().
    std::uint64_t discontinuities() const { return discontinuities_; }

private:
    // Where the next packet of a stream belongs, by the device's frame count.
    struct StreamPosition {
        std::optional<UINT64> next;
    };

    StatusCode openMicrophone(const std::string &endpointId);
    StatusCode openLoopback(std::uint32_t processId, const std::atomic<bool> &cancelled);
    // The stream's result: a failure means it is gone.
    HRESULT drainStream(IAudioCaptureClient *capture, SampleBuffer &buffer,
                        StreamPosition &position, bool &delivered);

    Options options_;
    MediaFoundationScope threadScope_;
    // Auto-reset; lives as long as the source, since wake() may come at any time.
    HANDLE wakeEvent_ = nullptr;
    HANDLE micEvent_ = nullptr;
    HANDLE appEvent_ = nullptr;
    AudioFormat format_;
    ComRef<IAudioClient> micClient_;
    ComRef<IAudioCaptureClient> micCapture_;
    ComRef<IAudioClient> appClient_;
    ComRef<IAudioCaptureClient> appCapture_;
    bool micStarted_ = false;
    bool appStarted_ = false;
    HANDLE mmcssTask_ = nullptr;
    StreamPosition micPosition_;
    StreamPosition appPosition_;
    std::chrono::steady_clock::time_point micHeardAt_;
    std::uint64_t discontinuities_ = 0;
    StatusCode failure_ = kOk;
};

} // namespace quillmark::capture::windows_audio
