/*
 * Drives one take on a dedicated capture thread. start launches run, which opens the source, then
 * the file writer, then starts the source, and reports the outcome through a promise that start
 * waits on within a time limit. run then loops, waiting on the source, applying queued pause
 * changes, draining into the mixer and writing or discarding, until a stop is asked for, the
 * source fails or writes keep failing. The UI thread reaches the thread through atomics and a
 * mutex-guarded queue of pause changes, and stop joins it.
 */
#include "host/capture/mic_app_capture_session.h"

#include <system_error>
#include <utility>

#include "host/capture/capture_log.h"

namespace quillmark::capture {

AudioStreamSource::~AudioStreamSource() = default;

MicAppCaptureSession::MicAppCaptureSession(std::unique_ptr<AudioStreamSource> source,
                                           std::unique_ptr<AudioFileWriter> writer,
                                           Settings settings)
    : source_(std::move(source)), writer_(std::move(writer)), settings_(std::move(settings)),
      mixer_(*writer_, settings_.encoding.format, level_) {}

MicAppCaptureSession::~MicAppCaptureSession() {
    stop();
}

StatusCode MicAppCaptureSession::start(std::optional<std::uint32_t> processId,
                                       std::filesystem::path outputPath,
                                       std::optional<std::chrono::steady_clock::time_point> askedAt) {
    // A thread that is still joinable, from a take that ended by itself, also counts as busy until
    // stop() joins it.
    if (running_.load() || thread_.joinable()) return kErrorBusy;

    target_ = CaptureTarget{processId, settings_.microphone, settings_.encoding.format,
                            askedAt.value_or(std::chrono::steady_clock::now())};
    outputPath_ = std::move(outputPath);
    stopRequested_.store(false);
    paused_.store(false);
    level_.store(0.0);
    failure_.store(kOk);
    // All per-take state is reset before the thread starts, since the thread reads it without
    // locks.
    mixer_.reset();
    {
        std::lock_guard lock(pauseMutex_);
        pauseChanges_.clear();
    }
    sourceCutsPauses_ = pausedHere_ = false;
    failingSince_.reset();

    std::promise<StatusCode> started;
    std::future<StatusCode> result = started.get_future();
    try {
        thread_ = std::thread(
            [this, started = std::move(started)]() mutable { run(std::move(started)); });
    } catch (const std::system_error &e) {
        logWarning("cannot create the capture thread:", e.what());
        return customerStatus(kFacilityErrno, static_cast<std::uint32_t>(e.code().value()));
    }

    if (result.wait_for(settings_.startTimeout) != std::future_status::ready) {
        logWarning("capture did not start within", settings_.startTimeout.count(), "ms");
        // stop() sets stopRequested_, wakes the source and joins, so the still-opening thread,
        // which was handed stopRequested_, ends before start returns.
        stop();
        return kErrorTimeout;
    }
    const StatusCode status = result.get();
    if (failed(status)) stop();
    return status;
}

void MicAppCaptureSession::stop(std::optional<std::chrono::steady_clock::time_point> askedAt) {
    // Only the first call records the end time; the capture thread reads stopAt_ only after it
    // sees stopRequested_ set.
    if (!stopRequested_.load()) stopAt_ = askedAt.value_or(std::chrono::steady_clock::now());
    stopRequested_.store(true);
    source_->wake();
    if (thread_.joinable()) thread_.join();
}

void MicAppCaptureSession::setPaused(bool paused,
                                     std::optional<std::chrono::steady_clock::time_point> askedAt) {
    std::lock_guard lock(pauseMutex_);
    pauseChanges_.push_back({paused, askedAt.value_or(std::chrono::steady_clock::now())});
    paused_.store(paused);
}

void MicAppCaptureSession::applyPauseChanges() {
    std::vector<PauseChange> changes;
    {
        std::lock_guard lock(pauseMutex_);
        changes.swap(pauseChanges_);
    }
    for (const PauseChange &change : changes) {
        // A change equal to the current state is skipped, so pausing twice hands the source one
        // pause.
        if (change.paused == pausedHere_) continue;
        pausedHere_ = change.paused;
        // Once the source reports that it cuts a pause itself, the session stops discarding paused
        // audio for the rest of the take.
        if (source_->setPaused(change.paused, change.at)) sourceCutsPauses_ = true;
    }
}

bool MicAppCaptureSession::write(bool lastPass) {
    const StatusCode written = mixer_.mixAndWrite(lastPass);
    if (!failed(written)) {
        failingSince_.reset();
        return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!failingSince_) {
        failingSince_ = now;
        logWarning("writing failed, audio kept for the next pass:", formatStatus(written));
    }
    // Failures are tolerated until writeFailureLimit has passed since the first one in a row. With
    // 3 s, failures at 0 s and 2 s keep the take going, while one at 3 s ends it. The last pass
    // never ends the take here.
    if (lastPass || now - *failingSince_ < settings_.writeFailureLimit) return true;
    // It does not recover (a full disk): end the capture rather than hold audio without bound.
    logWarning("writing keeps failing; the capture ends:", formatStatus(written));
    failure_.store(written);
    return false;
}

void MicAppCaptureSession::run(std::promise<StatusCode> started) {
    const StatusCode entered = source_->enterCaptureThread();
    if (failed(entered)) {
        logWarning("capture thread set-up failed:", formatStatus(entered));
        started.set_value(entered);
        return;
    }
    bool writerOpened = false;
    StatusCode status = source_->open(target_, stopRequested_);
    if (!failed(status)) {
        status = writer_->open(outputPath_, settings_.encoding);
        writerOpened = !failed(status);
    }
    if (!failed(status)) status = source_->start(stopRequested_);
    // running_ is set before the promise is fulfilled, so start() returns with running() already
    // true.
    if (!failed(status)) running_.store(true);
    const bool ok = !failed(status);
    if (!ok) logWarning("capture failed to start:", formatStatus(status));
    started.set_value(status);

    if (ok) {
        bool healthy = true;
        // The source's reason to end the take (its microphone is gone), once it has one.
        StatusCode lost = kOk;
        while (healthy && !failed(lost) && !stopRequested_.load()) {
            source_->wait(settings_.waitTimeout);
            applyPauseChanges();
            if (stopRequested_.load()) break;
            source_->drain(mixer_.mic(), mixer_.app(), false);
            // While paused, a source that does not cut pauses itself has its drained audio thrown
            // away, so the file has no gap on resume.
            if (pausedHere_ && !sourceCutsPauses_) {
                mixer_.discardPending();
            } else {
                healthy = write(false);
            }
            const std::optional<double> arriving = source_->arrivingLevel();
            if (pausedHere_) {
                level_.store(0.0);
            } else if (arriving) {
                level_.store(*arriving);
            }
            lost = source_->failure();
        }
        if (failed(lost)) logWarning("the capture ends:", formatStatus(lost));
        if (healthy) {
            applyPauseChanges();
            // What the source still holds (app audio placed by time) is written up to now.
            source_->endAt(failed(lost) ? std::chrono::steady_clock::now() : stopAt_);
            source_->drain(mixer_.mic(), mixer_.app(), true);
            // A source that cuts pauses itself delivers only what came before the pause.
            if (!pausedHere_ || sourceCutsPauses_) write(true);
        }
        // Anything the final write could not flush is dropped before the file is finalised.
        mixer_.discardPending();
        if (failed(lost)) failure_.store(lost);
    }

    source_->close();
    if (writerOpened) writer_->finalise();
    source_->leaveCaptureThread();
    running_.store(false);
    level_.store(0.0);
}

} // namespace quillmark::capture
