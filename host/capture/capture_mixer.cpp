/*
 * Sums microphone and app samples position by position, clamps each sum to 16 bits, and passes
 * each chunk to the writer. The chunk's time comes from the frames already written, and the
 * chunk's peak is published as the level. Both buffers are consumed by the same sample count, so
 * their positions stay aligned.
 */
#include "host/capture/capture_mixer.h"

#include <algorithm>
#include <cstdlib>

namespace quillmark::capture {

AudioFileWriter::~AudioFileWriter() = default;

CaptureMixer::CaptureMixer(AudioFileWriter &writer, AudioFormat format, std::atomic<double> &level)
    : writer_(writer), format_(format), level_(level),
      chunkFrames_(std::max<std::uint32_t>(1, format.sampleRate / 10)),
      maxAppLeadFrames_(std::size_t{format.sampleRate} * 2), mic_(format.channels),
      app_(format.channels) {
    chunk_.reserve(std::size_t{chunkFrames_} * format.channels);
}

void CaptureMixer::reset() {
    discardPending();
    framesWritten_ = 0;
}

void CaptureMixer::discardPending() {
    mic_.clear();
    app_.clear();
}

StatusCode CaptureMixer::mixAndWrite(bool lastPass) {
    const unsigned channels = format_.channels;
    for (;;) {
        const std::size_t micFrames = mic_.frames();
        const std::size_t appFrames = app_.frames();
        // While recording, the microphone paces the output. For example, at 48000 Hz with no
        // microphone frames and 100000 app frames, count is 100000 − 96000 = 4000, written as app
        // audio over silence.
        std::size_t count = micFrames;
        if (lastPass) {
            count = std::max(micFrames, appFrames);
        } else if (appFrames > micFrames + maxAppLeadFrames_) {
            // The microphone has stopped delivering while the app plays on: advance with
            // microphone silence rather than hold app audio without bound. Nothing of the app
            // is dropped; it only plays later against the microphone.
            count = appFrames - maxAppLeadFrames_;
        }
        if (count == 0) return kOk;

        const auto frames = static_cast<std::uint32_t>(std::min<std::size_t>(count, chunkFrames_));
        const std::size_t samples = std::size_t{frames} * channels;
        const std::size_t micSamples = mic_.samples();
        const std::size_t appSamples = app_.samples();
        chunk_.resize(samples);
        int peak = 0;
        for (std::size_t i = 0; i < samples; ++i) {
            const std::int32_t sum =
                (i < micSamples ? mic_.at(i) : 0) + (i < appSamples ? app_.at(i) : 0);
            const std::int32_t clamped = std::clamp<std::int32_t>(sum, -32768, 32767);
            chunk_[i] = static_cast<std::int16_t>(clamped);
            peak = std::max(peak, std::abs(clamped));
        }

        const StatusCode status = writer_.writeChunk(
            chunk_, frames, chunkTime(framesWritten_, frames, format_.sampleRate));
        if (failed(status)) return status;
        // The frame count advances only on success, so a retried chunk keeps the same start time.
        framesWritten_ += frames;
        mic_.consume(samples);
        app_.consume(samples);
        // A clamped −32768 divided by 32767 is slightly above 1; the min caps it.
        level_.store(std::min(peak / 32767.0, 1.0));
    }
}

} // namespace quillmark::capture
