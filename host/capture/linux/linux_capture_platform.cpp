/*
 * Implements the capture platform on Linux. Each query opens its own sound server connection to
 * list apps or to check that a server answers. It also checks whether a process runs and whether
 * FFmpeg has its AAC encoder. It creates PulseAudio stream sources and FFmpeg writers.
 */
#include "host/capture/linux/linux_capture_platform.h"

#include <unistd.h>

#include "host/capture/capture_texts.h"
#include "host/capture/linux/app_source_list.h"
#include "host/capture/linux/ffmpeg_aac_writer.h"
#include "host/capture/linux/process_tree.h"
#include "host/capture/linux/pulse_capture_source.h"
#include "host/capture/linux/pulse_client.h"

namespace quillmark::capture::linux_audio {

std::string soundServerMissingReason() {
    return "Mic + app audio capture on " + std::string(kPlatformName) +
           " requires a running PulseAudio or PipeWire sound server.";
}

std::vector<AppSourceEntry> LinuxCapturePlatform::enumerateSources() {
    // A failed connection or stream query gives an empty list rather than an error.
    const std::unique_ptr<PulseClient> client = PulseClient::connect();
    if (!client) return {};
    const std::optional<std::vector<SinkInputInfo>> inputs = client->sinkInputs();
    if (!inputs) return {};
    // getpid keeps this process's own playback streams out of the list.
    return sourcesFromSinkInputs(*inputs, static_cast<std::uint32_t>(::getpid()), &executableName,
                                 client->defaultSink());
}

std::optional<std::string> LinuxCapturePlatform::systemCheck() {
    // The connection is only a probe: the client is dropped at once, and success means a server
    // answered.
    if (PulseClient::connect()) return std::nullopt;
    return soundServerMissingReason();
}

bool LinuxCapturePlatform::processAlive(std::uint32_t processId) {
    return linux_audio::processAlive(processId);
}

EncoderAvailability LinuxCapturePlatform::aacEncoder() {
    // Asking FFmpeg cannot fail here, so the status is always kOk.
    return {kOk, FfmpegAacWriter::encoderAvailable()};
}

std::unique_ptr<AudioStreamSource> LinuxCapturePlatform::createStreamSource() {
    return std::make_unique<PulseCaptureSource>();
}

std::unique_ptr<AudioStreamSource> LinuxCapturePlatform::createWatchSource() {
    // Outputs at the server's default latency render up to 2 s ahead of a new monitor stream.
    return std::make_unique<PulseCaptureSource>();
}

std::unique_ptr<AudioFileWriter> LinuxCapturePlatform::createFileWriter() {
    return std::make_unique<FfmpegAacWriter>();
}

} // namespace quillmark::capture::linux_audio
