#pragma once

// The microphone and the audio of one process tree through WASAPI, shared mode, event-driven.
// The microphone is the default capture endpoint (or the one whose endpoint id is named); the
// app audio comes from a process-loopback client. Both are opened in the target format with
// the audio engine converting, so what drain() hands on needs no work here. The capture thread
// blocks in one WaitForMultipleObjects over the wake event and the two streams' events.
//
// The source also enters COM and Media Foundation for the capture thread (the file writer
// there needs them too).

#include <windows.h>

#include <audioclient.h>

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
    };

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
    void close() override;
    void wake() override;

private:
    StatusCode openMicrophone(const std::string &endpointId);
    StatusCode openLoopback(std::uint32_t processId, const std::atomic<bool> &cancelled);
    void drainStream(IAudioCaptureClient *capture, SampleBuffer &buffer) const;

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
};

} // namespace quillmark::capture::windows_audio
