#pragma once

// One recording of the microphone, optionally mixed with the audio of one process tree, into
// one AAC file. All audio work runs on the session's capture thread; the UI thread starts and
// stops it and flips or reads atomics (paused, running, level).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "host/capture/audio_file_writer.h"
#include "host/capture/audio_stream_source.h"
#include "host/capture/capture_mixer.h"
#include "host/capture/capture_status.h"

namespace quillmark::capture {

class MicAppCaptureSession {
public:
    struct Settings {
        EncodingSettings encoding = kMicAppEncoding;
        // The input device; empty for the default one.
        std::string microphone;
        // How long start() waits for the capture thread to open everything.
        std::chrono::milliseconds startTimeout = std::chrono::seconds(12);
        // The longest the capture loop sleeps without a stream waking it.
        std::chrono::milliseconds waitTimeout = std::chrono::milliseconds(100);
        // How long writes may keep failing (the audio waits in memory meanwhile) before the
        // capture ends: a full disk does not empty itself.
        std::chrono::milliseconds writeFailureLimit = std::chrono::seconds(3);
    };

    MicAppCaptureSession(std::unique_ptr<AudioStreamSource> source,
                         std::unique_ptr<AudioFileWriter> writer, Settings settings);
    MicAppCaptureSession(const MicAppCaptureSession &) = delete;
    MicAppCaptureSession &operator=(const MicAppCaptureSession &) = delete;
    // Stops first, so the file is finalised.
    ~MicAppCaptureSession();

    // Returns once the capture thread has opened the streams and the file and runs, or with
    // the first failure, or with kErrorTimeout after the start time-out (the thread is then
    // stopped and joined). A failed start leaves nothing running. The take counts from
    // `askedAt` (when it was asked for; now without it), as the app's timer does.
    StatusCode start(std::optional<std::uint32_t> processId, std::filesystem::path outputPath,
                     std::optional<std::chrono::steady_clock::time_point> askedAt = std::nullopt);
    // Drains the streams, writes what is left (unless paused), finalises the file and joins
    // the capture thread. The take ends at `askedAt` (now without it). Does nothing the
    // second time.
    void stop(std::optional<std::chrono::steady_clock::time_point> askedAt = std::nullopt);

    bool running() const noexcept { return running_.load(); }
    // Why a capture that started ended by itself (writes kept failing, the microphone is
    // gone); kOk otherwise. The file keeps what was captured before.
    StatusCode failure() const noexcept { return failure_.load(); }
    // While paused, captured audio is left out, so the file has no gap on resume. `askedAt`:
    // when the pause or resume was asked for (now without it).
    void setPaused(bool paused,
                   std::optional<std::chrono::steady_clock::time_point> askedAt = std::nullopt);
    bool paused() const noexcept { return paused_.load(); }
    // Peak of the latest written chunk, 0.0 to 1.0.
    double level() const noexcept { return level_.load(); }
    void setLevel(double level) noexcept { level_.store(level); }

private:
    void run(std::promise<StatusCode> started);
    void applyPauseChanges();
    // Writes what is pending; false once writes have failed for too long.
    bool write(bool lastPass);

    std::unique_ptr<AudioStreamSource> source_;
    std::unique_ptr<AudioFileWriter> writer_;
    Settings settings_;
    std::atomic<double> level_{0.0};
    CaptureMixer mixer_;
    CaptureTarget target_;
    std::filesystem::path outputPath_;
    std::thread thread_;
    std::atomic<bool> stopRequested_{false};
    // When stop() was first called; read by the capture thread once it sees stopRequested_.
    std::chrono::steady_clock::time_point stopAt_;
    std::atomic<bool> paused_{false};
    std::atomic<bool> running_{false};
    std::atomic<StatusCode> failure_{kOk};

    // Pause and resume as the UI thread saw them, for the capture thread to hand on in order.
    struct PauseChange {
        bool paused;
        std::chrono::steady_clock::time_point at;
    };
    std::mutex pauseMutex_;
    std::vector<PauseChange> pauseChanges_;
    // Capture thread only.
    bool sourceCutsPauses_ = false;
    bool pausedHere_ = false;
    std::optional<std::chrono::steady_clock::time_point> failingSince_;
};

} // namespace quillmark::capture
