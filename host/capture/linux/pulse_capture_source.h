#pragma once

// The microphone and the audio of one process tree, captured from the sound server
// (PulseAudio, or PipeWire's PulseAudio server). Everything runs on the capture thread inside
// a PulseAudio main loop of its own; wake() reaches it through an eventfd.
//
// The microphone is the default source (or the one named). Each playback stream of the target
// process tree is captured through its sink's monitor, limited to that one stream
// (pa_stream_set_monitor_stream) and pinned there (DONT_MOVE), so another app, or the
// microphone after the app's stream ends, never leaks into the app track. Streams the tree
// opens later are added, streams that end are dropped; the app track is their sum.

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <vector>

#include "host/capture/audio_stream_source.h"
#include "host/capture/linux/process_tree.h"
#include "host/capture/linux/pulse_client.h"
#include "host/capture/track_aligner.h"

struct pa_mainloop;
struct pa_context;
struct pa_stream;
struct pa_io_event;

namespace quillmark::capture::linux_audio {

class PulseCaptureSource final : public AudioStreamSource {
public:
    PulseCaptureSource();
    ~PulseCaptureSource() override;

    StatusCode open(const CaptureTarget &target, const std::atomic<bool> &cancelled) override;
    StatusCode start(const std::atomic<bool> &cancelled) override;
    bool setPaused(bool paused, std::chrono::steady_clock::time_point at) override;
    void endAt(std::chrono::steady_clock::time_point at) override;
    void wait(std::chrono::milliseconds timeout) override;
    void drain(SampleBuffer &mic, SampleBuffer &app, bool last) override;
    std::optional<double> arrivingLevel() override;
    StatusCode failure() override;
    bool flowing() override;
    void close() override;
    void wake() override;

    struct Stream;
    // A stream whose process is named only by its client, while the client is asked.
    struct ClientLookup {
        PulseCaptureSource *owner;
        SinkInputInfo info;
    };

private:
    template <typename Done> bool waitUntil(Done done, const std::atomic<bool> &cancelled);
    void iterate(std::chrono::milliseconds timeout);
    Stream *createStream(const char *device, std::optional<std::uint32_t> sinkInput);
    void readStream(Stream &stream);
    // When the stream's next unread frame was heard, in µs on the monotonic clock.
    std::int64_t nextFrameTime(const Stream &stream) const;
    void considerSinkInput(const SinkInputInfo &info);
    void onClientLookupDone(ClientLookup *lookup);
    void onMonitorFound(const char *monitorSource);
    void onMonitorLookupFailed();
    void endSinkInput(std::uint32_t sinkInput);
    void reap();
    StatusCode contextStatus() const;

    friend struct PulseCallbacks;

    int wakeFd_ = -1;
    pa_mainloop *loop_ = nullptr;
    pa_context *context_ = nullptr;
    pa_io_event *wakeEvent_ = nullptr;
    AudioFormat format_;
    // When the take counts from (monotonic µs).
    std::int64_t startUs_ = 0;
    int arrivingPeak_ = 0;
    double arrivingLevel_ = 0.0;
    std::int64_t levelWindowStartUs_ = 0;

    std::unique_ptr<Stream> mic_;

    std::optional<ProcessTree> tree_;
    std::vector<std::unique_ptr<Stream>> apps_;
    // Sink inputs whose sink's monitor is being looked up; the server answers in order.
    std::deque<std::uint32_t> monitorLookups_;
    std::list<ClientLookup> clientLookups_;
    bool initialListingDone_ = false;
    std::optional<TrackAligner> aligner_;
    // When the take's stop was asked for (monotonic µs), once known.
    std::optional<std::int64_t> endUs_;
    bool reapPending_ = false;
};

} // namespace quillmark::capture::linux_audio
