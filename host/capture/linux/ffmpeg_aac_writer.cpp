#include "host/capture/linux/ffmpeg_aac_writer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <mutex>

#include "host/capture/capture_log.h"
#include "host/capture/linux/linux_status.h"

namespace quillmark::capture::linux_audio {

namespace {

constexpr const char *kEncoderName = "aac";
constexpr unsigned kMaxChannels = 8;

std::string ffmpegText(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return '"' + std::string(text) + '"';
}

StatusCode fail(const char *what, int error) {
    logWarning(what, "failed:", ffmpegText(error));
    return statusFromFfmpeg(error);
}

} // namespace

FfmpegAacWriter::FfmpegAacWriter() = default;

FfmpegAacWriter::~FfmpegAacWriter() {
    finalise();
}

bool FfmpegAacWriter::encoderAvailable() {
    return avcodec_find_encoder_by_name(kEncoderName) != nullptr;
}

StatusCode FfmpegAacWriter::open(const std::filesystem::path &path,
                                 const EncodingSettings &settings) {
    release();
    failure_ = kOk;
    // FFmpeg's informational lines (encoder statistics at the end) are not for our log.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_WARNING); });
    if (path.empty() || settings.format.channels == 0 || settings.format.channels > kMaxChannels) {
        return kErrorInvalidArg;
    }
    const AVCodec *codec = avcodec_find_encoder_by_name(kEncoderName);
    if (codec == nullptr) return statusFromFfmpeg(AVERROR_ENCODER_NOT_FOUND);

    const std::u8string utf8 = path.u8string();
    const std::string name(utf8.begin(), utf8.end());
    // The extension picks the container (".m4a": MPEG-4 audio).
    if (av_guess_format(nullptr, name.c_str(), nullptr) == nullptr) {
        logWarning("no container for the file name's extension");
        return statusFromFfmpeg(AVERROR_MUXER_NOT_FOUND);
    }
    int error = avformat_alloc_output_context2(&format_, nullptr, nullptr, name.c_str());
    if (error < 0 || format_ == nullptr) {
        const StatusCode status =
            fail("choosing the container", error < 0 ? error : AVERROR_MUXER_NOT_FOUND);
        release();
        return status;
    }

    channels_ = settings.format.channels;
    encoder_ = avcodec_alloc_context3(codec);
    stream_ = avformat_new_stream(format_, nullptr);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (encoder_ == nullptr || stream_ == nullptr || frame_ == nullptr || packet_ == nullptr) {
        release();
        return kErrorOutOfMemory;
    }
    encoder_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    encoder_->sample_rate = static_cast<int>(settings.format.sampleRate);
    av_channel_layout_default(&encoder_->ch_layout, static_cast<int>(channels_));
    encoder_->bit_rate = settings.bitRate;
    encoder_->profile = FF_PROFILE_AAC_LOW;
    encoder_->time_base = AVRational{1, encoder_->sample_rate};
    if ((format_->oformat->flags & AVFMT_GLOBALHEADER) != 0)
        encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if ((error = avcodec_open2(encoder_, codec, nullptr)) < 0 ||
        (error = avcodec_parameters_from_context(stream_->codecpar, encoder_)) < 0) {
        const StatusCode status = fail("opening the AAC encoder", error);
        release();
        return status;
    }
    stream_->time_base = encoder_->time_base;

    // "file:" and a protocol whitelist keep the path a plain local file whatever it looks like.
    AVDictionary *ioOptions = nullptr;
    av_dict_set(&ioOptions, "protocol_whitelist", "file", 0);
    error =
        avio_open2(&format_->pb, ("file:" + name).c_str(), AVIO_FLAG_WRITE, nullptr, &ioOptions);
    av_dict_free(&ioOptions);
    if (error < 0) {
        const StatusCode status = fail("creating the file", error);
        release();
        return status;
    }

    // Fragments of one second, each written out as soon as it is complete.
    format_->flush_packets = 1;
    AVDictionary *muxOptions = nullptr;
    av_dict_set(&muxOptions, "movflags", "empty_moov+default_base_moof", 0);
    av_dict_set(&muxOptions, "frag_duration", "1000000", 0);
    error = avformat_write_header(format_, &muxOptions);
    av_dict_free(&muxOptions);
    if (error < 0) {
        const StatusCode status = fail("writing the file header", error);
        release();
        return status;
    }
    headerWritten_ = true;

    fifo_ = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, static_cast<int>(channels_),
                                encoder_->frame_size * 8);
    if (fifo_ == nullptr) {
        finalise();
        return kErrorOutOfMemory;
    }
    planes_.assign(channels_, {});
    fifoStart_ = 0;
    primingLeft_ = static_cast<std::uint32_t>(std::max(0, encoder_->initial_padding));
    return kOk;
}

StatusCode FfmpegAacWriter::writeChunk(std::span<const std::int16_t> samples, std::uint32_t frames,
                                       const ChunkTime &time) {
    if (fifo_ == nullptr || frames == 0 || samples.empty()) return kOk;
    if (failed(failure_)) return failure_;
    if (samples.size() < std::size_t{frames} * channels_) return kErrorInvalidArg;
    // The encoder's priming plays before the first frame it is given (the file has no edit
    // list to skip it). The take's own first frames give way to it, so every moment of the take
    // sits where it belongs in the file and the file is exactly as long as the take.
    ChunkTime at = time;
    if (primingLeft_ > 0) {
        const std::uint32_t dropped = std::min(frames, primingLeft_);
        primingLeft_ -= dropped;
        samples = samples.subspan(std::size_t{dropped} * channels_);
        frames -= dropped;
        at.startFrame += dropped;
        if (frames == 0) return kOk;
    }

    // The encoder takes planar floats.
    void *planes[kMaxChannels] = {};
    for (unsigned c = 0; c < channels_; ++c) {
        std::vector<float> &plane = planes_[c];
        plane.resize(frames);
        for (std::uint32_t i = 0; i < frames; ++i) {
            plane[i] =
                static_cast<float>(samples[std::size_t{i} * channels_ + c]) * (1.0f / 32768.0f);
        }
        planes[c] = plane.data();
    }
    // The FIFO's first sample sits just before this chunk by the samples still waiting in it,
    // so the time stamps follow the frames written, not a count of our own.
    const int waiting = av_audio_fifo_size(fifo_);
    if (av_audio_fifo_write(fifo_, planes, static_cast<int>(frames)) < static_cast<int>(frames)) {
        return kErrorOutOfMemory;
    }
    fifoStart_ = static_cast<std::int64_t>(at.startFrame) - waiting;
    if (const StatusCode status = encodeFifo(false); failed(status)) {
        failure_ = status;
        return status;
    }
    return kOk;
}

StatusCode FfmpegAacWriter::encodeFifo(bool flushAll) {
    const int frameSize = encoder_->frame_size;
    while (av_audio_fifo_size(fifo_) >= frameSize || (flushAll && av_audio_fifo_size(fifo_) > 0)) {
        // Whole frames only: a short frame would be padded with silence by the encoder, so
        // only the very last one of the file may be short.
        const int count = std::min(frameSize, av_audio_fifo_size(fifo_));
        av_frame_unref(frame_);
        frame_->nb_samples = count;
        frame_->format = AV_SAMPLE_FMT_FLTP;
        frame_->sample_rate = encoder_->sample_rate;
        if (int error = av_channel_layout_copy(&frame_->ch_layout, &encoder_->ch_layout);
            error < 0) {
            return fail("preparing a frame", error);
        }
        if (int error = av_frame_get_buffer(frame_, 0); error < 0)
            return fail("preparing a frame", error);
        if (av_audio_fifo_read(fifo_, reinterpret_cast<void **>(frame_->data), count) < count)
            return kErrorFail;
        frame_->pts = fifoStart_;
        fifoStart_ += count;
        if (const StatusCode status = sendFrame(frame_); failed(status)) return status;
    }
    return kOk;
}

StatusCode FfmpegAacWriter::sendFrame(const AVFrame *frame) {
    int error = avcodec_send_frame(encoder_, frame);
    if (error < 0) return fail("encoding", error);
    for (;;) {
        error = avcodec_receive_packet(encoder_, packet_);
        if (error == AVERROR(EAGAIN) || error == AVERROR_EOF) return kOk;
        if (error < 0) return fail("encoding", error);
        av_packet_rescale_ts(packet_, encoder_->time_base, stream_->time_base);
        packet_->stream_index = stream_->index;
        error = av_write_frame(format_, packet_);
        av_packet_unref(packet_);
        if (error < 0) return fail("writing to the file", error);
    }
}

void FfmpegAacWriter::finalise() {
    if (format_ == nullptr) return;
    if (headerWritten_) {
        if (fifo_ != nullptr && !failed(failure_)) {
            // Encode the rest and drain the encoder: its delay holds the last ~40 ms.
            if (!failed(encodeFifo(true))) sendFrame(nullptr);
        }
        if (const int error = av_write_trailer(format_); error < 0)
            fail("completing the file", error);
    }
    release();
}

void FfmpegAacWriter::release() {
    if (format_ != nullptr) {
        if (format_->pb != nullptr) avio_closep(&format_->pb);
        avformat_free_context(format_);
        format_ = nullptr;
    }
    stream_ = nullptr;
    avcodec_free_context(&encoder_);
    if (fifo_ != nullptr) {
        av_audio_fifo_free(fifo_);
        fifo_ = nullptr;
    }
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    headerWritten_ = false;
}

} // namespace quillmark::capture::linux_audio
