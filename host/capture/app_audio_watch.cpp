/*
 * Runs a background thread that holds one process's audio streams open without the microphone,
 * discards everything they deliver, and publishes whether they flow. start() and stop() own the
 * thread. stopRequested_ ends the loop and also cancels the source's open() and start().
 */
#include "host/capture/app_audio_watch.h"

#include <chrono>

#include "host/capture/capture_log.h"
#include "host/capture/sample_buffer.h"

namespace quillmark::capture {

AppAudioWatch::AppAudioWatch(std::unique_ptr<AudioStreamSource> source, std::uint32_t processId)
    : source_(std::move(source)), processId_(processId) {}

AppAudioWatch::~AppAudioWatch() { stop(); }

void AppAudioWatch::start() {
    if (thread_.joinable()) return;
    stopRequested_.store(false);
    flowing_.store(false);
    thread_ = std::thread([this] { run(); });
}

void AppAudioWatch::stop() {
    if (!thread_.joinable()) return;
    stopRequested_.store(true);
    // Waking the source makes a pending wait return at once instead of after up to 100 ms.
    source_->wake();
    thread_.join();
}

void AppAudioWatch::run() {
    // A failed set-up returns before close() and leaveCaptureThread(), which are only called after
    // set-up succeeded.
    if (failed(source_->enterCaptureThread())) return;
    CaptureTarget target{processId_, {}, AudioFormat{48000, 2}};
    target.withMicrophone = false;
    StatusCode status = source_->open(target, stopRequested_);
    if (!failed(status)) status = source_->start(stopRequested_);
    if (failed(status)) {
        // A failure after a stop request is the expected cancellation, so it is not logged.
        if (!stopRequested_.load()) logInfo("the app audio watch could not start:", formatStatus(status));
    } else {
        SampleBuffer mic;
        SampleBuffer app;
        while (!stopRequested_.load()) {
            source_->wait(std::chrono::milliseconds(100));
            if (stopRequested_.load()) break;
            source_->drain(mic, app, false);
            mic.clear();
            app.clear();
            flowing_.store(source_->flowing());
        }
    }
    source_->close();
    source_->leaveCaptureThread();
}

} // namespace quillmark::capture
