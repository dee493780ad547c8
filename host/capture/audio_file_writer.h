#pragma once

// The platform's AAC file writer, fed with mixed PCM one chunk at a time by the capture thread
// (and only by it).

#include <cstdint>
#include <filesystem>
#include <span>

#include "host/capture/audio_format.h"
#include "host/capture/capture_status.h"

namespace quillmark::capture {

// Where a chunk sits in the output, derived from the count of frames written before it so
// that truncation never accumulates. Times are in 100-ns units.
struct ChunkTime {
    std::uint64_t startFrame = 0;
    std::int64_t start = 0;
    std::int64_t duration = 0;
};

inline constexpr std::int64_t kTimeUnitsPerSecond = 10'000'000;

constexpr ChunkTime chunkTime(std::uint64_t framesWritten, std::uint32_t frames,
                              std::uint32_t sampleRate) noexcept {
    return {framesWritten,
            static_cast<std::int64_t>(framesWritten * kTimeUnitsPerSecond / sampleRate),
            static_cast<std::int64_t>(std::uint64_t{frames} * kTimeUnitsPerSecond / sampleRate)};
}

class AudioFileWriter {
public:
    virtual ~AudioFileWriter();

    // Creates the file at `path` (the extension chooses the container). Called once.
    virtual StatusCode open(const std::filesystem::path &path,
                            const EncodingSettings &settings) = 0;

    // `samples` holds `frames` interleaved frames. On failure nothing of the chunk was taken,
    // so the caller keeps it and offers it again later. Before open(), or with no samples,
    // nothing happens and the result is success.
    virtual StatusCode writeChunk(std::span<const std::int16_t> samples, std::uint32_t frames,
                                  const ChunkTime &time) = 0;

    // Encodes what is left and completes the file. Problems are logged, not reported: the
    // recording stops either way. Does nothing when the writer was never opened.
    virtual void finalise() = 0;
};

} // namespace quillmark::capture
