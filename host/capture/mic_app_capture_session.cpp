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
                                       std::filesystem::path outputPath) {
    if (running_.load() || thread_.joinable()) return kErrorBusy;

    target_ = CaptureTarget{processId, settings_.microphone, settings_.encoding.format};
    outputPath_ = std::move(outputPath);
    stopRequested_.store(false);
    paused_.store(false);
    level_.store(0.0);
    mixer_.reset();

    std::promise<StatusCode> started;
    std::future<StatusCode> result = started.get_future();
    try {
        thread_ = std::thread(
            [this, started = std::move(started)]() mutable { run(std::move(started)); });
    } catch (const std::system_error &e) {
        qCWarning(lcCapture) << "cannot create the capture thread:" << e.what();
        return customerStatus(kFacilityErrno, static_cast<std::uint32_t>(e.code().value()));
    }

    if (result.wait_for(settings_.startTimeout) != std::future_status::ready) {
        qCWarning(lcCapture) << "capture did not start within" << settings_.startTimeout.count()
                             << "ms";
        stop();
        return kErrorTimeout;
    }
    const StatusCode status = result.get();
    if (failed(status)) stop();
    return status;
}

void MicAppCaptureSession::stop() {
    stopRequested_.store(true);
    source_->wake();
    if (thread_.joinable()) thread_.join();
}

void MicAppCaptureSession::run(std::promise<StatusCode> started) {
    bool writerOpened = false;
    StatusCode status = source_->open(target_, stopRequested_);
    if (!failed(status)) {
        status = writer_->open(outputPath_, settings_.encoding);
        writerOpened = !failed(status);
    }
    if (!failed(status)) status = source_->start();
    if (!failed(status)) running_.store(true);
    const bool ok = !failed(status);
    if (!ok) qCWarning(lcCapture) << "capture failed to start:" << formatStatus(status).c_str();
    started.set_value(status);

    if (ok) {
        while (!stopRequested_.load()) {
            source_->wait(settings_.waitTimeout);
            if (stopRequested_.load()) break;
            source_->drain(mixer_.mic(), mixer_.app(), false);
            if (paused_.load()) {
                mixer_.discardPending();
                level_.store(0.0);
            } else if (const StatusCode written = mixer_.mixAndWrite(false); failed(written)) {
                qCWarning(lcCapture) << "writing failed, audio kept for the next pass:"
                                     << formatStatus(written).c_str();
            }
        }
        source_->drain(mixer_.mic(), mixer_.app(), true);
        if (!paused_.load()) {
            if (const StatusCode written = mixer_.mixAndWrite(true); failed(written)) {
                qCWarning(lcCapture)
                    << "the last audio could not be written:" << formatStatus(written).c_str();
            }
        }
    }

    source_->close();
    if (writerOpened) writer_->finalise();
    running_.store(false);
    level_.store(0.0);
}

} // namespace quillmark::capture
