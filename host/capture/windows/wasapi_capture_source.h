#pragma once

// The microphone and the audio of one process tree through WASAPI, shared mode, event-driven.
// The microphone is the default capture endpoint (or the one whose endpoint id is named); the
// app audio comes from a process-loopback client. Both are opened in the target format with
// the audio engine converting. The capture thread blocks in one WaitForMultipleObjects over the
// wake event and the two streams' events.
//
// Time, not position, lines the two streams up (TrackAligner): every packet carries when its
// first frame was recorded, on the performance counter (GetBuffer's qpcPosition), and its
// arrival. Two devices' clocks drift apart (a microphone at 48 000 Hz against an output at
// 48 010 Hz is 150 ms apart after 12 minutes), so the app is placed where its time says
// and follows the microphone, not its own frame count. The take counts from the moment it was
// asked for (CaptureTarget::startAt): start() returns at once, and what the microphone never
// delivered is silence. Pauses and the stop are cut by time.
//
// The capture thread only moves audio: it runs as a "Pro Audio" task (MMCSS), each stream's
// buffer holds 200 ms so that a late wake-up loses nothing, and the file is written on a
// thread of its own (createCaptureFileWriter). A packet after a gap (the engine's
// discontinuity flag) is preceded by silence of the gap's length by its device position. A
// microphone that is gone (unplugged, disabled, the audio service restarted) or that delivers
// nothing for `silenceLimit` ends the take through failure(); an app stream that is gone
// leaves the microphone alone.
//
// The source also enters COM and Media Foundation for the capture thread.

#include <windows.h>

#include <audioclient.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/capture/audio_stream_source.h"
#include "host/capture/track_aligner.h"
#include "host/capture/windows/com_ref.h"
#include "host/capture/windows/loopback_activation.h"
#include "host/capture/windows/media_foundation_scope.h"

namespace quillmark::capture::windows_audio {

// The microphone's audio client, not yet initialised, for an endpoint id (empty: the default
// input). Tests put a fake here to feed packets with stamps of their own.
using ActivateMicrophone =
    std::function<StatusCode(const std::string &endpointId, IAudioClient **)>;
StatusCode activateSystemMicrophone(const std::string &endpointId, IAudioClient **client);

// The performance counter in 100-ns units: the clock WASAPI stamps packets with.
std::int64_t performanceCounterNow();

class WasapiCaptureSource final : public AudioStreamSource {
public:
    struct Options {
        ActivateAudioInterface activate = systemActivateAudioInterface();
        std::chrono::milliseconds activationTimeout = kLoopbackActivationTimeout;
        // A microphone that delivers no packet for this long is gone.
        std::chrono::milliseconds silenceLimit{5000};
        ActivateMicrophone activateMicrophone = activateSystemMicrophone;
        // Now, in 100-ns units of the clock the packets' stamps use.
        std::function<std::int64_t()> clock = performanceCounterNow;
    };

    // The aligner's settings for WASAPI's stamps, which are right to a period from the first
    // packet on (a sound server's latency reports are hundreds of ms off at first and wander).
    static TrackAligner::Tuning alignerTuning();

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
    bool setPaused(bool paused, std::chrono::steady_clock::time_point at) override;
    void endAt(std::chrono::steady_clock::time_point at) override;
    void wait(std::chrono::milliseconds timeout) override;
    void drain(SampleBuffer &mic, SampleBuffer &app, bool last) override;
    std::optional<double> arrivingLevel() override;
    StatusCode failure() override { return failure_; }
    void close() override;
    void wake() override;

    // Whether the capture thread runs as an MMCSS "Pro Audio" task.
    bool proAudioTask() const { return mmcssTask_ != nullptr; }
    // Gaps the engine reported in either stream since open().
    std::uint64_t discontinuities() const { return discontinuities_; }

private:
    // Where the next packet of a stream belongs: by the device's frame count, and when its
    // first frame was heard (for a packet whose own stamp is marked wrong).
    struct StreamPosition {
        std::optional<UINT64> next;
        std::optional<std::int64_t> nextUs;
    };
    // One packet's audio (or a gap's silence) and when its first frame was heard; none: not
    // known, its arrival stands for it.
    struct Piece {
        std::vector<std::int16_t> samples;
        std::optional<std::int64_t> timeUs;
    };

    StatusCode openMicrophone(const std::string &endpointId);
    StatusCode openLoopback(std::uint32_t processId, const std::atomic<bool> &cancelled);
    // Hands what the stream holds to the aligner. The stream's result: a failure means it is
    // gone.
    HRESULT drainStream(IAudioCaptureClient *capture, bool microphone, StreamPosition &position,
                        bool &delivered);
    std::int64_t nowUs() const { return options_.clock() / 10; }
    std::int64_t clockUs(std::chrono::steady_clock::time_point at) const;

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
    std::optional<TrackAligner> aligner_;
    std::uint32_t appTrack_ = 0;
    // The steady clock's microseconds plus this are the stamps' (both count from boot on
    // Windows, but the standard library does not promise it).
    std::int64_t steadyToClockUs_ = 0;
    std::optional<std::int64_t> endUs_;
    std::int64_t micHeardUs_ = 0;
    int arrivingPeak_ = 0;
    double arrivingLevel_ = 0.0;
    std::int64_t levelWindowStartUs_ = 0;
    std::uint64_t discontinuities_ = 0;
    StatusCode failure_ = kOk;
};

} // namespace quillmark::capture::windows_audio
