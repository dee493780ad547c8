#pragma once

// A file writer on a thread of its own behind a bounded queue, so that the capture thread only
// moves audio: encoding and disk writes, which can stall for longer than the audio engine's
// buffer lasts (a busy disk, an encoder starting up), no longer hold up the draining of the
// streams.
//
// writeChunk() copies the chunk into the queue and returns. When the queue is full, or the
// inner writer is failing (a full disk), the chunk is refused with the reason and the caller
// keeps it, as with any failed write: the session then ends the take once that has gone on for
// too long, and memory stays bounded. A chunk the inner writer refused stays first in the
// queue and is tried again with the next one offered, and once more at finalise(); what still
// fails then is dropped (and logged). Chunks keep the times they were given.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/capture/audio_file_writer.h"

namespace quillmark::capture::windows_audio {

// The writer has not caught up with the audio queued for it (HRESULT_FROM_WIN32(ERROR_TIMEOUT)).
inline constexpr StatusCode kErrorWriterBehind = 0x800705B4;

class QueuedFileWriter final : public AudioFileWriter {
public:
    struct Options {
        // The writer thread's set-up for the inner writer (COM and Media Foundation), before it
        // opens; a failure fails open(). Undone after the inner writer is finalised.
        std::function<StatusCode()> enterThread;
        std::function<void()> leaveThread;
        // How much audio may wait for the writer.
        std::chrono::milliseconds capacity{5000};
    };

    QueuedFileWriter(std::unique_ptr<AudioFileWriter> inner, Options options);
    QueuedFileWriter(const QueuedFileWriter &) = delete;
    QueuedFileWriter &operator=(const QueuedFileWriter &) = delete;
    ~QueuedFileWriter() override;

    // Starts the writer thread and opens the inner writer there; returns its result.
    StatusCode open(const std::filesystem::path &path, const EncodingSettings &settings) override;
    StatusCode writeChunk(std::span<const std::int16_t> samples, std::uint32_t frames,
                          const ChunkTime &time) override;
    // Writes what is queued, finalises the inner writer and ends the thread.
    void finalise() override;

    std::uint64_t queuedFrames() const;
    // Why the last write failed, kOk once one goes through (what the next offer answers).
    StatusCode failure() const;

private:
    struct Chunk {
        std::vector<std::int16_t> samples;
        std::uint32_t frames = 0;
        ChunkTime time;
    };

    void run(const std::filesystem::path &path, const EncodingSettings &settings,
             std::promise<StatusCode> opened);
    void writeQueued();

    std::unique_ptr<AudioFileWriter> inner_;
    Options options_;
    std::thread thread_;
    unsigned channels_ = 0;
    std::uint64_t capacityFrames_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Chunk> queue_;
    std::uint64_t queuedFrames_ = 0;
    // The inner writer's last refusal of the first chunk; kOk while it takes them.
    StatusCode failure_ = kOk;
    bool retry_ = false;
    bool stopping_ = false;
};

} // namespace quillmark::capture::windows_audio
