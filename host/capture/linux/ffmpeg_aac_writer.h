#pragma once

// AAC-LC into an MPEG-4 file with FFmpeg's native encoder. The file is fragmented (an empty
// moov first, then one fragment per second, each flushed to disk at once), so a process that
// dies mid-recording leaves a file that plays up to its last second.

#include <cstdint>
#include <string>
#include <vector>

#include "host/capture/audio_file_writer.h"

struct AVFormatContext;
struct AVCodecContext;
struct AVStream;
struct AVAudioFifo;
struct AVFrame;
struct AVPacket;

namespace quillmark::capture::linux_audio {

class FfmpegAacWriter final : public AudioFileWriter {
public:
    FfmpegAacWriter();
    ~FfmpegAacWriter() override;

    // Only ever a local file: the path is never read as an FFmpeg URL ("pipe:", "http:", …).
    StatusCode open(const std::filesystem::path &path, const EncodingSettings &settings) override;
    // After a failure the writer takes nothing more (the muxer's output is no longer
    // trustworthy); every later chunk gets the same failure and stays with the caller.
    StatusCode writeChunk(std::span<const std::int16_t> samples, std::uint32_t frames,
                          const ChunkTime &time) override;
    void finalise() override;

    // Whether this FFmpeg has its native AAC encoder.
    static bool encoderAvailable();

private:
    StatusCode encodeFifo(bool flushAll);
    StatusCode sendFrame(const AVFrame *frame);
    void release();

    AVFormatContext *format_ = nullptr;
    AVCodecContext *encoder_ = nullptr;
    AVStream *stream_ = nullptr;
    AVAudioFifo *fifo_ = nullptr;
    AVFrame *frame_ = nullptr;
    AVPacket *packet_ = nullptr;
    bool headerWritten_ = false;
    unsigned channels_ = 0;
    std::vector<std::vector<float>> planes_;
    // The time stamp (in samples) of the first sample waiting in the FIFO.
    std::int64_t fifoStart_ = 0;
    // Input frames still to give way to the encoder's priming.
    std::uint32_t primingLeft_ = 0;
    StatusCode failure_ = kOk;
};

} // namespace quillmark::capture::linux_audio
