/*
 * Decodes an audio file through libavformat and libavcodec into float samples plus the container's
 * facts, and measures those samples. decodeAudioFile fills a DecodedAudio whose mono, left and
 * right vectors grow together, frame by frame, in the read loop. between slices mono by time using
 * the stored sampleRate. tenthsAtLevel runs toneAmplitude, a Hann-windowed Goertzel filter, over
 * consecutive tenth-second windows. clickOnsets always assumes 48 kHz, whatever rate the file had.
 */
#include "audio_probe.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <stdexcept>

namespace quillmark::test {

std::span<const float> DecodedAudio::between(double fromSeconds, double toSeconds) const {
    // Negative times clamp to 0, the index is truncated toward zero, and it is capped at
    // mono.size(). At 48000 Hz, 0.5 s gives index 24000, and 10 s over 48000 samples gives 48000.
    const auto clampIndex = [this](double s) {
        return std::clamp<std::size_t>(static_cast<std::size_t>(std::max(0.0, s) * sampleRate), 0,
                                       mono.size());
    };
    const std::size_t from = clampIndex(fromSeconds);
    // Raising `to` to at least `from` turns a reversed range into an empty span instead of letting
    // to - from wrap. For example, 1.0 s to 0.5 s at 48 kHz gives from = to = 48000.
    const std::size_t to = std::max(from, clampIndex(toSeconds));
    return std::span<const float>(mono).subspan(from, to - from);
}

DecodedAudio decodeAudioFile(const std::string &path) {
    AVFormatContext *format = nullptr;
    // The close guard is created only after a successful open, so a failed open leaves nothing to
    // close here.
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) {
        throw std::runtime_error("cannot open " + path);
    }
    // The unique_ptr holds the address of the local pointer, so avformat_close_input receives the
    // AVFormatContext** it expects on every later throw or return.
    const std::unique_ptr<AVFormatContext *, void (*)(AVFormatContext **)> closeFormat(
        &format, avformat_close_input);
    if (avformat_find_stream_info(format, nullptr) < 0)
        throw std::runtime_error("no stream info in " + path);
    // Only packets whose stream index matches this one are sent to the decoder in the read loop.
    const int streamIndex = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (streamIndex < 0) throw std::runtime_error("no audio stream in " + path);
    const AVCodecParameters *parameters = format->streams[streamIndex]->codecpar;
    const AVCodec *codec = avcodec_find_decoder(parameters->codec_id);
    if (codec == nullptr) throw std::runtime_error("no decoder for " + path);

    DecodedAudio audio;
    audio.codec = avcodec_get_name(parameters->codec_id);
    // profile stays empty when avcodec_profile_name knows no name for this codec and profile.
    if (const char *profile = avcodec_profile_name(parameters->codec_id, parameters->profile))
        audio.profile = profile;
    // Rate and channel count come from the stream parameters; the averaging below uses each
    // decoded frame's own channel count instead.
    audio.sampleRate = parameters->sample_rate;
    audio.channels = parameters->ch_layout.nb_channels;
    // The duration is in AV_TIME_BASE units (microseconds): 2'500'000 becomes 2.5 s. Unless the
    // container reports a positive value, the duration stays 0.
    if (format->duration > 0) audio.duration = static_cast<double>(format->duration) / AV_TIME_BASE;

    AVCodecContext *decoder = avcodec_alloc_context3(codec);
    // The same guard pattern as closeFormat: avcodec_free_context gets the address of the local
    // pointer.
    const std::unique_ptr<AVCodecContext *, void (*)(AVCodecContext **)> freeDecoder(
        &decoder, avcodec_free_context);
    // The stream parameters must be copied into the context before avcodec_open2, otherwise the
    // decoder opens without the stream's rate and layout.
    if (avcodec_parameters_to_context(decoder, parameters) < 0 ||
        avcodec_open2(decoder, codec, nullptr) < 0) {
        throw std::runtime_error("cannot open the decoder");
    }
    AVPacket *packet = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    // Drains every frame the decoder has ready. avcodec_receive_frame returns nonzero once it
    // needs more input or has reached its end.
    const auto takeFrames = [&] {
        while (avcodec_receive_frame(decoder, frame) == 0) {
            const int channels = frame->ch_layout.nb_channels;
            for (int i = 0; i < frame->nb_samples; ++i) {
                float sum = 0;
                for (int c = 0; c < channels; ++c) {
                    float value = 0;
                    // Only planar float (one plane per channel) and interleaved signed 16-bit are
                    // read. For any other sample format, value stays 0, but a sample is still
                    // appended.
                    if (frame->format == AV_SAMPLE_FMT_FLTP) {
                        value = reinterpret_cast<const float *>(frame->extended_data[c])[i];
                    } else if (frame->format == AV_SAMPLE_FMT_S16) {
                        const auto *interleaved =
                            reinterpret_cast<const std::int16_t *>(frame->extended_data[0]);
                        // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just under
                        // 1.0.
                        value = static_cast<float>(interleaved[i * channels + c]) / 32768.0f;
                    }
                    sum += value;
                    // Channels 0 and 1 also go to left and right. Any further channels reach only
                    // the mono average, and right stays empty for one channel.
                    if (c == 0) audio.left.push_back(value);
                    if (c == 1) audio.right.push_back(value);
                }
                // The channels are averaged, so stereo 0.5 and -0.1 give 0.2.
                audio.mono.push_back(sum / static_cast<float>(channels));
            }
        }
    };
    // Reading stops at the end of the file or at the first read error. Packets of other streams
    // are skipped, and each packet is unreferenced before the packet struct is reused.
    while (av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == streamIndex) {
            // A packet the decoder refuses is dropped without error. Frames decoded so far are
            // kept, so a damaged tail only shortens the result.
            if (avcodec_send_packet(decoder, packet) >= 0) takeFrames();
        }
        av_packet_unref(packet);
    }
    // A null packet puts the decoder into draining mode, so the final takeFrames collects frames
    // it still buffered.
    avcodec_send_packet(decoder, nullptr);
    takeFrames();
    av_frame_free(&frame);
    av_packet_free(&packet);
    return audio;
}

double toneAmplitude(std::span<const float> samples, int sampleRate, double hz) {
    const std::size_t n = samples.size();
    // Fewer than two samples yield 0. This also keeps n - 1 in the window formula from being zero.
    if (n < 2) return 0.0;
    // omega is the tone's step in radians per sample: 1000 Hz at 48000 Hz gives 2π/48 ≈ 0.131.
    const double omega = 2.0 * std::numbers::pi * hz / sampleRate;
    const double coefficient = 2.0 * std::cos(omega);
    double s1 = 0, s2 = 0, windowSum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // The Hann window is 0 at both ends and 1 in the middle, which damps the leakage from
        // cutting the sine at window edges.
        const double window = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                                   static_cast<double>(n - 1));
        // windowSum, about n/2, is the window's gain, which the result divides out.
        windowSum += window;
        // This is the Goertzel recurrence: each windowed sample is fed through a resonator tuned
        // to omega.
        const double s0 = samples[i] * window + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // This is the squared magnitude of the DFT bin at hz, taken from the last two states.
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    // Multiplying by 2 and dividing by the window gain turns the bin magnitude into the sine's
    // peak amplitude. A sine of amplitude 0.5 at hz gives |X| ≈ 0.25·windowSum, so the result is
    // 0.5. The max guards against a slightly negative power from rounding.
    return 2.0 * std::sqrt(std::max(0.0, power)) / windowSum;
}

SteadyTenths tenthsAtLevel(std::span<const float> samples, int sampleRate, double hz, double level) {
    // Integer division gives 4800 samples at 48 kHz. The window > 0 test ends the loop for rates
    // below 10, which would otherwise never advance.
    const auto window = static_cast<std::size_t>(sampleRate / 10);
    SteadyTenths tenths;
    // Only whole tenths are counted: 12000 samples at 48 kHz give 2 tenths, and the last 2400
    // samples are ignored.
    for (std::size_t at = 0; window > 0 && at + window <= samples.size(); at += window) {
        ++tenths.all;
        // The tolerance is 10% of level itself: a level of 0.5 accepts 0.45 to 0.55.
        if (std::abs(toneAmplitude(samples.subspan(at, window), sampleRate, hz) - level) <= level * 0.1)
            ++tenths.atLevel;
    }
    return tenths;
}

std::vector<double> clickOnsets(std::span<const float> samples) {
    std::vector<double> onsets;
    std::size_t quiet = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(samples[i]) > 0.1f) {
            // 2400 quiet samples are 50 ms at 48 kHz. A loud sample reached before that much
            // quiet, including one right at the start, is not an onset, and every loud sample
            // resets the count.
            if (quiet >= 2400) onsets.push_back(static_cast<double>(i) / 48000);
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return onsets;
}

} // namespace quillmark::test
