#pragma once

// The platform's capture streams for one session: the microphone, and the audio that one
// process and its child processes play. Used by the capture thread only, except wake().

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "host/capture/audio_format.h"
#include "host/capture/capture_status.h"
#include "host/capture/sample_buffer.h"

namespace quillmark::capture {

struct CaptureTarget {
    // The process whose audio (with that of its child processes) joins the microphone's.
    // None: the microphone alone.
    std::optional<std::uint32_t> processId;
    // The input device; empty for the system's default input.
    std::string microphone;
    // What drain() delivers, whatever the devices run at.
    AudioFormat format;
    // The moment the take counts from (when it was asked for); none: when open() is called.
    // A source that places audio by time keeps what was heard from then on, and fills with
    // silence what its streams never delivered, so the file runs from this moment.
    std::optional<std::chrono::steady_clock::time_point> startAt;
    // False: the app's streams alone, for a watch that keeps them flowing between takes.
    bool withMicrophone = true;
};

class AudioStreamSource {
public:
    virtual ~AudioStreamSource();

    // The capture thread's set-up that the platform needs for its streams and its file writer
    // (COM and Media Foundation on Windows). Runs on that thread before anything opens; a
    // failure ends the start with that status.
    virtual StatusCode enterCaptureThread() { return kOk; }
    // Undoes enterCaptureThread() after it succeeded, on the same thread, once the source is
    // closed and the file finalised.
    virtual void leaveCaptureThread() {}

    // Opens the streams. Returns early with a failure once `cancelled` is set (wake() then
    // interrupts any wait).
    virtual StatusCode open(const CaptureTarget &target, const std::atomic<bool> &cancelled) = 0;
    // The capture runs. A source that places audio by time counts from the target's `startAt`
    // and returns at once; one that does not counts from its microphone's first audio and
    // returns once that is in (bounded). Early with a failure once `cancelled` is set.
    virtual StatusCode start(const std::atomic<bool> &cancelled) = 0;
    // Pauses or resumes at `at` (which may lie a little in the past). A source that returns
    // true leaves the paused time out of what it delivers itself, to the frame; otherwise the
    // session throws away what arrives while paused.
    virtual bool setPaused(bool paused, std::chrono::steady_clock::time_point at) {
        (void)paused;
        (void)at;
        return false;
    }
    // The take ends at `at`, when its stop was asked for; called before the last drain(). A
    // source that places audio by time leaves out what was heard after it, and fills no
    // silence past it (a stop that takes a while on a busy machine would otherwise lengthen
    // the file).
    virtual void endAt(std::chrono::steady_clock::time_point at) { (void)at; }
    // Blocks until a stream may have data, wake() is called, or `timeout` has passed.
    virtual void wait(std::chrono::milliseconds timeout) = 0;
    // Appends what the streams delivered since the last call, in the target format. A source
    // may hold audio back to hand both streams on in step; `last` (at stop) takes everything.
    virtual void drain(SampleBuffer &mic, SampleBuffer &app, bool last) = 0;
    // The peak (0 to 1) of the audio that came in since the last call, for a source that holds
    // audio back before drain() hands it on: the level meter then follows what is heard now.
    // None: the level of what is written serves.
    virtual std::optional<double> arrivingLevel() { return std::nullopt; }
    // Whether every stream the source opened has delivered audio (they flow).
    virtual bool flowing() { return true; }
    // Why the capture cannot go on (its microphone never delivered, or is gone); kOk while it
    // can. The session then ends the take with what it has, and reports this status.
    virtual StatusCode failure() { return kOk; }
    // Stops and releases the streams. Safe after a failed open() and when called twice.
    virtual void close() = 0;
    // Any thread, any time during the source's life: interrupts the current or next wait.
    virtual void wake() = 0;
};

} // namespace quillmark::capture
