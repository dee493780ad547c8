/*
 * Runs one microphone stream on its own thread and turns its samples into a peak level that
 * callers poll with takeLevel. start resets the shared atomics and hands the thread the check it
 * replaces. run stops that previous check once the first samples arrive or on a failure, and in
 * every case before the thread ends. stop sets stopRequested_, wakes the source and joins, so
 * closing the source and leaving the capture thread finish before it returns.
 */
#include "host/capture/microphone_level_check.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "host/capture/capture_log.h"
#include "host/capture/sample_buffer.h"

namespace quillmark::capture {

MicrophoneLevelCheck::MicrophoneLevelCheck(std::unique_ptr<AudioStreamSource> source, std::string microphone)
    : source_(std::move(source)), microphone_(std::move(microphone)) {}

MicrophoneLevelCheck::~MicrophoneLevelCheck() { stop(); }

void MicrophoneLevelCheck::start(std::shared_ptr<MicrophoneLevelCheck> previous) {
    // If the thread is already running, the offered check is stopped rather than kept.
    if (thread_.joinable()) {
        if (previous) previous->stop();
        return;
    }
    stopRequested_.store(false);
    failure_.store(kOk);
    flowing_.store(false);
    previous_ = std::move(previous);
    thread_ = std::thread([this] { run(); });
}

void MicrophoneLevelCheck::stopPrevious() {
    if (!previous_) return;
    previous_->stop();
    previous_.reset();
}

double MicrophoneLevelCheck::takeLevel() { return peak_.exchange(0.0); }

void MicrophoneLevelCheck::stop() {
    if (!thread_.joinable()) return;
    stopRequested_.store(true);
    // Wakes a wait in run so the join does not sit out the 50 ms poll.
    source_->wake();
    thread_.join();
    peak_.store(0.0);
}

void MicrophoneLevelCheck::run() {
    const StatusCode entered = source_->enterCaptureThread();
    if (failed(entered)) {
        failure_.store(entered);
        stopPrevious();
        return;
    }
    // With no app target, the microphone is opened alone, asked for at 48 kHz stereo.
    StatusCode status = source_->open(CaptureTarget{std::nullopt, microphone_, AudioFormat{48000, 2}}, stopRequested_);
    if (!failed(status)) status = source_->start(stopRequested_);
    if (failed(status)) {
        // This one will never flow.
        stopPrevious();
        // A failure caused by a stop request is neither logged nor stored.
        if (!stopRequested_.load()) {
            logWarning("the microphone level check could not start:", formatStatus(status));
            failure_.store(status);
        }
    } else {
        SampleBuffer mic;
        SampleBuffer app;
        while (!stopRequested_.load()) {
            source_->wait(std::chrono::milliseconds(50));
            if (stopRequested_.load()) break;
            source_->drain(mic, app, false);
            // Its stream flows (its first audio is in, or the source gave up waiting and fills
            // the time): the check it replaces can go.
            if (!mic.empty()) {
                flowing_.store(true);
                stopPrevious();
            }
            int peak = 0;
            // The peak is the largest absolute sample. For example, -16384 gives 16384 / 32767,
            // about 0.5, and -32768 is clamped to 1.0 below.
            for (const std::int16_t sample : mic.view()) peak = std::max(peak, std::abs(static_cast<int>(sample)));
            mic.clear();
            app.clear();
            const double level = std::min(1.0, peak / 32767.0);
            double held = peak_.load();
            // Only raises the stored peak, so takeLevel sees the loudest block since it last took
            // the value.
            while (level > held && !peak_.compare_exchange_weak(held, level)) {
            }
            if (const StatusCode lost = source_->failure(); failed(lost)) {
                stopPrevious();
                failure_.store(lost);
                break;
            }
        }
    }
    stopPrevious();
    source_->close();
    source_->leaveCaptureThread();
}

} // namespace quillmark::capture
