/*
 * Puts a worker thread and a mutex-guarded queue in front of an inner AudioFileWriter. open()
 * starts the thread, which runs the optional set-up, opens the inner writer and reports the result
 * through a promise that open() waits on. writeChunk() copies chunks into the deque under the
 * mutex and notifies the condition variable. writeQueued() takes the front chunk and writes it
 * without holding the lock. finalise() sets stopping_ and joins the thread. Failure, retry and
 * stopping flags are shared between both threads under the same mutex.
 */
#include "host/capture/windows/queued_file_writer.h"

#include <system_error>
#include <utility>

#include "host/capture/capture_log.h"

namespace quillmark::capture::windows_audio {

QueuedFileWriter::QueuedFileWriter(std::unique_ptr<AudioFileWriter> inner, Options options)
    : inner_(std::move(inner)), options_(std::move(options)) {}

QueuedFileWriter::~QueuedFileWriter() {
    finalise();
}

StatusCode QueuedFileWriter::open(const std::filesystem::path &path,
                                  const EncodingSettings &settings) {
    finalise();
    if (settings.format.channels == 0 || settings.format.sampleRate == 0) return kErrorInvalidArg;
    channels_ = settings.format.channels;
    // The multiplication comes before the division so that no precision is lost: at 48000 Hz and
    // 5000 ms this gives 48000 × 5000 / 1000 = 240000 frames.
    capacityFrames_ = std::uint64_t{settings.format.sampleRate} *
                      static_cast<std::uint64_t>(options_.capacity.count()) / 1000;
    {
        std::lock_guard lock(mutex_);
        queue_.clear();
        queuedFrames_ = 0;
        failure_ = kOk;
        retry_ = stopping_ = false;
    }
    std::promise<StatusCode> opened;
    std::future<StatusCode> result = opened.get_future();
    try {
        // Path and settings are captured by copy, so the references run() receives stay valid
        // after open() returns.
        thread_ = std::thread([this, path, settings, opened = std::move(opened)]() mutable {
            run(path, settings, std::move(opened));
        });
    } catch (const std::system_error &e) {
        logWarning("cannot create the writer thread:", e.what());
        return customerStatus(kFacilityErrno, static_cast<std::uint32_t>(e.code().value()));
    }
    // Blocks until the writer thread has entered its set-up and tried to open the inner writer.
    const StatusCode status = result.get();
    if (failed(status)) {
        // After a failed open, run() returns without writing; joining here makes thread_ not
        // joinable again, so later calls treat the writer as closed.
        thread_.join();
        channels_ = 0;
    }
    return status;
}

StatusCode QueuedFileWriter::writeChunk(std::span<const std::int16_t> samples, std::uint32_t frames,
                                        const ChunkTime &time) {
    // While no thread runs, chunks are accepted and dropped.
    if (!thread_.joinable() || frames == 0 || samples.empty()) return kOk;
    const std::size_t count = std::size_t{frames} * channels_;
    // Only the first frames × channels samples are queued; a longer span is cut.
    if (samples.size() < count) return kErrorInvalidArg;
    std::lock_guard lock(mutex_);
    if (failed(failure_)) {
        // The caller keeps this chunk; the one that failed is tried again now.
        retry_ = true;
        changed_.notify_all();
        return failure_;
    }
    // A chunk that finds the queue empty is always taken, even one longer than the capacity. With
    // 240000 frames of capacity and 239000 queued, a 2000-frame chunk is refused.
    if (!queue_.empty() && queuedFrames_ + frames > capacityFrames_) return kErrorWriterBehind;
    queue_.push_back(
        {std::vector<std::int16_t>(samples.begin(), samples.begin() + count), frames, time});
    queuedFrames_ += frames;
    changed_.notify_all();
    return kOk;
}

void QueuedFileWriter::finalise() {
    // Does nothing when open() never started a thread or the thread was already joined.
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }
    thread_.join();
    channels_ = 0;
}

std::uint64_t QueuedFileWriter::queuedFrames() const {
    std::lock_guard lock(mutex_);
    return queuedFrames_;
}

StatusCode QueuedFileWriter::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

void QueuedFileWriter::run(const std::filesystem::path &path, const EncodingSettings &settings,
                           std::promise<StatusCode> opened) {
    const StatusCode entered = options_.enterThread ? options_.enterThread() : kOk;
    if (failed(entered)) {
        logWarning("writer thread set-up failed:", formatStatus(entered));
        opened.set_value(entered);
        return;
    }
    const StatusCode status = inner_->open(path, settings);
    opened.set_value(status);
    // The inner writer is finalised only if it opened.
    if (!failed(status)) {
        writeQueued();
        inner_->finalise();
    }
    // Runs even when the inner open failed, but not when enterThread failed.
    if (options_.leaveThread) options_.leaveThread();
}

void QueuedFileWriter::writeQueued() {
    for (;;) {
        const Chunk *chunk = nullptr;
        {
            std::unique_lock lock(mutex_);
            // While the front chunk is failing, the thread sleeps until a new offer sets retry_ or
            // finalise() sets stopping_.
            changed_.wait(lock, [this] {
                return stopping_ || (!queue_.empty() && (!failed(failure_) || retry_));
            });
            // An empty queue gets past the wait only when stopping, so the thread ends.
            if (queue_.empty()) return;
            retry_ = false;
            // Only this thread removes chunks, and adding at the back moves none.
            chunk = &queue_.front();
        }
        // Written outside the lock, so writeChunk() is not held up by disk or encoder stalls.
        const StatusCode status = inner_->writeChunk(chunk->samples, chunk->frames, chunk->time);
        std::lock_guard lock(mutex_);
        if (failed(status)) {
            if (!failed(failure_))
                logWarning("writing failed, audio kept for the next try:", formatStatus(status));
            failure_ = status;
            if (stopping_) {
                // The take ends: what cannot be written now never will be.
                logWarning("dropping", queuedFrames_,
                           "frames the file could not take:", formatStatus(status));
                queue_.clear();
                queuedFrames_ = 0;
                return;
            }
            // The chunk stays at the front for the next retry or for finalise().
            continue;
        }
        failure_ = kOk;
        // A success clears the failure, so the next offer is accepted again.
        queuedFrames_ -= chunk->frames;
        queue_.pop_front();
    }
}

} // namespace quillmark::capture::windows_audio
