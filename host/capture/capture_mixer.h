#pragma once

// Mixes the microphone and app buffers by position and hands the result to the writer in
// chunks of at most 100 ms. The microphone paces the output while recording; on the last pass
// the longer buffer decides, so everything captured up to the stop is written.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/capture/audio_file_writer.h"
#include "host/capture/audio_format.h"
#include "host/capture/capture_status.h"
#include "host/capture/sample_buffer.h"

namespace quillmark::capture {

class CaptureMixer {
public:
    // `level` receives the peak of the latest written chunk, 0.0 to 1.0.
    CaptureMixer(AudioFileWriter &writer, AudioFormat format, std::atomic<double> &level);

    SampleBuffer &mic() noexcept { return mic_; }
    SampleBuffer &app() noexcept { return app_; }
    std::uint64_t framesWritten() const noexcept { return framesWritten_; }
    // 100 ms of frames.
    std::uint32_t chunkFrames() const noexcept { return chunkFrames_; }
    // How far app audio may run ahead of a microphone that delivers nothing (2 s).
    std::size_t maxAppLeadFrames() const noexcept { return maxAppLeadFrames_; }

    // Back to an empty session: both buffers empty, nothing written.
    void reset();
    // Throws away what both buffers hold (while paused); the output clock stays where it is.
    void discardPending();

    // Writes everything pending, chunk by chunk. A failing write leaves both buffers as they
    // were before that chunk and returns the writer's status; the audio is offered again at
    // the next pass.
    StatusCode mixAndWrite(bool lastPass);

private:
    AudioFileWriter &writer_;
    AudioFormat format_;
    std::atomic<double> &level_;
    std::uint32_t chunkFrames_;
    std::size_t maxAppLeadFrames_;
    SampleBuffer mic_;
    SampleBuffer app_;
    std::vector<std::int16_t> chunk_;
    std::uint64_t framesWritten_ = 0;
};

} // namespace quillmark::capture
